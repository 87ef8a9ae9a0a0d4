#pragma once
// The text of --help; the manual page is made from the same words.

inline constexpr const char* kHelpText =
    "Usage: bmpfx-cli INPUT [OPERATION]... -o OUTPUT\n"
    "\n"
    "Loads the BMP picture INPUT, applies the operations in the order given,\n"
    "each on the result of the one before, and saves the result as OUTPUT.\n"
    "With no operation the picture is saved as it was loaded: same size,\n"
    "bit depth, colour table, masks and row order.\n"
    "\n"
    "Operations:\n"
    "  --threshold T    black and white: a pixel becomes white only when each of\n"
    "                   its red, green and blue components is above T (0..255);\n"
    "                   the result is a 1-bit picture\n"
    "  --rotate ANGLE   turns the picture about its centre by ANGLE whole degrees,\n"
    "                   clockwise for positive angles; uncovered corners are black;\n"
    "                   the result is a 24-bit picture. ANGLE is read as the\n"
    "                   window's edit box reads it (decimal, or hexadecimal after\n"
    "                   $, x or 0x)\n"
    "\n"
    "Options:\n"
    "  -o, --output OUTPUT  the file to write; an existing file is replaced only\n"
    "                       once the new one is complete\n"
    "  -h, --help           shows this text\n"
    "      --version        shows the version\n"
    "\n"
    "Exit status: 0 done; 1 a failure (the message is the one the window shows;\n"
    "OUTPUT is left untouched); 2 a usage error.\n";
