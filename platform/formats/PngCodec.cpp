#include "platform/formats/PngCodec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/formats/DeflateLibrary.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/SpngLibrary.h"
#include "platform/sysutils/Exceptions.h"

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Text and other ancillary chunks are not used: a few MiB is plenty, and a
// file claiming more fails before anything that large is held.
constexpr std::size_t kChunkLimit = 64u << 20;
constexpr std::size_t kChunkCacheLimit = 64u << 20;
constexpr int kPhysPerMetre = 1;

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { LibSpng().spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

Context NewContext(int flags) {
  Context ctx(LibSpng().spng_ctx_new(flags));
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
      formats::UnpackSamples(in, depth, w, out);
      // Grey samples are widened to 0..255 (v·255 / max is exact for these depths).
      const unsigned scale = shape == Shape::Grey ? 255u / ((1u << depth) - 1) : 1u;
      if (scale != 1) {
        for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<std::uint8_t>(out[x] * scale);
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
  LibSpng().spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
  Check(LibSpng().spng_set_png_buffer(ctx.get(), data, size));
  spng_ihdr h{};
  Check(LibSpng().spng_get_ihdr(ctx.get(), &h));
  // The size bound, from the header, before any pixel is decoded.
  TBitmap::CheckSize(h.width, h.height);
  const int width = static_cast<int>(h.width), height = static_cast<int>(h.height);

  spng_trns trns{};
  const int trnsError = LibSpng().spng_get_trns(ctx.get(), &trns);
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
      Check(LibSpng().spng_get_plte(ctx.get(), &plte));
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
  if (LibSpng().spng_get_phys(ctx.get(), &phys) == 0 && phys.unit_specifier == kPhysPerMetre) {
    format.xPelsPerMeter = static_cast<std::int32_t>(std::min<std::uint32_t>(phys.ppu_x, INT32_MAX));
    format.yPelsPerMeter = static_cast<std::int32_t>(std::min<std::uint32_t>(phys.ppu_y, INT32_MAX));
  }
  TBitmap bitmap(width, height, format);

  std::size_t imageSize = 0;
  Check(LibSpng().spng_decoded_image_size(ctx.get(), fmt, &imageSize));
  const std::size_t rowSize = imageSize / h.height;
  // Interlaced rows come in passes, each filling part of every row: the whole
  // decoded picture is made first. Others go row by row.
  const bool interlaced = h.interlace_method != SPNG_INTERLACE_NONE;
  if (interlaced) {
    // Zero-filled: the library sets the bits of packed pixels pass by pass.
    std::vector<std::uint8_t> image(imageSize);
    Check(LibSpng().spng_decode_image(ctx.get(), image.data(), imageSize, fmt, flags & ~SPNG_DECODE_PROGRESSIVE));
    for (int y = 0; y < height; ++y) ConvertRow(shape, h.bit_depth, image.data() + y * rowSize, width, bitmap.ScanLine(y));
    return bitmap;
  }
  std::vector<std::uint8_t> row(rowSize);
  Check(LibSpng().spng_decode_image(ctx.get(), nullptr, 0, fmt, flags));
  for (;;) {
    spng_row_info info{};
    Check(LibSpng().spng_get_row_info(ctx.get(), &info));
    const int error = LibSpng().spng_decode_row(ctx.get(), row.data(), rowSize);
    if (error != 0 && error != SPNG_EOI) Fail(error);
    ConvertRow(shape, h.bit_depth, row.data(), width, bitmap.ScanLine(static_cast<int>(info.row_num)));
    if (error == SPNG_EOI) break;
  }
  return bitmap;
}

namespace {

// Written PNG files are made here, not by the library: its zlib stream took
// 4-7x longer than libdeflate for the same size (see the README), and
// libdeflate compresses whole buffers only.
constexpr int kDeflateLevel = 6;
constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint8_t kFilterSub = 1;
constexpr std::uint8_t kFilterUp = 2;
constexpr std::uint8_t kFilterAverage = 3;
constexpr std::uint8_t kFilterPaeth = 4;
constexpr int kFilterCount = 5;
constexpr std::uint32_t kMaxChunk = 0x7FFFFFFFu;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { LibDeflate().libdeflate_free_compressor(c); }
};

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A chunk: length, type, data, CRC of type and data.
void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t size) {
  Put32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size != 0) out.insert(out.end(), data, data + size);
  Put32(out, LibDeflate().libdeflate_crc32(0, out.data() + start, out.size() - start));
}

// A filtered byte counts as the distance of its signed value from zero.
inline std::uint32_t Cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// The Paeth predictor of the PNG format: whichever of left, above and upper
// left is nearest to left + above - upper left, ties in that order.
inline std::uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one row (cur, above it prev, pixels of bpp bytes) with the given
// filter into out and returns the row's cost. Each byte depends only on the
// unfiltered rows, so the loops carry nothing from byte to byte.
std::uint64_t FilterRow(std::uint8_t filter, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                        std::size_t bpp, std::uint8_t* out) {
  const std::size_t lead = std::min(bpp, n);
  switch (filter) {
    case kFilterNone:
      std::copy(cur, cur + n, out);
      break;
    case kFilterSub:
      std::copy(cur, cur + lead, out);
      for (std::size_t i = lead; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
      break;
    case kFilterUp:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      break;
    case kFilterAverage:
      for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
      for (std::size_t i = lead; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - ((unsigned{cur[i - bpp]} + prev[i]) >> 1));
      }
      break;
    case kFilterPaeth:  // at the left edge it takes the byte above
    default:
      for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      for (std::size_t i = lead; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - Paeth(cur[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
  }
  std::uint64_t cost = 0;
  for (std::size_t i = 0; i < n; ++i) cost += Cost(out[i]);
  return cost;
}

// Whole colours: each row takes the filter whose bytes have the smallest sum
// of signed magnitudes (the usual heuristic; first filter on a tie). prev is
// the unfiltered row above (zeros for the first); the filtered row goes to
// out, its filter byte to out[-1].
void FilterAdaptive(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                    std::uint8_t* out, std::vector<std::uint8_t>& scratch) {
  scratch.resize(2 * n);
  std::uint8_t* best = scratch.data();
  std::uint8_t* trial = best + n;
  std::uint8_t bestFilter = kFilterNone;
  std::uint64_t bestCost = FilterRow(kFilterNone, cur, prev, n, bpp, best);
  for (std::uint8_t f = kFilterSub; f < kFilterCount; ++f) {
    const std::uint64_t cost = FilterRow(f, cur, prev, n, bpp, trial);
    if (cost < bestCost) {
      bestCost = cost;
      bestFilter = f;
      std::swap(best, trial);
    }
  }
  out[-1] = bestFilter;
  std::copy(best, best + n, out);
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const TBitmap& bitmap) {
  if (bitmap.Empty()) return {};
  LibDeflate(LibraryUse::Write);
  const TBitmapFormat& f = bitmap.Format();
  using formats::WrittenKind;
  const WrittenKind kind = formats::WrittenKindOf(f);
  const std::uint8_t depth = kind == WrittenKind::Bilevel ? 1 : 8;
  const std::uint8_t colorType = kind == WrittenKind::Rgb       ? SPNG_COLOR_TYPE_TRUECOLOR
                                 : kind == WrittenKind::Indexed ? SPNG_COLOR_TYPE_INDEXED
                                                                : SPNG_COLOR_TYPE_GRAYSCALE;
  const auto w = static_cast<std::size_t>(bitmap.Width());
  const auto h = static_cast<std::size_t>(bitmap.Height());
  const std::size_t rowSize = formats::WrittenRowSize(kind, bitmap.Width());
  const std::size_t pixelBytes = kind == WrittenKind::Rgb ? 3 : 1;
  // Whole colours are filtered row by row; packed bits and indices compress
  // best as they are.
  const bool adaptive = kind == WrittenKind::Rgb || kind == WrittenKind::Grey;

  // The filtered rows, each after its filter byte.
  std::vector<std::uint8_t> raw((rowSize + 1) * h);
  std::vector<std::uint32_t> scratch;
  std::vector<std::uint8_t> prev(adaptive ? rowSize : 0), cur(adaptive ? rowSize : 0), filtered;
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* row = raw.data() + y * (rowSize + 1);
    row[0] = kFilterNone;
    ++row;
    if (!adaptive) {
      formats::WrittenRow(bitmap, kind, static_cast<int>(y), row, scratch);
      continue;
    }
    formats::WrittenRow(bitmap, kind, static_cast<int>(y), cur.data(), scratch);
    FilterAdaptive(cur.data(), prev.data(), rowSize, pixelBytes, row, filtered);
    std::swap(prev, cur);
  }

  const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(LibDeflate().libdeflate_alloc_compressor(kDeflateLevel));
  if (!compressor) throw std::bad_alloc();
  std::vector<std::uint8_t> idat(LibDeflate().libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
  idat.resize(LibDeflate().libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), idat.data(), idat.size()));
  if (idat.empty()) ThrowWriteError();
  raw = {};

  std::vector<std::uint8_t> png(kSignature, kSignature + sizeof kSignature);
  png.reserve(idat.size() + 1024);
  std::vector<std::uint8_t> ihdr;
  Put32(ihdr, static_cast<std::uint32_t>(w));
  Put32(ihdr, static_cast<std::uint32_t>(h));
  ihdr.insert(ihdr.end(), {depth, colorType, 0, 0, 0});  // deflate, adaptive filters, no interlace
  PutChunk(png, "IHDR", ihdr.data(), ihdr.size());
  if (kind == WrittenKind::Indexed) {
    // Every index a row can hold has an entry (past the table: black).
    std::vector<std::uint8_t> plte;
    for (const std::uint32_t entry : bitmap.ColorTable()) {
      plte.insert(plte.end(), {static_cast<std::uint8_t>(entry >> 16), static_cast<std::uint8_t>(entry >> 8),
                               static_cast<std::uint8_t>(entry)});
    }
    PutChunk(png, "PLTE", plte.data(), plte.size());
  }
  if (f.xPelsPerMeter > 0 && f.yPelsPerMeter > 0) {
    std::vector<std::uint8_t> phys;
    Put32(phys, static_cast<std::uint32_t>(f.xPelsPerMeter));
    Put32(phys, static_cast<std::uint32_t>(f.yPelsPerMeter));
    phys.push_back(kPhysPerMetre);
    PutChunk(png, "pHYs", phys.data(), phys.size());
  }
  for (std::size_t at = 0; at < idat.size(); at += kMaxChunk) {
    PutChunk(png, "IDAT", idat.data() + at, std::min<std::size_t>(kMaxChunk, idat.size() - at));
  }
  PutChunk(png, "IEND", nullptr, 0);
  return png;
}
