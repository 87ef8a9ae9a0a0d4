#pragma once
// libjpeg-turbo, which reads JPEG files for JpegCodec.cpp (see SharedLibrary.h).

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include "platform/formats/SharedLibrary.h"

// The functions the codec calls.
#define BMPFX_JPEG_FUNCTIONS(X) \
  X(jpeg_CreateDecompress) \
  X(jpeg_calc_output_dimensions) \
  X(jpeg_destroy_decompress) \
  X(jpeg_finish_decompress) \
  X(jpeg_mem_src) \
  X(jpeg_read_header) \
  X(jpeg_read_scanlines) \
  X(jpeg_save_markers) \
  X(jpeg_skip_scanlines) \
  X(jpeg_start_decompress) \
  X(jpeg_std_error)

struct JpegLibrary {
  BMPFX_JPEG_FUNCTIONS(BMPFX_LIBRARY_MEMBER)
};

// The functions, the library loaded by the first call (see SharedLibrary.h).
const JpegLibrary& LibJpeg(LibraryUse use = LibraryUse::Read);
