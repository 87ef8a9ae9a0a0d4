#pragma once
// libspng, which reads PNG files for PngCodec.cpp (see SharedLibrary.h).

#include <spng.h>

#include "platform/formats/SharedLibrary.h"

// The functions the codec calls.
#define BMPFX_SPNG_FUNCTIONS(X) \
  X(spng_ctx_free) \
  X(spng_ctx_new) \
  X(spng_decode_chunks) \
  X(spng_decode_image) \
  X(spng_decode_row) \
  X(spng_decoded_image_size) \
  X(spng_get_exif) \
  X(spng_get_ihdr) \
  X(spng_get_phys) \
  X(spng_get_plte) \
  X(spng_get_row_info) \
  X(spng_get_trns) \
  X(spng_set_chunk_limits) \
  X(spng_set_png_buffer)

struct SpngLibrary {
  BMPFX_SPNG_FUNCTIONS(BMPFX_LIBRARY_MEMBER)
};

// The functions, the library loaded by the first call (see SharedLibrary.h).
const SpngLibrary& LibSpng(LibraryUse use = LibraryUse::Read);
