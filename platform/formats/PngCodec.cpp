#include "platform/formats/PngCodec.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/formats/PixelRules.h"
#include "platform/sysutils/Exceptions.h"

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Text and other ancillary chunks are not used: a few MiB is plenty, and a
// file claiming more fails before anything that large is held.
constexpr std::size_t kChunkLimit = 64u << 20;
constexpr std::size_t kChunkCacheLimit = 64u << 20;
constexpr int kPhysPerMetre = 1;

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

Context NewContext(int flags) {
  Context ctx(spng_ctx_new(flags));
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

[[noreturn]] void Fail(int error) {
  if (error == SPNG_IO_EOF) ThrowReadError();
  if (error == SPNG_EMEM) ThrowOutOfMemory();
  ThrowInvalidBitmap();
}

void Check(int error) {
  if (error != 0) Fail(error);
}

// The encoder refused: memory, or the write failure.
void CheckWrite(int error) {
  if (error == SPNG_EMEM) ThrowOutOfMemory();
  if (error != 0) ThrowWriteError();
}

// Which TBitmap a PNG becomes and how its rows are asked of the library.
enum class Shape { Bilevel, Grey, Grey16, Indexed, Rgb, Rgb16, OverWhite, OverWhite16 };

Shape ShapeOf(const spng_ihdr& h, bool transparent) {
  const bool wide = h.bit_depth == 16;
  if (transparent || h.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
      h.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
    return wide ? Shape::OverWhite16 : Shape::OverWhite;
  }
  switch (h.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return h.bit_depth == 1 ? Shape::Bilevel : wide ? Shape::Grey16 : Shape::Grey;
    case SPNG_COLOR_TYPE_INDEXED: return Shape::Indexed;
    default: return wide ? Shape::Rgb16 : Shape::Rgb;
  }
}

std::uint16_t Wide(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);  // host order (SPNG_FMT_PNG and RGBA16 give host order)
  return v;
}

// One decoded row (in the library's format for the shape) into row y.
void ConvertRow(Shape shape, int depth, const std::uint8_t* in, int width, std::uint8_t* out) {
  const auto w = static_cast<std::size_t>(width);
  switch (shape) {
    case Shape::Bilevel: {
      const std::size_t bytes = (w + 7) / 8;
      std::memcpy(out, in, bytes);
      if (w % 8 != 0) out[bytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> (w % 8));
      break;
    }
    case Shape::Grey:
    case Shape::Indexed: {
      // Samples of 1, 2, 4 or 8 bits, the leftmost in the high bits; grey
      // samples are widened to 0..255 (v·255 / max is exact for these depths).
      const unsigned max = (1u << depth) - 1;
      const unsigned scale = shape == Shape::Grey ? 255u / max : 1u;
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t bit = x * static_cast<std::size_t>(depth);
        const unsigned v = (in[bit / 8] >> (8 - depth - bit % 8)) & max;
        out[x] = static_cast<std::uint8_t>(v * scale);
      }
      break;
    }
    case Shape::Grey16:
      for (std::size_t x = 0; x < w; ++x) out[x] = formats::Narrow16(Wide(in + 2 * x));
      break;
    case Shape::Rgb:
      for (std::size_t x = 0; x < w; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
      break;
    case Shape::Rgb16:
      for (std::size_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) out[3 * x + 2 - c] = formats::Narrow16(Wide(in + 6 * x + 2 * c));
      }
      break;
    case Shape::OverWhite:
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* p = in + 4 * x;
        for (int c = 0; c < 3; ++c) out[3 * x + 2 - c] = formats::OverWhite8(p[c], p[3]);
      }
      break;
    case Shape::OverWhite16:
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* p = in + 8 * x;
        const std::uint16_t a = Wide(p + 6);
        for (int c = 0; c < 3; ++c) out[3 * x + 2 - c] = formats::OverWhite16(Wide(p + 2 * c), a);
      }
      break;
  }
}

}  // namespace

bool IsPng(const std::uint8_t* data, std::size_t size) {
  return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

TBitmap DecodePng(const std::uint8_t* data, std::size_t size) {
  const Context ctx = NewContext(0);
  spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
  Check(spng_set_png_buffer(ctx.get(), data, size));
  spng_ihdr h{};
  Check(spng_get_ihdr(ctx.get(), &h));
  // The size bound is the picture's own: TBitmap refuses a size whose 32-bit
  // form would pass 2 GiB before it allocates anything, and it is made below
  // from the header, before any pixel is decoded.
  if (h.width > INT32_MAX || h.height > INT32_MAX) ThrowOutOfMemory();
  const int width = static_cast<int>(h.width), height = static_cast<int>(h.height);

  spng_trns trns{};
  const int trnsError = spng_get_trns(ctx.get(), &trns);
  if (trnsError != 0 && trnsError != SPNG_ECHUNKAVAIL) Fail(trnsError);
  const Shape shape = ShapeOf(h, trnsError == 0);

  TBitmapFormat format;
  int fmt = SPNG_FMT_PNG;
  int flags = SPNG_DECODE_PROGRESSIVE;
  switch (shape) {
    case Shape::Bilevel: format = TBitmapFormat::Monochrome(); break;
    case Shape::Grey:
    case Shape::Grey16: format = formats::GreyFormat(); break;
    case Shape::Indexed: {
      spng_plte plte{};
      Check(spng_get_plte(ctx.get(), &plte));
      std::vector<std::uint32_t> table;
      for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
        table.push_back(formats::TableEntry(plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue));
      }
      format = formats::IndexedFormat(std::move(table));
      break;
    }
    case Shape::Rgb:
    case Shape::Rgb16: format = TBitmapFormat::Display(); break;
    case Shape::OverWhite:
      fmt = SPNG_FMT_RGBA8;
      flags |= SPNG_DECODE_TRNS;
      break;
    case Shape::OverWhite16:
      fmt = SPNG_FMT_RGBA16;
      flags |= SPNG_DECODE_TRNS;
      break;
  }
  spng_phys phys{};
  if (spng_get_phys(ctx.get(), &phys) == 0 && phys.unit_specifier == kPhysPerMetre) {
    format.xPelsPerMeter = static_cast<std::int32_t>(std::min<std::uint32_t>(phys.ppu_x, INT32_MAX));
    format.yPelsPerMeter = static_cast<std::int32_t>(std::min<std::uint32_t>(phys.ppu_y, INT32_MAX));
  }
  TBitmap bitmap(width, height, format);

  std::size_t imageSize = 0;
  Check(spng_decoded_image_size(ctx.get(), fmt, &imageSize));
  const std::size_t rowSize = imageSize / h.height;
  // Interlaced rows come in passes, each filling part of every row: the whole
  // decoded picture is kept until the last pass. Others go row by row.
  const bool interlaced = h.interlace_method != SPNG_INTERLACE_NONE;
  std::vector<std::uint8_t> rows(interlaced ? imageSize : rowSize);
  Check(spng_decode_image(ctx.get(), nullptr, 0, fmt, flags));
  for (;;) {
    spng_row_info info{};
    Check(spng_get_row_info(ctx.get(), &info));
    std::uint8_t* row = rows.data() + (interlaced ? info.row_num * rowSize : 0);
    const int error = spng_decode_row(ctx.get(), row, rowSize);
    if (error != 0 && error != SPNG_EOI) Fail(error);
    if (!interlaced) ConvertRow(shape, h.bit_depth, row, width, bitmap.ScanLine(static_cast<int>(info.row_num)));
    if (error == SPNG_EOI) break;
  }
  if (interlaced) {
    for (int y = 0; y < height; ++y) ConvertRow(shape, h.bit_depth, rows.data() + y * rowSize, width, bitmap.ScanLine(y));
  }
  return bitmap;
}

std::vector<std::uint8_t> EncodePng(const TBitmap& bitmap) {
  if (bitmap.Empty()) return {};
  const TBitmapFormat& f = bitmap.Format();
  const Context ctx = NewContext(SPNG_CTX_ENCODER);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr h{};
  h.width = static_cast<std::uint32_t>(bitmap.Width());
  h.height = static_cast<std::uint32_t>(bitmap.Height());
  enum class Out { Bilevel, Grey, Indexed, Rgb } out;
  if (formats::IsBlackWhite(f)) {
    out = Out::Bilevel;
    h.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    h.bit_depth = 1;
  } else if (formats::IsGreyRamp(f)) {
    out = Out::Grey;
    h.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    h.bit_depth = 8;
  } else if (f.bitCount <= 8) {
    out = Out::Indexed;
    h.color_type = SPNG_COLOR_TYPE_INDEXED;
    h.bit_depth = 8;
  } else {
    out = Out::Rgb;
    h.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    h.bit_depth = 8;
  }
  CheckWrite(spng_set_ihdr(ctx.get(), &h));
  if (out == Out::Indexed) {
    // Every index a row can hold has an entry (past the table: black).
    const std::vector<std::uint32_t> table = bitmap.ColorTable();
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      plte.entries[i].red = static_cast<std::uint8_t>(table[i] >> 16);
      plte.entries[i].green = static_cast<std::uint8_t>(table[i] >> 8);
      plte.entries[i].blue = static_cast<std::uint8_t>(table[i]);
    }
    CheckWrite(spng_set_plte(ctx.get(), &plte));
  }
  if (f.xPelsPerMeter > 0 && f.yPelsPerMeter > 0) {
    spng_phys phys{static_cast<std::uint32_t>(f.xPelsPerMeter), static_cast<std::uint32_t>(f.yPelsPerMeter),
                   kPhysPerMetre};
    CheckWrite(spng_set_phys(ctx.get(), &phys));
  }
  // Rows of whole colours compress best filtered; packed bits and indices do not.
  if (out != Out::Rgb) spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  CheckWrite(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));

  const auto w = static_cast<std::size_t>(bitmap.Width());
  std::vector<std::uint8_t> row(out == Out::Bilevel ? (w + 7) / 8 : out == Out::Rgb ? 3 * w : w);
  std::vector<std::uint32_t> pixels(w);
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* in = bitmap.ScanLine(y);
    if (out == Out::Bilevel || (out != Out::Rgb && f.bitCount == 8)) {
      std::memcpy(row.data(), in, row.size());
    } else if (out == Out::Indexed) {
      const int depth = f.bitCount;
      const unsigned mask = (1u << depth) - 1;
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t bit = x * static_cast<std::size_t>(depth);
        row[x] = static_cast<std::uint8_t>((in[bit / 8] >> (8 - depth - bit % 8)) & mask);
      }
    } else if (f.bitCount == 24) {
      for (std::size_t x = 0; x < w; ++x) {
        row[3 * x] = in[3 * x + 2];
        row[3 * x + 1] = in[3 * x + 1];
        row[3 * x + 2] = in[3 * x];
      }
    } else {
      bitmap.DecodeRow(y, pixels.data());
      for (std::size_t x = 0; x < w; ++x) {
        row[3 * x] = static_cast<std::uint8_t>(pixels[x] >> 16);
        row[3 * x + 1] = static_cast<std::uint8_t>(pixels[x] >> 8);
        row[3 * x + 2] = static_cast<std::uint8_t>(pixels[x]);
      }
    }
    const int error = spng_encode_row(ctx.get(), row.data(), row.size());
    if (error != SPNG_EOI) CheckWrite(error);
  }
  int error = 0;
  std::size_t length = 0;
  void* png = spng_get_png_buffer(ctx.get(), &length, &error);
  if (png == nullptr) CheckWrite(error != 0 ? error : SPNG_EMEM);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(png), static_cast<std::uint8_t*>(png) + length);
  std::free(png);
  return bytes;
}
