#pragma once
// libdeflate, which compresses the PNG files PngCodec.cpp writes (see SharedLibrary.h).

#include <libdeflate.h>

#include "platform/formats/SharedLibrary.h"

// The functions the codec calls.
#define BMPFX_DEFLATE_FUNCTIONS(X) \
  X(libdeflate_alloc_compressor) \
  X(libdeflate_crc32) \
  X(libdeflate_free_compressor) \
  X(libdeflate_zlib_compress) \
  X(libdeflate_zlib_compress_bound)

struct DeflateLibrary {
  BMPFX_DEFLATE_FUNCTIONS(BMPFX_LIBRARY_MEMBER)
};

// The functions, the library loaded by the first call (see SharedLibrary.h).
const DeflateLibrary& LibDeflate(LibraryUse use = LibraryUse::Read);
