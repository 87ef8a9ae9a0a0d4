#pragma once
// libdeflate, which inflates the image data of the PNG files PngCodec.cpp reads
// and compresses those it writes (see SharedLibrary.h).

#include <libdeflate.h>

#include "platform/formats/SharedLibrary.h"

// The functions the codec calls.
#define BMPFX_DEFLATE_FUNCTIONS(X) \
  X(libdeflate_adler32) \
  X(libdeflate_alloc_compressor) \
  X(libdeflate_alloc_decompressor) \
  X(libdeflate_crc32) \
  X(libdeflate_deflate_compress) \
  X(libdeflate_deflate_compress_bound) \
  X(libdeflate_free_compressor) \
  X(libdeflate_free_decompressor) \
  X(libdeflate_zlib_decompress_ex) \
  X(libdeflate_zlib_compress) \
  X(libdeflate_zlib_compress_bound)

struct DeflateLibrary {
  BMPFX_DEFLATE_FUNCTIONS(BMPFX_LIBRARY_MEMBER)
};

// The functions, the library loaded by the first call (see SharedLibrary.h).
const DeflateLibrary& LibDeflate(LibraryUse use = LibraryUse::Read);
