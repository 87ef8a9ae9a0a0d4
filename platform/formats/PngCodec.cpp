#include "platform/formats/PngCodec.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/formats/DeflateLibrary.h"
#include "platform/formats/ExifOrientation.h"
#include "platform/formats/IsalLibrary.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/PngUnfilter.h"
#include "platform/formats/SpngLibrary.h"
#include "platform/formats/ZlibLibrary.h"
#include "platform/graphics/Darkest.h"
#include "platform/graphics/PixelBuffer.h"
#include "platform/graphics/RowsDone.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/Processors.h"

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

// The file after the image data: the rest of the last IDAT and its CRC, the
// chunks after it and IEND, read as libpng reads them, so that a file cut
// after its pixels or with a damaged chunk there is refused as any other.
void CheckTheRest(spng_ctx* ctx) { Check(LibSpng().spng_decode_chunks(ctx)); }

// The orientation of an eXIf chunk, before or after the image data.
void ReadTags(spng_ctx* ctx, formats::PictureTags* tags) {
  spng_exif exif{};
  if (tags == nullptr || LibSpng().spng_get_exif(ctx, &exif) != 0) return;
  const int orientation = formats::ExifOrientation(reinterpret_cast<const std::uint8_t*>(exif.data), exif.length);
  if (orientation != 0) tags->orientation = orientation;
}

// Which TBitmap a PNG becomes and how its rows are asked of the library.
enum class Shape { Bilevel, Grey, Grey16, GreyAlpha, GreyAlpha16, Indexed, Rgb, Rgb16, OverWhite, OverWhite16 };

// Grey files stay grey and palettes stay palettes when transparent: what is
// transparent is put over white in the grey levels or in the table. Colour
// with a transparent key colour or alpha becomes 24-bit.
Shape ShapeOf(const spng_ihdr& h, bool transparent) {
  const bool wide = h.bit_depth == 16;
  switch (h.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return h.bit_depth == 1 ? Shape::Bilevel : wide ? Shape::Grey16 : Shape::Grey;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return wide ? Shape::GreyAlpha16 : Shape::GreyAlpha;
    case SPNG_COLOR_TYPE_INDEXED: return Shape::Indexed;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return wide ? Shape::OverWhite16 : Shape::OverWhite;
    default:
      if (transparent) return wide ? Shape::OverWhite16 : Shape::OverWhite;
      return wide ? Shape::Rgb16 : Shape::Rgb;
  }
}

// What ConvertRow needs to know of the file beyond the shape.
struct RowRule {
  int depth = 8;
  int key = -1;  // the grey sample tRNS makes transparent, -1 for none
};

std::uint16_t Wide(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);  // host order (SPNG_FMT_PNG and RGBA16 give host order)
  return v;
}

// One decoded row (in the library's format for the shape) into row y.
void ConvertRow(Shape shape, const RowRule& rule, const std::uint8_t* in, int width, std::uint8_t* out) {
  const auto w = static_cast<std::size_t>(width);
  const int depth = rule.depth;
  switch (shape) {
    case Shape::Bilevel: {
      const std::size_t bytes = (w + 7) / 8;
      // A transparent black is white on paper: every pixel is white then.
      if (rule.key == 0) {
        std::memset(out, 0xFF, bytes);
      } else {
        std::memcpy(out, in, bytes);
      }
      if (w % 8 != 0) out[bytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> (w % 8));
      break;
    }
    case Shape::Grey:
    case Shape::Indexed: {
      formats::UnpackSamples(in, depth, w, out);
      if (shape == Shape::Indexed) break;
      // Grey samples are widened to 0..255 (v·255 / max is exact for these
      // depths); the transparent one is white.
      const unsigned scale = 255u / ((1u << depth) - 1);
      for (std::size_t x = 0; x < w; ++x) {
        out[x] = static_cast<int>(out[x]) == rule.key ? 255 : static_cast<std::uint8_t>(out[x] * scale);
      }
      break;
    }
    case Shape::Grey16:
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint16_t v = Wide(in + 2 * x);
        out[x] = static_cast<int>(v) == rule.key ? 255 : formats::Narrow16(v);
      }
      break;
    case Shape::GreyAlpha:
      for (std::size_t x = 0; x < w; ++x) out[x] = formats::OverWhite8(in[2 * x], in[2 * x + 1]);
      break;
    case Shape::GreyAlpha16:
      for (std::size_t x = 0; x < w; ++x) out[x] = formats::OverWhite16(Wide(in + 4 * x), Wide(in + 4 * x + 2));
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

// The palette as a table, each entry put over white by its tRNS alpha
// (entries past tRNS's are opaque).
std::vector<std::uint32_t> PaletteTable(const spng_plte& plte, const spng_trns* trns) {
  std::vector<std::uint32_t> table;
  for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
    const spng_plte_entry& e = plte.entries[i];
    const std::uint32_t a = trns != nullptr && i < trns->n_type3_entries ? trns->type3_alpha[i] : 255u;
    table.push_back(formats::TableEntry(formats::OverWhite8(e.red, a), formats::OverWhite8(e.green, a),
                                        formats::OverWhite8(e.blue, a)));
  }
  return table;
}

}  // namespace

bool IsPng(const std::uint8_t* data, std::size_t size) {
  return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

namespace {

// Told by PngImagesReadByLibrary.
std::atomic<std::uint64_t> gImagesReadByLibrary{0};

// The rows as the library gives them, one at a time into the picture (row by
// row, or the whole picture first where the file is interlaced).
void DecodeWithLibrary(spng_ctx* ctx, const spng_ihdr& h, Shape shape, const RowRule& rule, int fmt, int flags,
                       TBitmap& bitmap) {
  gImagesReadByLibrary.fetch_add(1, std::memory_order_relaxed);
  const int width = bitmap.Width(), height = bitmap.Height();
  std::size_t imageSize = 0;
  Check(LibSpng().spng_decoded_image_size(ctx, fmt, &imageSize));
  const std::size_t rowSize = imageSize / static_cast<std::size_t>(height);
  if (h.interlace_method != SPNG_INTERLACE_NONE) {
    // Interlaced rows come in passes, each filling part of every row.
    // Zero-filled: the library sets the bits of packed pixels pass by pass.
    std::vector<std::uint8_t> image(imageSize);
    Check(LibSpng().spng_decode_image(ctx, image.data(), imageSize, fmt, flags));
    for (int y = 0; y < height; ++y) ConvertRow(shape, rule, image.data() + y * rowSize, width, bitmap.ScanLine(y));
    return;
  }
  std::vector<std::uint8_t> row(rowSize);
  Check(LibSpng().spng_decode_image(ctx, nullptr, 0, fmt, flags | SPNG_DECODE_PROGRESSIVE));
  for (;;) {
    spng_row_info info{};
    Check(LibSpng().spng_get_row_info(ctx, &info));
    const int error = LibSpng().spng_decode_row(ctx, row.data(), rowSize);
    if (error != 0 && error != SPNG_EOI) Fail(error);
    ConvertRow(shape, rule, row.data(), width, bitmap.ScanLine(static_cast<int>(info.row_num)));
    if (error == SPNG_EOI) break;
  }
}

// A non-interlaced file's image data is read without the library's row
// loop: its IDAT chunks checked and inflated by ISA-L (zlib's inflate,
// under the library, took 2.4 times as long: 267 ms of a 24 MP scan against
// 112), then each row unfiltered and converted as the library's rows are.
// Anything out of the ordinary (a CRC, or a stream that does not hold
// exactly the rows and its Adler-32, a filter type past 4, a file cut inside
// its image data) is left to the library, so that such a file fails, or
// loads, exactly as it always did.
constexpr std::uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
constexpr std::uint8_t kIend[4] = {'I', 'E', 'N', 'D'};
constexpr std::size_t kIhdrEnd = 33;  // signature; IHDR's length, type, 13 bytes, CRC
constexpr std::size_t kIhdrData = 16;
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFFu;

std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void Set32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Bits of one pixel as stored.
std::size_t PixelBits(const spng_ihdr& h) {
  const int channels = h.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                       : h.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                       : h.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                         : 1;
  return static_cast<std::size_t>(channels) * h.bit_depth;
}

// The run of IDAT chunks: from the first byte of the first to the first byte
// of the chunk after the last.
struct ImageData {
  std::size_t start = 0, end = 0;
};

// The chunk whose length is at `at`, as far as the file holds it whole:
// false where it is cut, or its length past the format's bound.
bool ChunkAt(const std::uint8_t* data, std::size_t size, std::size_t at, std::uint32_t& length) {
  if (size < at || size - at < 12) return false;
  length = Get32(data + at);
  return length <= kMaxChunkLength && size - at - 12 >= length;
}

bool IsIdat(const std::uint8_t* data, std::size_t at) { return std::memcmp(data + at + 4, kIdat, 4) == 0; }

// Where the image data starts (d.start); false where the library should
// judge the file: cut before it, IEND first. The rest of d is filled by
// ChunksIntact.
bool FindImageData(const std::uint8_t* data, std::size_t size, ImageData& d) {
  std::uint32_t length = 0;
  for (std::size_t at = kIhdrEnd; ChunkAt(data, size, at, length); at += 12 + std::size_t{length}) {
    if (IsIdat(data, at)) {
      d.start = at;
      return true;
    }
    if (std::memcmp(data + at + 4, kIend, 4) == 0) return false;
  }
  return false;
}

// Whether each IDAT chunk of the run from d.start is whole and its CRC right
// (where not, the library is to judge the file); the run's end into d.
bool ChunksIntact(const std::uint8_t* data, std::size_t size, ImageData& d) {
  std::uint32_t length = 0;
  for (std::size_t at = d.start; ChunkAt(data, size, at, length); at += 12 + std::size_t{length}) {
    if (!IsIdat(data, at)) {
      d.end = at;
      return true;
    }
    if (LibDeflate().libdeflate_crc32(0, data + at + 4, 4 + std::size_t{length}) != Get32(data + at + 8 + length)) {
      return false;
    }
  }
  return false;
}

// The file with its image data replaced by that of a 1 x 1 picture of the
// same kind (one zero row in a stored zlib block): the library then reads and
// checks every chunk around it as in the whole file, those after the image
// data and IEND included, without inflating the picture a second time.
std::vector<std::uint8_t> WithoutImageData(const std::uint8_t* data, std::size_t size, const ImageData& d,
                                           const spng_ihdr& h) {
  std::vector<std::uint8_t> out(data, data + d.start);
  Set32(out.data() + kIhdrData, 1);
  Set32(out.data() + kIhdrData + 4, 1);
  Set32(out.data() + kIhdrEnd - 4, LibDeflate().libdeflate_crc32(0, out.data() + kIhdrData - 4, 17));
  const auto row = static_cast<std::uint8_t>(1 + (PixelBits(h) + 7) / 8);  // filter byte, one pixel
  std::vector<std::uint8_t> chunk = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x78, 0x01, 0x01, row, 0,
                                     static_cast<std::uint8_t>(~row), 0xFF};
  chunk.resize(chunk.size() + row, 0);
  chunk.insert(chunk.end(), {0, row, 0, 1});  // Adler-32 of zeros: 1, and the count above
  Set32(chunk.data(), static_cast<std::uint32_t>(chunk.size() - 8));
  chunk.resize(chunk.size() + 4);
  Set32(chunk.data() + chunk.size() - 4, LibDeflate().libdeflate_crc32(0, chunk.data() + 4, chunk.size() - 8));
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), data + d.end, data + size);
  return out;
}

// The chunks after the image data, read through the stand-in file.
void CheckTheRestWithout(const std::uint8_t* data, std::size_t size, const ImageData& d, const spng_ihdr& h,
                         formats::PictureTags* tags) {
  const std::vector<std::uint8_t> file = WithoutImageData(data, size, d, h);
  const Context ctx = NewContext(0);
  LibSpng().spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
  Check(LibSpng().spng_set_png_buffer(ctx.get(), file.data(), file.size()));
  Check(LibSpng().spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE));
  std::uint8_t pixel[8];
  const int error = LibSpng().spng_decode_row(ctx.get(), pixel, sizeof pixel);
  if (error != SPNG_EOI) Fail(error == 0 ? SPNG_EINTERNAL : error);
  CheckTheRest(ctx.get());
  ReadTags(ctx.get(), tags);
}

// 16-bit samples from the file's order (big-endian) into the host's, as the
// library gives them.
void ToHostOrder16(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const auto v = static_cast<std::uint16_t>((in[i] << 8) | in[i + 1]);
    std::memcpy(out + i, &v, 2);
  }
}

// An unfiltered row as the library gives it, in the format ConvertRow takes
// for the shape: the row itself where the layouts agree.
class LibraryRows {
 public:
  LibraryRows(const spng_ihdr& h, Shape shape, const spng_trns& trns)
      : h_(h),
        trns_(trns),
        keyed_(h.color_type == SPNG_COLOR_TYPE_TRUECOLOR && (shape == Shape::OverWhite || shape == Shape::OverWhite16)),
        scratch_(keyed_ || h.bit_depth == 16 ? std::size_t{8} * h.width : 0) {}

  const std::uint8_t* Get(const std::uint8_t* row, std::size_t n) {
    if (keyed_ && h_.bit_depth == 8) {
      // RGBA: opaque but where the key colour is (its samples' low bytes, as
      // the library compares them).
      const auto r = static_cast<std::uint8_t>(trns_.red), g = static_cast<std::uint8_t>(trns_.green),
                 b = static_cast<std::uint8_t>(trns_.blue);
      for (std::size_t x = 0; x < h_.width; ++x) {
        const std::uint8_t* p = row + 3 * x;
        std::uint8_t* q = scratch_.data() + 4 * x;
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
        q[3] = p[0] == r && p[1] == g && p[2] == b ? 0 : 255;
      }
      return scratch_.data();
    }
    if (keyed_) {
      // RGBA at 16 bits, in host order.
      for (std::size_t x = 0; x < h_.width; ++x) {
        std::uint16_t v[4];
        for (int c = 0; c < 3; ++c) v[c] = static_cast<std::uint16_t>((row[6 * x + 2 * c] << 8) | row[6 * x + 2 * c + 1]);
        v[3] = v[0] == trns_.red && v[1] == trns_.green && v[2] == trns_.blue ? 0 : 65535;
        std::memcpy(scratch_.data() + 8 * x, v, 8);
      }
      return scratch_.data();
    }
    if (h_.bit_depth == 16) {
      ToHostOrder16(row, n, scratch_.data());
      return scratch_.data();
    }
    return row;
  }

 private:
  const spng_ihdr& h_;
  const spng_trns& trns_;
  bool keyed_;
  std::vector<std::uint8_t> scratch_;
};

// Below this many bytes of fresh picture a thread to clear them costs more
// than it saves.
constexpr std::size_t kPopulateBytes = std::size_t{8} << 20;
// The inflated rows pass through a buffer of about this size, which stays in
// the processor's cache: a 24 MP photograph's 72 MB of rows are never held.
constexpr std::size_t kRowWindowBytes = std::size_t{128} << 10;

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx"))) void ZeroUpper() { _mm256_zeroupper(); }
#endif

// ISA-L's inflate returns with the upper halves of the wide vector registers
// in use. Until they are cleared, every SSE instruction after it waits on
// them: the unfiltering and a 24 MP page's adaptive threshold ran 1.5 and
// 3-4 times as long.
void ClearUpperVectorState() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool hasAvx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
  if (hasAvx) ZeroUpper();
#endif
}

// The zlib stream of the image data, inflated by ISA-L straight from the IDAT
// payloads where they lie, to its Adler-32.
class ImageStream {
 public:
  ImageStream(const std::uint8_t* data, std::size_t size, std::size_t start)
      : data_(data), size_(size), at_(start), state_(new inflate_state) {
    LibIsal().isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
  }

  // The next n bytes of the stream into out; false for a damaged stream or
  // one that ends before them.
  bool Next(std::uint8_t* out, std::size_t n) { return Fill(out, n) && state_->avail_out == 0; }

  // Whether nothing follows but the stream's end and its Adler-32 (checked
  // by ISA-L there); bytes after it in the last IDAT are ignored, as the
  // library ignores them.
  bool Ends() {
    std::uint8_t extra = 0;
    return Fill(&extra, 1) && state_->avail_out == 1 && state_->block_state == ISAL_BLOCK_FINISH;
  }

 private:
  bool Fill(std::uint8_t* out, std::size_t n) {
    inflate_state& z = *state_;
    z.next_out = out;
    z.avail_out = static_cast<std::uint32_t>(n);
    while (z.avail_out > 0 && z.block_state != ISAL_BLOCK_FINISH) {
      if (z.avail_in == 0) {
        // The next IDAT chunk's payload, found as the stream reaches it.
        std::uint32_t length = 0;
        if (ChunkAt(data_, size_, at_, length) && IsIdat(data_, at_)) {
          z.next_in = const_cast<std::uint8_t*>(data_ + at_ + 8);
          z.avail_in = length;
          at_ += 12 + std::size_t{length};
        } else if (z.block_state != ISAL_BLOCK_INPUT_DONE) {
          break;
        }
        // Past the last chunk, a stream whose input is all taken may still
        // hold rows it has not given out (the end of a file a Pillow writes
        // in 64 KiB chunks): asked with no input, it gives them.
      }
      const std::uint32_t before = z.avail_out;
      const bool starved = z.avail_in == 0;
      const int result = LibIsal().isal_inflate(&z);
      ClearUpperVectorState();
      if (result != ISAL_DECOMP_OK) return false;
      if (starved && z.avail_out == before && z.block_state != ISAL_BLOCK_FINISH) break;  // nothing more comes
    }
    return true;
  }

  const std::uint8_t* data_;
  const std::size_t size_;
  std::size_t at_;  // the next chunk
  std::unique_ptr<inflate_state> state_;
};

// Windows of rows, inflated into a ring on another thread while the caller
// unfilters those before them: inflating is 70 % of the work of a colour
// scan's rows, and one processor did both one after the other. Where no
// thread can be had, or the rows are few, each window is inflated when it is
// needed.
class WindowRing {
 public:
  WindowRing(ImageStream& stream, std::size_t windowBytes, std::size_t lastBytes, int windows, bool threaded)
      : stream_(stream), windowBytes_(windowBytes), lastBytes_(lastBytes), windows_(windows),
        slots_(threaded ? std::min(kSlots, windows) : 1),
        ring_(static_cast<std::size_t>(slots_) * (windowBytes + formats::kUnfilterSlack)) {
    if (!threaded || windows < 2) return;
    try {
      filler_ = std::thread([this] {
        for (int w = 0; w < windows_; ++w) {
          // Slot w % slots_ is free once window w - slots_ has been taken.
          if (!WaitForRows(taken_, w - slots_ + 1)) return;
          if (!stream_.Next(Slot(w), Bytes(w))) {
            TellRowsFailed(filled_);
            return;
          }
          TellRowsDone(filled_, w + 1);
        }
        if (!stream_.Ends()) TellRowsFailed(filled_);
      });
    } catch (const std::system_error&) {
      // Filled here, window by window.
    }
  }
  WindowRing(const WindowRing&) = delete;
  WindowRing& operator=(const WindowRing&) = delete;
  ~WindowRing() {
    if (filler_.joinable()) {
      TellRowsFailed(taken_);  // stops it where it waits
      filler_.join();
    }
  }

  // Window w's bytes, inflated; nullptr for a damaged stream. Windows are
  // asked for in order, each after the one before was given back.
  const std::uint8_t* Get(int w) {
    if (filler_.joinable()) return WaitForRows(filled_, w + 1) ? Slot(w) : nullptr;
    return stream_.Next(Slot(w), Bytes(w)) ? Slot(w) : nullptr;
  }
  // Window w is done with: its slot may be filled again.
  void GiveBack(int w) {
    if (filler_.joinable()) TellRowsDone(taken_, w + 1);
  }
  // Whether the stream ends right after the last window, as it must.
  bool Ends() {
    if (!filler_.joinable()) return stream_.Ends();
    filler_.join();
    return filled_.load(std::memory_order_acquire) == windows_;
  }

 private:
  static constexpr int kSlots = 4;
  // Each slot with room behind it for UnfilterRow's reads past a row's
  // end, which the next slot's filling must not meet.
  std::uint8_t* Slot(int w) {
    return ring_.data() + static_cast<std::size_t>(w % slots_) * (windowBytes_ + formats::kUnfilterSlack);
  }
  std::size_t Bytes(int w) const { return w + 1 == windows_ ? lastBytes_ : windowBytes_; }

  ImageStream& stream_;
  const std::size_t windowBytes_, lastBytes_;
  const int windows_;
  // One where the windows are filled as they are needed; never more than
  // the windows, so that a picture of a few huge rows holds no more than
  // its rows.
  const int slots_;
  std::vector<std::uint8_t> ring_;
  std::atomic<int> filled_{0}, taken_{0};
  std::thread filler_;
};

// Below this many bytes of rows a second thread costs more than it saves.
constexpr std::size_t kThreadedRowBytes = std::size_t{4} << 20;

// The image data inflated, a window of rows at a time, each row unfiltered
// and handed to put(row, y) to be written into bitmap; false (the picture
// partly written) where the library is to read the file instead.
// ISA-L inflated a 24 MP scan's 72 MB of rows in 112 ms against libdeflate's
// 160 ms into memory already touched; libdeflate took the stream whole, into
// 114 MB of fresh memory (the gathered payloads and the rows), whose first
// touches cost as much again.
template <typename PutRow>
bool InflateRows(const std::uint8_t* data, std::size_t size, ImageData& d, const spng_ihdr& h,
                 std::uint8_t* pictureBytes, std::size_t pictureSize, PutRow put) {
  const std::size_t bits = PixelBits(h);
  const std::size_t rowBytes = (h.width * bits + 7) / 8, stride = rowBytes + 1;
  const std::size_t pixelBytes = std::max<std::size_t>(1, bits / 8);
  const std::size_t height = h.height;
  // Whole rows in each window, the first row's filter byte first.
  const std::size_t windowRows = std::max<std::size_t>(1, kRowWindowBytes / stride);
  const std::size_t windows = (height + windowRows - 1) / windowRows;
  // ISA-L counts its output in 32 bits.
  if (windows > static_cast<std::size_t>(INT_MAX) || windowRows * stride > UINT32_MAX) return false;
  const bool threaded = stride * height >= kThreadedRowBytes && AvailableProcessors() > 1;
  if (!threaded && !ChunksIntact(data, size, d)) return false;
  // The inflating starts first: the libraries it opens, its ring and its
  // thread are mappings, which wait while the system clears the picture's
  // pages below (up to 30 ms of a 24 MP picture where another program had
  // just used the memory).
  ImageStream stream(data, size, d.start);
  WindowRing ring(stream, windowRows * stride, (height - (windows - 1) * windowRows) * stride,
                  static_cast<int>(windows), threaded);
  // The system clears the picture's fresh pages, and the CRCs are checked,
  // on a third thread meanwhile. Clearing first keeps the unfiltering ahead:
  // writing into uncleared pages itself, it fell behind until the inflating
  // thread waited on a full ring (17-21 ms of a 24 MP scan; 4-8 ms sooner
  // in all). The CRC pass then reads the mapped file, whose first touches
  // cost more than the sums (28 ms of a 42 MB file against 3 ms read again).
  std::future<bool> intact;
  if (threaded) {
    LibDeflate();  // the sums' library, opened here for the same reason
    try {
      intact = std::async(std::launch::async, [=, &d] {
        if (pictureSize >= kPopulateBytes) PixelBuffer::Populate(pictureBytes, pictureSize);
        return ChunksIntact(data, size, d);
      });
    } catch (const std::system_error&) {
    }
    if (!intact.valid() && !ChunksIntact(data, size, d)) return false;
  }
  // Each row is unfiltered into one of two small buffers (the one above it
  // in the other); an unfiltered row is taken where it lies.
  std::vector<std::uint8_t> above(rowBytes + formats::kUnfilterSlack), unfiltered(above.size());
  const std::uint8_t* prev = above.data();  // zeros above the first row
  std::size_t y = 0;
  for (int w = 0; w < static_cast<int>(windows); ++w) {
    const std::uint8_t* row = ring.Get(w);
    if (row == nullptr) return false;
    const std::size_t rows = std::min(windowRows, height - y);
    for (std::size_t i = 0; i < rows; ++i, ++y, row += stride) {
      const std::uint8_t* cur = row + 1;
      if (row[0] != formats::kPngNone) {
        std::uint8_t* out = prev == unfiltered.data() ? above.data() : unfiltered.data();
        if (!formats::UnfilterRow(row[0], row + 1, prev, out, rowBytes, pixelBytes)) return false;
        cur = out;
      }
      put(cur, static_cast<int>(y));
      prev = cur;
    }
    if (prev != above.data() && prev != unfiltered.data()) {
      // The row above lies in the window, about to be filled again.
      std::memcpy(above.data(), prev, rowBytes);
      prev = above.data();
    }
    ring.GiveBack(w);
  }
  return ring.Ends() && (!intact.valid() || intact.get());
}

// The picture's rows from the image data, in the shape's format.
bool DecodeInflated(const std::uint8_t* data, std::size_t size, ImageData& d, const spng_ihdr& h, Shape shape,
                    const RowRule& rule, const spng_trns& trns, TBitmap& bitmap) {
  LibraryRows rows(h, shape, trns);
  const std::size_t rowBytes = (h.width * PixelBits(h) + 7) / 8;
  const int width = bitmap.Width();
  const std::size_t pictureSize = bitmap.Stride() * static_cast<std::size_t>(bitmap.Height());
  return InflateRows(data, size, d, h, bitmap.MutableBits(), pictureSize, [&](const std::uint8_t* row, int y) {
    ConvertRow(shape, rule, rows.Get(row, rowBytes), width, bitmap.ScanLine(y));
  });
}

// pHYs in metres as the picture's resolution.
void ReadResolution(spng_ctx* ctx, TBitmapFormat& format) {
  spng_phys phys{};
  if (LibSpng().spng_get_phys(ctx, &phys) == 0 && phys.unit_specifier == kPhysPerMetre) {
    format.xPelsPerMeter = static_cast<std::int32_t>(std::min<std::uint32_t>(phys.ppu_x, INT32_MAX));
    format.yPelsPerMeter = static_cast<std::int32_t>(std::min<std::uint32_t>(phys.ppu_y, INT32_MAX));
  }
}

// The file opened and its header read into h, with the size bound checked
// before any pixel is decoded.
Context OpenPng(const std::uint8_t* data, std::size_t size, spng_ihdr& h) {
  Context ctx = NewContext(0);
  LibSpng().spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
  Check(LibSpng().spng_set_png_buffer(ctx.get(), data, size));
  Check(LibSpng().spng_get_ihdr(ctx.get(), &h));
  TBitmap::CheckReadSize(h.width, h.height);
  return ctx;
}

}  // namespace

TBitmap DecodePng(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags) {
  spng_ihdr h{};
  const Context ctx = OpenPng(data, size, h);
  const int width = static_cast<int>(h.width), height = static_cast<int>(h.height);

  spng_trns trns{};
  const int trnsError = LibSpng().spng_get_trns(ctx.get(), &trns);
  if (trnsError != 0 && trnsError != SPNG_ECHUNKAVAIL) Fail(trnsError);
  const bool transparent = trnsError == 0;
  const Shape shape = ShapeOf(h, transparent);
  RowRule rule;
  rule.depth = h.bit_depth;
  if (transparent && h.color_type == SPNG_COLOR_TYPE_GRAYSCALE) rule.key = trns.gray;

  TBitmapFormat format;
  int fmt = SPNG_FMT_PNG;
  int flags = 0;
  switch (shape) {
    case Shape::Bilevel: format = TBitmapFormat::Monochrome(); break;
    case Shape::Grey:
    case Shape::Grey16:
    case Shape::GreyAlpha:
    case Shape::GreyAlpha16: format = formats::GreyFormat(); break;
    case Shape::Indexed: {
      spng_plte plte{};
      Check(LibSpng().spng_get_plte(ctx.get(), &plte));
      format = formats::IndexedFormat(PaletteTable(plte, transparent ? &trns : nullptr));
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
  ReadResolution(ctx.get(), format);
  TBitmap bitmap(width, height, format);

  if (h.interlace_method == SPNG_INTERLACE_NONE) {
    ImageData d;
    if (FindImageData(data, size, d) && DecodeInflated(data, size, d, h, shape, rule, trns, bitmap)) {
      CheckTheRestWithout(data, size, d, h, tags);
      return bitmap;
    }
  }
  DecodeWithLibrary(ctx.get(), h, shape, rule, fmt, flags, bitmap);
  CheckTheRest(ctx.get());
  ReadTags(ctx.get(), tags);
  return bitmap;
}

struct PngDarkestReader::State {
  const std::uint8_t* data;
  std::size_t size;
  formats::PictureTags* tags;
  spng_ihdr h{};
  ImageData d;
  TBitmap picture;
  std::vector<std::uint8_t*> rows;  // taken once: the picture may be shared while they are written
};

std::unique_ptr<PngDarkestReader> PngDarkestReader::Open(const std::uint8_t* data, std::size_t size,
                                                         formats::PictureTags* tags) {
  auto s = std::make_unique<State>();
  s->data = data;
  s->size = size;
  s->tags = tags;
  spng_ihdr& h = s->h;
  const Context ctx = OpenPng(data, size, h);
  spng_trns trns{};
  // 8-bit RGB, opaque and not interlaced, as most colour scans are.
  if (LibSpng().spng_get_trns(ctx.get(), &trns) != SPNG_ECHUNKAVAIL || ShapeOf(h, false) != Shape::Rgb ||
      h.interlace_method != SPNG_INTERLACE_NONE || !FindImageData(data, size, s->d)) {
    return nullptr;
  }
  TBitmapFormat format = formats::GreyFormat();
  ReadResolution(ctx.get(), format);
  s->picture = TBitmap(static_cast<int>(h.width), static_cast<int>(h.height), format);
  for (int y = 0; y < s->picture.Height(); ++y) s->rows.push_back(s->picture.ScanLine(y));
  return std::unique_ptr<PngDarkestReader>(new PngDarkestReader(std::move(s)));
}

PngDarkestReader::PngDarkestReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngDarkestReader::~PngDarkestReader() = default;

const TBitmap& PngDarkestReader::Picture() const { return state_->picture; }

void PngDarkestReader::Read(std::atomic<int>* done) {
  State& s = *state_;
  const std::size_t width = s.h.width;
  const auto height = static_cast<int>(s.rows.size());
  // The picture's bytes lie between its first and last rows, whichever way up.
  std::uint8_t* const bytes = std::min(s.rows.front(), s.rows.back());
  const std::size_t size = static_cast<std::size_t>(std::max(s.rows.front(), s.rows.back()) - bytes) + width;
  int told = 0;
  if (InflateRows(s.data, s.size, s.d, s.h, bytes, size, [&](const std::uint8_t* row, int y) {
        DarkestOf24(row, width, s.rows[static_cast<std::size_t>(y)]);
        if (done != nullptr && (y + 1) % kRowsTold == 0 && y + 1 < height) TellRowsDone(*done, told = y + 1);
      })) {
    CheckTheRestWithout(s.data, s.size, s.d, s.h, s.tags);
  } else {
    // Image data out of the ordinary: read as the library reads it, which
    // fails as DecodePng fails. Where it reads the file, the rows already
    // told are the ones it gives: the same stream, unfiltered by the same
    // rules.
    const TBitmap whole = DecodePng(s.data, s.size, s.tags);
    for (int y = told; y < height; ++y) DarkestOf24(whole.ScanLine(y), width, s.rows[static_cast<std::size_t>(y)]);
  }
  if (done != nullptr) TellRowsDone(*done, height);
}

std::uint64_t PngImagesReadByLibrary() { return gImagesReadByLibrary.load(std::memory_order_relaxed); }

TBitmap DecodePngDarkest(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags) {
  const std::unique_ptr<PngDarkestReader> reader = PngDarkestReader::Open(data, size, tags);
  if (!reader) return DecodePng(data, size, tags);  // grey files are grey already
  reader->Read(nullptr);
  return reader->Picture();
}

namespace {

// Written PNG files are made here, not by the library: its zlib stream took
// 4-7x longer than libdeflate for the same size (see the README), and the
// rows are deflated in the way that suits them (below).
constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint8_t kFilterSub = 1;
constexpr std::uint8_t kFilterUp = 2;
constexpr std::uint8_t kFilterAverage = 3;
constexpr std::uint8_t kFilterPaeth = 4;
constexpr int kFilterCount = 5;
constexpr std::uint32_t kMaxChunk = 0x7FFFFFFFu;

// How the rows are deflated, measured on the pictures in the README. Packed
// bits: libdeflate's level 6, the effort zlib and Pillow take by default.
// Level 8 made 97 pages and thresholded photographs 4.1 % smaller (6.2 %
// below Pillow's files in all, against 2.4 %) but took four times as long:
// a 24 MP page's rows 61 ms against 15 on one processor, the largest part
// of its adaptive threshold after the decoding. Near-optimal parsing (level
// 10) made those rows 10 % smaller than level 6 in 15 times as long. The
// smallest black-and-white files are Group 4 (TIFF, PDF) anyway. Bits that
// hardly compress (a dithered photograph: 55-60 % of their size) go to
// ISA-L's igzip at its level 2: a 24 MP photograph's rows in 7.6 ms on one
// processor, against libdeflate's level 1 in 26 ms and then 10 ms to find
// where its pieces join, for a file 0.9 % larger (level 6 was 0.7 % smaller
// than level 1, in 45 ms). Palette indices are few and small: near-
// optimal parsing for them. Filtered photographs are noise to a
// dictionary: a far match costs more than the literals it stands for, and
// zlib's run-length mode (matches at distance 1 only, then Huffman codes,
// in the larger blocks of memory level 9) gives smaller files than
// libdeflate at any level, and faster than its level 6. Flat drawings and
// screenshots compress best unfiltered, with libdeflate's matches.
enum class Deflater { Strong, Bits, Noise, Fast, Runs };
constexpr int kStrongLevel = 10;
constexpr int kBitsLevel = 6;
constexpr int kFastLevel = 6;
constexpr int kRunsLevel = 6;  // the run-length mode searches alike at every level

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

// Rows as PNG stores them, each after its filter byte: unfiltered, or each
// with the filter FilterAdaptive picks. Asked for top to bottom.
class StoredRows {
 public:
  StoredRows(const TBitmap& bitmap, formats::WrittenKind kind, bool filtered)
      : bitmap_(bitmap),
        kind_(kind),
        filtered_(filtered),
        rowSize_(formats::WrittenRowSize(kind, bitmap.Width())),
        pixelBytes_(kind == formats::WrittenKind::Rgb ? 3 : 1),
        prev_(filtered ? rowSize_ : 0),
        cur_(filtered ? rowSize_ : 0) {}

  std::size_t Size() const { return rowSize_ + 1; }

  // Row y into out (Size() bytes); the row above it, if any, was the last asked.
  void Get(int y, std::uint8_t* out) {
    out[0] = kFilterNone;
    if (!filtered_) {
      formats::WrittenRow(bitmap_, kind_, y, out + 1, scratch_);
      return;
    }
    if (y != next_) {
      // A band of a sample starts: the row above it is taken afresh.
      std::fill(prev_.begin(), prev_.end(), 0);
      if (y > 0) formats::WrittenRow(bitmap_, kind_, y - 1, prev_.data(), scratch_);
    }
    formats::WrittenRow(bitmap_, kind_, y, cur_.data(), scratch_);
    FilterAdaptive(cur_.data(), prev_.data(), rowSize_, pixelBytes_, out + 1, trial_);
    std::swap(prev_, cur_);
    next_ = y + 1;
  }

 private:
  const TBitmap& bitmap_;
  formats::WrittenKind kind_;
  bool filtered_;
  std::size_t rowSize_, pixelBytes_;
  std::vector<std::uint8_t> prev_, cur_, trial_;
  std::vector<std::uint32_t> scratch_;
  int next_ = 0;
};

// Rows first..last-1 appended to raw.
void AppendRows(StoredRows& rows, int first, int last, std::vector<std::uint8_t>& raw) {
  std::size_t at = raw.size();
  raw.resize(at + rows.Size() * static_cast<std::size_t>(last - first));
  for (int y = first; y < last; ++y, at += rows.Size()) rows.Get(y, raw.data() + at);
}

// Bands of `rows` rows (first..last-1), one every `every` rows from the top.
std::vector<std::pair<int, int>> RowBands(int height, int rows, int every) {
  std::vector<std::pair<int, int>> bands;
  for (int y = 0; y < height; y += every) bands.emplace_back(y, std::min(y + rows, height));
  return bands;
}

struct ZlibStream {
  z_stream z{};
  ~ZlibStream() { LibZlib().deflateEnd(&z); }
};

// The zlib stream, in zlib's run-length mode, of the stored rows of the
// bands (first..last-1 ranges of rows), handed to put a piece at a time: no
// buffer the size of the picture's rows is made. Each band is made on a
// second thread while the one before it is deflated (on a photograph the
// two take about as long).
constexpr std::size_t kOutPiece = 1u << 20;
constexpr std::size_t kBandBytes = 4u << 20;
void DeflateRuns(const TBitmap& bitmap, formats::WrittenKind kind, bool filtered,
                 const std::vector<std::pair<int, int>>& bands,
                 const std::function<void(const std::uint8_t*, std::size_t)>& put) {
  ZlibStream s;
  const int error = LibZlib().deflateInit2_(&s.z, kRunsLevel, Z_DEFLATED, MAX_WBITS, MAX_MEM_LEVEL, Z_RLE,
                                            ZLIB_VERSION, static_cast<int>(sizeof s.z));
  if (error == Z_MEM_ERROR) throw std::bad_alloc();
  if (error != Z_OK) ThrowWriteError();
  std::vector<std::uint8_t> out(kOutPiece);
  s.z.next_out = out.data();
  s.z.avail_out = static_cast<uInt>(out.size());
  // A band goes in whole (bands are a few MiB, far below 4 GiB), then the end.
  auto feed = [&](const std::uint8_t* data, std::size_t size, int flush) {
    s.z.next_in = const_cast<Bytef*>(data);
    s.z.avail_in = static_cast<uInt>(size);
    for (;;) {
      const int status = LibZlib().deflate(&s.z, flush);
      if (status == Z_STREAM_ERROR) ThrowWriteError();
      const bool done = flush == Z_FINISH ? status == Z_STREAM_END : s.z.avail_in == 0;
      if (s.z.avail_out == 0 || (done && flush == Z_FINISH)) {
        put(out.data(), out.size() - s.z.avail_out);
        s.z.next_out = out.data();
        s.z.avail_out = static_cast<uInt>(out.size());
      }
      if (done) return;
    }
  };
  auto make = [&bitmap, kind, filtered](std::pair<int, int> band) {
    StoredRows rows(bitmap, kind, filtered);
    std::vector<std::uint8_t> raw;
    AppendRows(rows, band.first, band.second, raw);
    return raw;
  };
  // Where no thread can be started, the band is made when it is asked for.
  constexpr auto kPolicy = std::launch::async | std::launch::deferred;
  std::future<std::vector<std::uint8_t>> next;
  if (!bands.empty()) next = std::async(kPolicy, make, bands[0]);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const std::vector<std::uint8_t> raw = next.get();
    if (i + 1 < bands.size()) next = std::async(kPolicy, make, bands[i + 1]);
    feed(raw.data(), raw.size(), Z_NO_FLUSH);
  }
  feed(nullptr, 0, Z_FINISH);
}

using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor NewCompressor(int level) {
  Compressor compressor(LibDeflate().libdeflate_alloc_compressor(level));
  if (!compressor) throw std::bad_alloc();
  return compressor;
}

// Rows of more than this size are cut into as many pieces of at most this
// size, all but the last of one length, deflated a piece at a time on every
// processor and joined into one stream, as pigz and zlib's gzjoin join them:
// each piece but the last ends in a block not marked final and an empty
// stored block that brings it to a byte boundary. The pieces depend on the
// size alone, so the file is the same on any number of processors; each
// piece starts without the one before as its history, which costs about
// 0.1 % on a page.
constexpr std::size_t kPieceBytes = std::size_t{512} << 10;

// A raw deflate stream of one or more blocks made to go on into another:
// its final block's mark cleared and an empty stored block after it. zlib's
// inflate, stopping at each block boundary, tells where the blocks start and
// where the last ends. False where the stream is not what libdeflate makes.
bool ContinueAfter(std::vector<std::uint8_t>& coded) {
  if (coded.empty()) return false;
  z_stream z{};
  if (LibZlib().inflateInit2_(&z, -15, ZLIB_VERSION, static_cast<int>(sizeof z)) != Z_OK) throw std::bad_alloc();
  z.next_in = coded.data();
  z.avail_in = static_cast<uInt>(coded.size());
  std::size_t markByte = 0;  // the final-block mark of the block being decoded
  unsigned mark = 1;
  bool last = (coded[0] & 1) != 0;
  std::vector<std::uint8_t> junk(std::size_t{1} << 16);
  bool ended = false;
  for (;;) {
    z.next_out = junk.data();
    z.avail_out = static_cast<uInt>(junk.size());
    const int status = LibZlib().inflate(&z, Z_BLOCK);
    if (status != Z_OK && status != Z_STREAM_END) break;
    if ((z.data_type & 128) == 0) continue;  // not at a block boundary yet
    if (last) {
      ended = true;
      break;
    }
    // The next block's mark: its header's first bit, which follows the
    // bits used of the last byte taken, or starts the next byte.
    const int unused = z.data_type & 7;
    const std::size_t used = coded.size() - z.avail_in;
    markByte = unused != 0 ? used - 1 : used;
    mark = unused != 0 ? 0x100u >> unused : 1u;
    if (markByte >= coded.size()) break;
    last = (coded[markByte] & mark) != 0;
  }
  const int unused = z.data_type & 7;
  const std::size_t used = coded.size() - z.avail_in;
  LibZlib().inflateEnd(&z);
  if (!ended || used == 0) return false;
  coded[markByte] &= static_cast<std::uint8_t>(~mark);
  coded.resize(used);
  coded.back() &= static_cast<std::uint8_t>((0x100u >> unused) - 1);  // the bits after the block: 0
  // The stored block's three header bits (not final, stored) in the bits
  // left, or in one more byte where fewer than three are left; then the
  // padding to the byte's end, and its length 0 and that length's complement.
  if (unused < 3) coded.push_back(0);
  coded.insert(coded.end(), {0x00, 0x00, 0xFF, 0xFF});
  return true;
}

// The stored rows of bands (first..last-1 ranges of rows) side by side, any
// range of their bytes made on its own, on any thread.
class BandRows {
 public:
  BandRows(const TBitmap& bitmap, formats::WrittenKind kind, bool filtered,
           const std::vector<std::pair<int, int>>& bands)
      : bitmap_(bitmap), kind_(kind), filtered_(filtered), bands_(bands),
        rowSize_(formats::WrittenRowSize(kind, bitmap.Width()) + 1) {
    for (const auto& [first, last] : bands) rows_ += static_cast<std::size_t>(last - first);
  }
  [[nodiscard]] std::size_t Size() const { return rows_ * rowSize_; }

  // Bytes [begin, end) into out.
  void Fill(std::size_t begin, std::size_t end, std::uint8_t* out) const {
    StoredRows rows(bitmap_, kind_, filtered_);
    std::vector<std::uint8_t> part;  // a row the range holds only part of
    std::size_t index = begin / rowSize_, band = 0, before = 0;  // rows in the bands before `band`
    for (std::size_t at = index * rowSize_; at < end; at += rowSize_, ++index) {
      while (index - before >= static_cast<std::size_t>(bands_[band].second - bands_[band].first)) {
        before += static_cast<std::size_t>(bands_[band].second - bands_[band].first);
        ++band;
      }
      const int y = bands_[band].first + static_cast<int>(index - before);
      if (at >= begin && at + rowSize_ <= end) {
        rows.Get(y, out + (at - begin));
        continue;
      }
      part.resize(rowSize_);
      rows.Get(y, part.data());
      const std::size_t from = std::max(at, begin), to = std::min(at + rowSize_, end);
      std::memcpy(out + (from - begin), part.data() + (from - at), to - from);
    }
  }

 private:
  const TBitmap& bitmap_;
  formats::WrittenKind kind_;
  bool filtered_;
  const std::vector<std::pair<int, int>>& bands_;
  std::size_t rowSize_, rows_ = 0;
};

// How the rows are deflated: by libdeflate at a level, or by ISA-L's
// igzip at its level 2.
struct Coder {
  int level;
  bool isal;
};

// One thread's deflater of pieces. libdeflate ends every stream with a final
// block, which ContinueAfter makes go on; igzip ends a piece that is not the
// last on a byte boundary itself (a full flush), with no history carried
// over, so it need not be read again.
class PieceDeflater {
 public:
  PieceDeflater(Coder coder, std::size_t pieceBytes) : coder_(coder) {
    if (coder.isal) {
      LibIsal(LibraryUse::Write);
      stream_ = std::make_unique<isal_zstream>();
      levelBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kIsalLevelBytes);
      bound_ = pieceBytes + pieceBytes / 8 + 1024;
    } else {
      compressor_ = NewCompressor(coder.level);
      bound_ = LibDeflate().libdeflate_deflate_compress_bound(compressor_.get(), pieceBytes);
    }
    // Left uncleared: only the bytes written are touched.
    out_ = std::make_unique_for_overwrite<std::uint8_t[]>(bound_);
  }

  // in[0, n) deflated into coded (n at most the piece size); last: the
  // stream's last piece. False where the piece cannot be joined.
  bool Deflate(const std::uint8_t* in, std::size_t n, bool last, std::vector<std::uint8_t>& coded) {
    if (!coder_.isal) {
      const std::size_t size = LibDeflate().libdeflate_deflate_compress(compressor_.get(), in, n, out_.get(), bound_);
      coded.assign(out_.get(), out_.get() + size);
      return last || ContinueAfter(coded);
    }
    isal_zstream& z = *stream_;
    LibIsal().isal_deflate_init(&z);
    z.level = kIsalLevel;
    z.level_buf = levelBuffer_.get();
    z.level_buf_size = kIsalLevelBytes;
    z.end_of_stream = last ? 1 : 0;
    z.flush = last ? NO_FLUSH : FULL_FLUSH;
    z.next_in = const_cast<std::uint8_t*>(in);
    z.avail_in = static_cast<std::uint32_t>(n);
    coded.clear();
    for (;;) {
      z.next_out = out_.get();
      z.avail_out = static_cast<std::uint32_t>(bound_);
      if (LibIsal().isal_deflate(&z) != COMP_OK) ThrowWriteError();
      const std::size_t made = bound_ - z.avail_out;
      coded.insert(coded.end(), out_.get(), out_.get() + made);
      const int state = z.internal_state.state;
      if (z.avail_in == 0 && state == (last ? ZSTATE_END : ZSTATE_NEW_HDR)) return true;
      if (made == 0) return false;
    }
  }

 private:
  static constexpr int kIsalLevel = 2;
  static constexpr std::uint32_t kIsalLevelBytes = ISAL_DEF_LVL2_DEFAULT;
  Coder coder_;
  Compressor compressor_;
  std::unique_ptr<isal_zstream> stream_;
  std::unique_ptr<std::uint8_t[]> levelBuffer_, out_;
  std::size_t bound_ = 0;
};

// The zlib stream of the rows. Each piece's rows are made by the thread that
// deflates them (made first, one thread, they took 8 ms of a 24 MP page's
// 1-bit rows, mostly the first touches of 3 MB), into a buffer of one piece
// that thread keeps for all its pieces.
std::vector<std::uint8_t> ZlibStream(const BandRows& rows, Coder coder) {
  const std::size_t size = rows.Size();
  const std::size_t pieces = std::max<std::size_t>((size + kPieceBytes - 1) / kPieceBytes, 1);
  const std::size_t pieceBytes = (size + pieces - 1) / pieces;  // the last may be shorter
  if (pieces < 2 && !coder.isal) {
    const std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[std::max<std::size_t>(size, 1)]);
    rows.Fill(0, size, raw.get());
    const Compressor compressor = NewCompressor(coder.level);
    std::vector<std::uint8_t> out(LibDeflate().libdeflate_zlib_compress_bound(compressor.get(), size));
    out.resize(LibDeflate().libdeflate_zlib_compress(compressor.get(), raw.get(), size, out.data(), out.size()));
    if (out.empty()) ThrowWriteError();
    return out;
  }
  std::vector<std::vector<std::uint8_t>> coded(pieces);
  std::vector<std::uint32_t> sums(pieces);  // each piece's Adler-32
  std::atomic<std::size_t> next{0};
  std::atomic<bool> joined{true};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto work = [&] {
    try {
      PieceDeflater deflater(coder, std::max<std::size_t>(pieceBytes, 1));
      // The rows of a piece, left uncleared: on a 24 MP page the stored rows
      // whole, and buffers cleared first, were 1000 of the process's 1760
      // first touches of fresh pages.
      const auto raw = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(pieceBytes, 1));
      for (std::size_t i = next++; i < pieces; i = next++) {
        const std::size_t begin = i * pieceBytes, length = i + 1 < pieces ? pieceBytes : size - begin;
        rows.Fill(begin, begin + length, raw.get());
        if (!deflater.Deflate(raw.get(), length, i + 1 == pieces, coded[i])) joined = false;
        sums[i] = LibDeflate().libdeflate_adler32(1, raw.get(), length);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::thread> helpers;
    const std::size_t threads = std::min<std::size_t>(pieces, static_cast<std::size_t>(AvailableProcessors()));
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
  }
  if (failure) std::rethrow_exception(failure);
  if (!joined) ThrowWriteError();
  // The zlib header (deflate, 32 KiB window, the level's class as libdeflate
  // gives it), the pieces, the Adler-32 of the rows.
  const int levelClass = coder.isal || coder.level < 2 ? 0 : coder.level < 6 ? 1 : coder.level == 6 ? 2 : 3;
  const unsigned header = 0x7800u | static_cast<unsigned>(levelClass) << 6;
  std::vector<std::uint8_t> out = {0x78, static_cast<std::uint8_t>((header | (31 - header % 31) % 31) & 0xFF)};
  for (const std::vector<std::uint8_t>& piece : coded) out.insert(out.end(), piece.begin(), piece.end());
  std::uint32_t sum = sums[0];
  for (std::size_t i = 1; i < pieces; ++i) {
    const std::size_t length = i + 1 < pieces ? pieceBytes : size - i * pieceBytes;
    sum = static_cast<std::uint32_t>(LibZlib().adler32_combine(sum, sums[i], static_cast<z_off_t>(length)));
  }
  Put32(out, sum);
  return out;
}

// The zlib stream, by libdeflate (Strong, Bits or Fast) or igzip (Noise), of
// the stored rows of the bands.
std::vector<std::uint8_t> Deflate(const TBitmap& bitmap, formats::WrittenKind kind, bool filtered, Deflater how,
                                  const std::vector<std::pair<int, int>>& bands) {
  if (how == Deflater::Noise) return ZlibStream(BandRows(bitmap, kind, filtered, bands), Coder{0, true});
  return ZlibStream(BandRows(bitmap, kind, filtered, bands),
                    Coder{how == Deflater::Strong ? kStrongLevel
                          : how == Deflater::Bits ? kBitsLevel
                                                  : kFastLevel,
                          false});
}

// Grey and colour rows: filtered and run-length coded (photographs), or
// unfiltered with LZ77 matches (drawings, screenshots). The smaller on a
// sample of bands spread over the picture (a sixteenth of the rows) is used
// for the whole picture.
constexpr int kSampleBand = 16;
constexpr int kSampleEvery = 16;
struct Choice {
  bool filtered;
  Deflater how;
};
constexpr Choice kChoices[] = {{true, Deflater::Runs}, {false, Deflater::Fast}};

// Packed bits deflated to more than this share of their size on the sample
// bands are noise to the matcher (dithered, not drawn). Samples smaller than
// kNoisySample say little (the stream's own bytes weigh on them) and the
// level costs little there: level 8.
constexpr double kNoisyBits = 0.25;
constexpr std::size_t kNoisySample = 4096;

Choice ChooseForBits(const TBitmap& bitmap) {
  const std::vector<std::pair<int, int>> bands = RowBands(bitmap.Height(), kSampleBand, kSampleBand * kSampleEvery);
  std::size_t rows = 0;
  for (const auto& [first, last] : bands) rows += static_cast<std::size_t>(last - first);
  const std::size_t raw = rows * (formats::WrittenRowSize(formats::WrittenKind::Bilevel, bitmap.Width()) + 1);
  if (raw < kNoisySample) return {false, Deflater::Bits};
  const std::size_t packed = Deflate(bitmap, formats::WrittenKind::Bilevel, false, Deflater::Fast, bands).size();
  const bool noisy = static_cast<double>(packed) > kNoisyBits * static_cast<double>(raw);
  return {false, noisy ? Deflater::Noise : Deflater::Bits};
}

Choice ChooseForColours(const TBitmap& bitmap, formats::WrittenKind kind) {
  const std::vector<std::pair<int, int>> bands = RowBands(bitmap.Height(), kSampleBand, kSampleBand * kSampleEvery);
  Choice best = kChoices[0];
  std::size_t bestSize = SIZE_MAX;
  for (const Choice& c : kChoices) {
    std::size_t size = 0;
    if (c.how == Deflater::Runs) {
      DeflateRuns(bitmap, kind, c.filtered, bands, [&](const std::uint8_t*, std::size_t n) { size += n; });
    } else {
      size = Deflate(bitmap, kind, c.filtered, c.how, bands).size();
    }
    if (size < bestSize) {
      bestSize = size;
      best = c;
    }
  }
  return best;
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const TBitmap& bitmap) {
  if (bitmap.Empty()) return {};
  LibDeflate(LibraryUse::Write);
  LibZlib(LibraryUse::Write);
  const TBitmapFormat& f = bitmap.Format();
  using formats::WrittenKind;
  const WrittenKind kind = formats::WrittenKindOf(f);
  const std::uint8_t depth = kind == WrittenKind::Bilevel ? 1 : 8;
  const std::uint8_t colorType = kind == WrittenKind::Rgb       ? SPNG_COLOR_TYPE_TRUECOLOR
                                 : kind == WrittenKind::Indexed ? SPNG_COLOR_TYPE_INDEXED
                                                                : SPNG_COLOR_TYPE_GRAYSCALE;
  const auto w = static_cast<std::size_t>(bitmap.Width());
  const auto h = static_cast<std::size_t>(bitmap.Height());
  // Packed bits and indices compress best as they are: a filter mixes
  // neighbouring pixels' bits or unrelated table indices.
  Choice choice{false, kind == WrittenKind::Bilevel ? Deflater::Bits : Deflater::Strong};
  if (kind == WrittenKind::Rgb || kind == WrittenKind::Grey) choice = ChooseForColours(bitmap, kind);
  if (kind == WrittenKind::Bilevel) choice = ChooseForBits(bitmap);

  std::vector<std::uint8_t> png(kSignature, kSignature + sizeof kSignature);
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
  auto putIdat = [&png](const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += kMaxChunk) {
      PutChunk(png, "IDAT", data + at, std::min<std::size_t>(kMaxChunk, size - at));
    }
  };
  if (choice.how == Deflater::Runs) {
    // Room for the rows as they are: most files need far less, and pages
    // never written are never touched.
    const std::size_t rowSize = formats::WrittenRowSize(kind, bitmap.Width()) + 1;
    png.reserve(png.size() + rowSize * h + 1024);
    const int bandRows = static_cast<int>(std::max<std::size_t>(1, kBandBytes / rowSize));
    DeflateRuns(bitmap, kind, choice.filtered, RowBands(bitmap.Height(), bandRows, bandRows), putIdat);
  } else {
    const std::vector<std::uint8_t> idat = Deflate(bitmap, kind, choice.filtered, choice.how, {{0, bitmap.Height()}});
    png.reserve(png.size() + idat.size() + 1024);
    putIdat(idat.data(), idat.size());
  }
  PutChunk(png, "IEND", nullptr, 0);
  return png;
}
