#pragma once
// What `bmpfx --help` prints.

inline constexpr const char* kHelpText =
    "Usage: bmpfx [FILE]\n"
    "\n"
    "Opens the window: the picture on the left, its black-and-white or turned\n"
    "result on the right. FILE, a BMP picture, is loaded at the start as Load\n"
    "would load it; a file dropped on the window is loaded the same way.\n"
    "\n"
    "Keys: Ctrl+O loads, Ctrl+S saves, Ctrl+Q and Ctrl+W close the window.\n"
    "\n"
    "Options:\n"
    "  -h, --help     shows this text\n"
    "      --version  shows the version\n"
    "Qt's own options (-platform NAME, -style NAME ...) are taken as well.\n"
    "\n"
    "For batches, bmpfx-cli does the same work without a window.\n";
