#pragma once
// zlib, whose run-length mode codes the filtered rows of the PNG files
// PngCodec.cpp writes (see SharedLibrary.h).

#include <zlib.h>

#include "platform/formats/SharedLibrary.h"

// The functions the codec calls (deflateInit2 is a macro over deflateInit2_).
#define BMPFX_ZLIB_FUNCTIONS(X) \
  X(deflate)                    \
  X(deflateEnd)                 \
  X(deflateInit2_)

struct ZlibLibrary {
  BMPFX_ZLIB_FUNCTIONS(BMPFX_LIBRARY_MEMBER)
};

// The functions, the library loaded by the first call (see SharedLibrary.h).
const ZlibLibrary& LibZlib(LibraryUse use = LibraryUse::Read);
