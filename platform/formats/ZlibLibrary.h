#pragma once
// zlib, whose run-length mode codes the filtered rows of the PNG files
// PngCodec.cpp writes, and whose inflate finds the block boundaries where
// pieces deflated apart are joined, and whose sums of those pieces are
// combined (see SharedLibrary.h).

#include <zlib.h>

#include "platform/formats/SharedLibrary.h"

// The functions the codec calls (deflateInit2 and inflateInit2 are macros
// over deflateInit2_ and inflateInit2_).
#define BMPFX_ZLIB_FUNCTIONS(X) \
  X(adler32_combine)            \
  X(deflate)                    \
  X(deflateEnd)                 \
  X(deflateInit2_)              \
  X(inflate)                    \
  X(inflateEnd)                 \
  X(inflateInit2_)

struct ZlibLibrary {
  BMPFX_ZLIB_FUNCTIONS(BMPFX_LIBRARY_MEMBER)
};

// The functions, the library loaded by the first call (see SharedLibrary.h).
const ZlibLibrary& LibZlib(LibraryUse use = LibraryUse::Read);
