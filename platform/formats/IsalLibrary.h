#pragma once
// ISA-L's igzip, which inflates the image data of the PNG files PngCodec.cpp
// reads, a few rows at a time, and deflates the dithered rows of those it
// writes (see SharedLibrary.h).

#include <isa-l/igzip_lib.h>

#include "platform/formats/SharedLibrary.h"

// The functions the codec calls.
#define BMPFX_ISAL_FUNCTIONS(X) \
  X(isal_deflate)               \
  X(isal_deflate_init)          \
  X(isal_inflate)               \
  X(isal_inflate_init)

struct IsalLibrary {
  BMPFX_ISAL_FUNCTIONS(BMPFX_LIBRARY_MEMBER)
};

// The functions, the library loaded by the first call (see SharedLibrary.h).
const IsalLibrary& LibIsal(LibraryUse use = LibraryUse::Read);
