/*
 * Holds pictures as padded BMP-style rows and converts, resizes, reads and draws them. Copies
 * share one Data block through a shared pointer; a write goes through MutableBits, which calls
 * Detach to give this picture its own block before handing out memory. Reading funnels through
 * DecodeRow, which turns a stored row of whatever depth into 0x00RRGGBB words that the conversions
 * and Draw then pack again. Operations that change size or depth build a second picture and move
 * it into place at the end, so a failure on the way leaves the original picture standing.
 */
#include "platform/graphics/TBitmap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/sysutils/Exceptions.h"

namespace {

constexpr std::uint32_t kDefault16Red = 0x7C00, kDefault16Green = 0x03E0, kDefault16Blue = 0x001F;

// One channel of a bit-field pixel widened to 0..255, rounding v*255/max.
struct Channel {
  // These defaults stand for an absent channel: with a zero mask, max stays 0, and both Decode and
  // Encode test it before dividing or shifting.
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;

  explicit Channel(std::uint32_t m) : mask(m) {
    if (m != 0) {
      shift = std::countr_zero(m);
      max = m >> shift;
    }
  }
  [[nodiscard]] std::uint32_t Decode(std::uint32_t pixel) const {
    if (max == 0) return 0;
    const std::uint64_t v = (pixel & mask) >> shift;
    // Adding max / 2 rounds to nearest. For a 5-bit channel, v = 16 and max = 31 give (4080 + 15)
    // / 31 = 132. As v holds only bits that max also has, the result cannot pass 255.
    return static_cast<std::uint32_t>((v * 255 + max / 2) / max);
  }
  // The stored value nearest to an 8-bit level.
  [[nodiscard]] std::uint32_t Encode(std::uint32_t level) const {
    if (max == 0) return 0;
    // The inverse of Decode, computed in 64 bits so that even a 32-bit mask cannot overflow: level
    // 132 with max 31 gives (4092 + 127) / 255 = 16, the value that decodes to 132.
    const std::uint64_t v = (level * max + 127) / 255;
    // If the mask has gaps, v may have bits inside them; the final mask keeps those out of
    // neighbouring channels.
    return static_cast<std::uint32_t>(v << shift) & mask;
  }
};

struct Channels {
  Channel r, g, b;
};

// Explicit masks win over the depth. The last case, for 24 and 32 bits without bit fields, uses
// full-byte masks, for which Decode returns the byte unchanged.
Channels ChannelsOf(const TBitmapFormat& f) {
  if (f.bitfields) return {Channel(f.redMask), Channel(f.greenMask), Channel(f.blueMask)};
  if (f.bitCount == 16) return {Channel(kDefault16Red), Channel(kDefault16Green), Channel(kDefault16Blue)};
  return {Channel(0x00FF0000), Channel(0x0000FF00), Channel(0x000000FF)};
}

std::uint32_t RowPixelFromChannels(const Channels& ch, std::uint32_t p) {
  return (ch.r.Decode(p) << 16) | (ch.g.Decode(p) << 8) | ch.b.Decode(p);
}

// Ignores the fourth byte. The largest result is 3 * 255 * 255 = 195075, well within an int.
int SquaredDistance(std::uint32_t a, std::uint32_t b) {
  int d = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const int x = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    d += x * x;
  }
  return d;
}

}  // namespace

TBitmapFormat TBitmapFormat::Display() { return TBitmapFormat{}; }

TBitmapFormat TBitmapFormat::Monochrome() {
  TBitmapFormat f;
  f.bitCount = 1;
  f.palette = {0x00000000u, 0x00FFFFFFu};
  f.clrUsed = 2;
  return f;
}

TBitmapFormat TBitmapFormat::Rgb32() {
  TBitmapFormat f;
  f.bitCount = 32;
  return f;
}

TBitmap::TBitmap() : d_(std::make_shared<Data>()) {}

TBitmap::TBitmap(int width, int height, TBitmapFormat format) : d_(std::make_shared<Data>()) {
  if (width < 0 || height < 0) throw std::invalid_argument("negative bitmap size");
  CheckFormat(format);
  d_->width = width;
  d_->height = height;
  d_->format = std::move(format);
  // The stride is set even for a picture without pixels, because the constructor that takes
  // finished rows builds on a height of 0 and then relies on it.
  d_->stride = StrideFor(width, d_->format.bitCount);
  if (width > 0 && height > 0) {
    CheckSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
    d_->pixels = PixelBuffer(d_->stride * static_cast<std::size_t>(height));
  }
}

// Delegating with height 0 checks the width and format and works out the stride without allocating
// rows that would be replaced at once. The real height is stored only after the buffer is found to
// hold exactly stride * height bytes.
TBitmap::TBitmap(int width, int height, TBitmapFormat format, PixelBuffer pixels)
    : TBitmap(width, 0, std::move(format)) {
  if (height < 0) throw std::invalid_argument("negative bitmap size");
  CheckSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  if (pixels.size() != d_->stride * static_cast<std::size_t>(height)) {
    throw std::invalid_argument("pixel rows of the wrong size");
  }
  d_->height = height;
  d_->pixels = std::move(pixels);
}

void TBitmap::CheckSize(std::uint64_t width, std::uint64_t height) {
  // width * height > kMaxBytes32 / 4, without the product overflowing.
  if (height != 0 && width > kMaxBytes32 / 4 / height) ThrowOutOfMemory();
}

namespace {
// A lone number that guards no other data, so relaxed loads and stores are enough. The starting
// value refuses nothing.
std::atomic<std::uint64_t> gReadPixelLimit{UINT64_MAX};
}  // namespace

void TBitmap::CheckReadSize(std::uint64_t width, std::uint64_t height) {
  // Must come before the multiplication below: once it has passed, the product is at most 2^29 and
  // cannot wrap.
  CheckSize(width, height);
  if (width * height > gReadPixelLimit.load(std::memory_order_relaxed)) ThrowOutOfMemory();
}

void TBitmap::SetReadPixelLimit(std::uint64_t pixels) { gReadPixelLimit.store(pixels, std::memory_order_relaxed); }

void TBitmap::CheckFormat(const TBitmapFormat& format) {
  constexpr std::size_t kMaxTableEntries = 256;
  bool valid = false;
  switch (format.bitCount) {
    case 1:
    case 4:
    case 8:
    case 24: valid = !format.bitfields; break;
    case 16:
    case 32: valid = true; break;
    default: break;
  }
  // The table limit is the same for every depth, so a table may be shorter or longer than
  // 2^bitCount. Code that indexes it has to allow for both.
  if (!valid || format.palette.size() > kMaxTableEntries) ThrowInvalidBitmap();
}

std::size_t TBitmap::StrideFor(int width, int bitCount) {
  const auto bits = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bitCount);
  // Rounds up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which takes 4 words or 16
  // bytes, one of them padding.
  return static_cast<std::size_t>((bits + 31) / 32 * 4);
}

// Copying shares the pixel block, so this is cheap until either picture is written.
void TBitmap::Assign(const TBitmap* other) { *this = other != nullptr ? *other : TBitmap(); }

void TBitmap::SetWidth(int width) { SetSize(width, Height()); }
void TBitmap::SetHeight(int height) { SetSize(Width(), height); }

void TBitmap::SetSize(int width, int height) {
  if (width == Width() && height == Height()) return;
  if (width < 0 || height < 0) throw std::invalid_argument("negative bitmap size");
  // An image without pixels takes the display format; one with pixels keeps
  // its own and the pixels both sizes share.
  const bool hadPixels = !Empty();
  TBitmap resized(width, height, hadPixels ? d_->format : TBitmapFormat::Display());
  // An empty result still records its width and height. That lets SetWidth followed by SetHeight
  // on a new picture work: the first call stores the width, the second creates the white pixels.
  if (resized.Empty()) {
    *this = std::move(resized);
    return;
  }
  // New pixels are white: the table entry nearest white for indexed images,
  // every bit set (every channel at its maximum) for direct colour.
  std::uint8_t fill = 0xFF;
  const int bpp = resized.BitCount();
  if (bpp <= 8) {
    const auto table = resized.ColorTable();
    std::size_t best = 0;
    for (std::size_t i = 1; i < table.size(); ++i) {
      // The strict comparison keeps the lowest index among equally near entries. ColorTable pads
      // indexed tables, so entry 0 exists even if the file stored no table.
      if (SquaredDistance(table[i], 0xFFFFFF) < SquaredDistance(table[best], 0xFFFFFF)) best = i;
    }
    const auto index = static_cast<std::uint8_t>(best);
    // Spreads the index over a whole byte so that memset can write it: with 4 bits, index 7
    // becomes 0x77, two pixels of 7.
    fill = bpp == 8 ? index : bpp == 4 ? static_cast<std::uint8_t>(index * 0x11) : (index ? 0xFF : 0x00);
  }
  // Only the pixels: row padding stays zero, as a file would have it.
  const std::size_t pixelBytes = (static_cast<std::size_t>(width) * bpp + 7) / 8;
  for (int y = 0; y < height; ++y) std::memset(resized.d_->pixels.data() + y * resized.Stride(), fill, pixelBytes);
  if (hadPixels) {
    // Rows are matched from the top through ScanLine, so the top-left part is kept in either
    // storage order and new rows appear at the bottom.
    const int rows = std::min(height, Height());
    const int keptWidth = std::min(width, Width());
    const std::size_t fullBytes = static_cast<std::size_t>(keptWidth) * bpp / 8;
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* from = ScanLine(y);
      std::uint8_t* to = resized.ScanLine(y);
      if (bpp >= 8) {
        std::memcpy(to, from, fullBytes);
      } else {
        // Several pixels share a byte here, and the last byte may be only partly kept, so pixels
        // are moved singly. They travel as colours: if the table repeats a colour, the stored
        // index may become the lowest one showing it.
        for (int x = 0; x < keptWidth; ++x) resized.SetPixel(x, y, GetPixel(x, y));
      }
    }
  }
  *this = std::move(resized);
}

TPixelFormat TBitmap::PixelFormat() const {
  switch (BitCount()) {
    case 1: return TPixelFormat::pf1bit;
    case 4: return TPixelFormat::pf4bit;
    case 8: return TPixelFormat::pf8bit;
    case 16: return TPixelFormat::pf16bit;
    case 32: return TPixelFormat::pf32bit;
    default: return TPixelFormat::pf24bit;
  }
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  switch (format) {
    case TPixelFormat::pf1bit: SetMonochrome(true); return;
    case TPixelFormat::pf24bit:
    case TPixelFormat::pf32bit: break;
    // Also thrown for a picture that already has the requested 4, 8 or 16-bit depth, as nothing
    // compares the depths before this point.
    default: throw std::logic_error("unsupported pixel format conversion");
  }
  const int bpp = format == TPixelFormat::pf32bit ? 32 : 24;
  if (BitCount() == bpp && !Format().bitfields) return;
  // Starts from a fresh format: the old table, masks, row order and resolution are not carried
  // over. The early return above leaves them as they were.
  TBitmap converted(Width(), Height(), bpp == 32 ? TBitmapFormat::Rgb32() : TBitmapFormat::Display());
  if (!Empty()) {
    std::vector<std::uint32_t> row(static_cast<std::size_t>(Width()));
    for (int y = 0; y < Height(); ++y) {
      std::uint8_t* to = converted.ScanLine(y);
      if (bpp == 32) {
        // A 32-bit row has no padding and is exactly Width() words long, so it can be decoded in
        // place.
        DecodeRow(y, reinterpret_cast<std::uint32_t*>(to));
      } else {
        DecodeRow(y, row.data());
        for (int x = 0; x < Width(); ++x) {
          // The low three bytes of the little-endian word are B, G, R, which is the stored 24-bit
          // order.
          std::memcpy(to + 3 * static_cast<std::size_t>(x), &row[static_cast<std::size_t>(x)], 3);
        }
      }
    }
  }
  *this = std::move(converted);
}

void TBitmap::SetMonochrome(bool on) {
  if (!on) {
    if (Monochrome()) SetPixelFormat(TPixelFormat::pf24bit);
    return;
  }
  const TBitmapFormat mono = TBitmapFormat::Monochrome();
  const TBitmapFormat& f = Format();
  // One bit per pixel is not enough to stop here: a picture with another table, such as white
  // first, must be redone so that index 1 means white.
  if (f.bitCount == 1 && f.palette == mono.palette && !f.topDown && !f.coreHeader) return;
  TBitmap reduced(Width(), Height(), mono);
  if (!Empty()) {
    std::vector<std::uint32_t> row(static_cast<std::size_t>(Width()));
    for (int y = 0; y < Height(); ++y) {
      DecodeRow(y, row.data());
      std::uint8_t* to = reduced.ScanLine(y);
      for (int x = 0; x < Width(); ++x) {
        if ((row[static_cast<std::size_t>(x)] & 0xFFFFFF) == 0xFFFFFF) {
          // Only white pixels need a write, since the new rows are zero and index 0 is black.
          // Pixel 10 sets 0x80 >> 2 = 0x20 in byte 1.
          to[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        }
      }
    }
  }
  *this = std::move(reduced);
}

const std::uint8_t* TBitmap::ScanLine(int y) const {
  assert(y >= 0 && y < d_->height);
  const int stored = d_->format.topDown ? y : d_->height - 1 - y;
  // The pointer inside d_ is not const even in a const method, so without as_const this would pick
  // the writable data() and end the rows' match with their file. In a bottom-up picture 100 rows
  // high, row 0 is stored as row 99.
  return std::as_const(d_->pixels).data() + static_cast<std::size_t>(stored) * d_->stride;
}

std::uint8_t* TBitmap::ScanLine(int y) {
  assert(y >= 0 && y < d_->height);
  const int stored = d_->format.topDown ? y : d_->height - 1 - y;
  // Do not keep this pointer across a copy of the picture: the copy shares the block, and a write
  // through the old pointer would show in both. Calling again unshares first.
  return MutableBits() + static_cast<std::size_t>(stored) * d_->stride;
}

std::uint8_t* TBitmap::MutableBits() {
  // Has to precede data(): otherwise the block still shared with other copies would lose its file
  // match, and the caller would write into their pixels.
  Detach();
  // The one way to writable rows: taking them marks rows mapped from a file
  // as no longer the file's, so that a save writes them rather than copying
  // the old file's bytes.
  return d_->pixels.data();
}

void TBitmap::SetResolution(std::int32_t xPelsPerMeter, std::int32_t yPelsPerMeter) {
  // Returning early when nothing changes avoids copying shared pixels for no reason.
  if (d_->format.xPelsPerMeter == xPelsPerMeter && d_->format.yPelsPerMeter == yPelsPerMeter) return;
  Detach();
  d_->format.xPelsPerMeter = xPelsPerMeter;
  d_->format.yPelsPerMeter = yPelsPerMeter;
}

void TBitmap::Detach() {
  if (d_.use_count() == 1) return;
  // The copy is finished before d_ is replaced, so a failed allocation leaves this picture still
  // sharing its old block.
  auto copy = std::make_shared<Data>();
  copy->width = d_->width;
  copy->height = d_->height;
  copy->stride = d_->stride;
  copy->format = d_->format;
  if (d_->pixels.size() != 0) {
    copy->pixels = PixelBuffer(d_->pixels.size());
    // Reading the source through as_const keeps its file match for the pictures that go on sharing
    // it.
    std::memcpy(copy->pixels.data(), std::as_const(d_->pixels).data(), d_->pixels.size());
  }
  d_ = std::move(copy);
}

std::vector<std::uint32_t> TBitmap::ColorTable() const {
  std::vector<std::uint32_t> table;
  table.reserve(d_->format.palette.size());
  for (std::uint32_t entry : d_->format.palette) table.push_back(entry & 0xFFFFFF);
  // Only ever lengthens the table, so each index a pixel can hold finds an entry and DecodeRow
  // needs no bounds check.
  if (BitCount() <= 8) table.resize(std::max(table.size(), std::size_t{1} << BitCount()), 0);
  return table;
}

// The caller provides room for Width() words in out.
void TBitmap::DecodeRow(int y, std::uint32_t* out) const {
  const std::uint8_t* row = ScanLine(y);
  const int w = Width();
  const int bpp = BitCount();
  if (bpp <= 8) {
    const auto table = ColorTable();
    const unsigned mask = (1u << bpp) - 1;
    for (int x = 0; x < w; ++x) {
      // With 4 bits, x = 3 starts at bit 12: byte 1, shift 0, the low half. x = 2 is the high half
      // of the same byte, shift 4.
      const SubBytePlace at = PlaceOf(x, bpp);
      out[x] = table[(row[at.byte] >> at.shift) & mask];
    }
    return;
  }
  if (bpp == 24) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = row + 3 * static_cast<std::size_t>(x);
      out[x] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16);
    }
    return;
  }
  if (bpp == 32 && !d_->format.bitfields) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t p;
      std::memcpy(&p, row + 4 * static_cast<std::size_t>(x), 4);
      out[x] = p & 0xFFFFFF;
    }
    return;
  }
  // Worked out once per row, since it does not depend on the pixel.
  const Channels ch = ChannelsOf(d_->format);
  const int bytes = bpp / 8;
  for (int x = 0; x < w; ++x) {
    // Cleared first because a 16-bit pixel fills only the low two bytes.
    std::uint32_t p = 0;
    std::memcpy(&p, row + static_cast<std::size_t>(bytes) * x, static_cast<std::size_t>(bytes));
    out[x] = RowPixelFromChannels(ch, p);
  }
}

TColor TBitmap::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0;
  const std::uint8_t* row = ScanLine(y);
  const int bpp = BitCount();
  std::uint32_t rowPixel = 0;
  if (bpp <= 8) {
    const SubBytePlace at = PlaceOf(x, bpp);
    const unsigned index = (row[at.byte] >> at.shift) & ((1u << bpp) - 1);
    // The stored table is used without building the padded copy, so the bound is checked here; an
    // index past the end is black, as in DecodeRow.
    rowPixel = index < d_->format.palette.size() ? d_->format.palette[index] & 0xFFFFFF : 0;
  } else {
    std::uint32_t p = 0;
    std::memcpy(&p, row + static_cast<std::size_t>(bpp / 8) * x, static_cast<std::size_t>(bpp / 8));
    rowPixel = RowPixelFromChannels(ChannelsOf(d_->format), p);
  }
  return RowPixelToColor(rowPixel);
}

void TBitmap::SetPixel(int x, int y, TColor color) {
  // Tested before ScanLine, so a dropped write neither unshares the pixels nor ends their match
  // with a file.
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return;
  std::uint8_t* row = ScanLine(y);
  const std::uint32_t want = ColorToRowPixel(color & 0xFFFFFF);
  const int bpp = BitCount();
  if (bpp <= 8) {
    const auto& palette = d_->format.palette;
    // Entries beyond what the depth can index are left out, since their index would not fit in the
    // pixel.
    const std::size_t entries = std::min(palette.size(), std::size_t{1} << bpp);
    unsigned best = 0;
    int bestDistance = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < entries; ++i) {
      const int dist = SquaredDistance(palette[i] & 0xFFFFFF, want);
      // Equal distances keep the lower index. With an empty table the loop does not run and index
      // 0 is stored.
      if (dist < bestDistance) {
        bestDistance = dist;
        best = static_cast<unsigned>(i);
      }
    }
    const SubBytePlace at = PlaceOf(x, bpp);
    const unsigned mask = ((1u << bpp) - 1) << at.shift;
    std::uint8_t& byte = row[at.byte];
    // Replaces only this pixel's bits; the others sharing the byte keep theirs.
    byte = static_cast<std::uint8_t>((byte & ~mask) | ((best << at.shift) & mask));
    return;
  }
  if (bpp == 24) {
    std::memcpy(row + 3 * static_cast<std::size_t>(x), &want, 3);
    return;
  }
  std::uint32_t stored = want;
  if (bpp == 16 || d_->format.bitfields) {
    const Channels ch = ChannelsOf(d_->format);
    // In the default 16-bit layout, red 255 becomes 31, shifted to 0x7C00. A 32-bit pixel without
    // masks skips this and is stored as is, with its fourth byte 0.
    stored = ch.r.Encode((want >> 16) & 0xFF) | ch.g.Encode((want >> 8) & 0xFF) | ch.b.Encode(want & 0xFF);
  }
  std::memcpy(row + static_cast<std::size_t>(bpp / 8) * x, &stored, static_cast<std::size_t>(bpp / 8));
}

void TBitmap::Draw(int x, int y, const TBitmap& src) {
  if (src.Empty() || Empty()) return;
  // Clips to the target. Drawing a 10-wide source at x = -3 on a 20-wide picture gives columns 0
  // to 6, and column 0 takes source pixel tx - x = 3.
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(Width(), x + src.Width()), y1 = std::min(Height(), y + src.Height());
  if (x0 >= x1 || y0 >= y1) return;
  std::vector<std::uint32_t> row(static_cast<std::size_t>(src.Width()));
  // These layouts store row pixels byte for byte, so decoded words can be copied straight in.
  // Others go through SetPixel, which finds the nearest storable colour and expects red in the low
  // byte, hence the swap.
  const bool plain = !Format().bitfields && (BitCount() == 24 || BitCount() == 32);
  for (int ty = y0; ty < y1; ++ty) {
    src.DecodeRow(ty - y, row.data());
    if (plain) {
      std::uint8_t* to = ScanLine(ty);
      const int bytes = BitCount() / 8;
      for (int tx = x0; tx < x1; ++tx) {
        std::memcpy(to + static_cast<std::size_t>(bytes) * tx, &row[static_cast<std::size_t>(tx - x)],
                    static_cast<std::size_t>(bytes));
      }
    } else {
      for (int tx = x0; tx < x1; ++tx) SetPixel(tx, ty, RowPixelToColor(row[static_cast<std::size_t>(tx - x)]));
    }
  }
}

// The canvas keeps a pointer to this picture, so it must not outlive it.
TCanvas TBitmap::Canvas() { return TCanvas(*this); }

