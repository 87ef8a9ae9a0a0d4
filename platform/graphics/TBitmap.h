#pragma once
// The bitmap image: a picture with a width, a height and a pixel format, rows
// stored as a BMP file lays them out (each padded to 4 bytes, bottom-up unless
// the picture was read top-down), plus everything a loaded file needs to be
// written back as it was: bit depth, colour table, masks, row order, the
// core-header flag and the resolution fields.
//
// Copies share their pixels until one of them is written (copy-on-write), so a
// copy of a huge picture costs nothing until it changes.
//
// Two pixel forms are used throughout:
//  - colour value (TColor): 0x00BBGGRR, red in the low byte; the drawing
//    surface reads and writes pixels in this form.
//  - row pixel: a 32-bit pixel as stored in rows, bytes B, G, R, X, read as one
//    little-endian word 0xXXRRGGBB.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/PixelBuffer.h"

using TColor = std::uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;

// Colour value <-> row pixel: swap red and blue, fourth byte 0.
constexpr std::uint32_t ColorToRowPixel(TColor c) {
  return ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
}
constexpr TColor RowPixelToColor(std::uint32_t p) {
  return ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu);
}

// Where a pixel of a row with fewer than 8 bits per pixel sits, from the
// place of its first bit (x · bitCount from the row's start; rows of a
// picture follow each other at a whole number of bytes, so a bit address
// from another row works alike, negative ones included): the byte that holds
// it, and the shift of its bits there. The leftmost pixel takes the highest
// bits.
struct SubBytePlace {
  std::ptrdiff_t byte;
  int shift;
};
constexpr SubBytePlace PlaceOfBit(std::ptrdiff_t bit, int bitCount) {
  return {bit >> 3, 8 - bitCount - static_cast<int>(bit & 7)};
}
constexpr SubBytePlace PlaceOf(int x, int bitCount) {
  return PlaceOfBit(static_cast<std::ptrdiff_t>(x) * bitCount, bitCount);
}

enum class TPixelFormat { pf1bit, pf4bit, pf8bit, pf16bit, pf24bit, pf32bit };

// How the pixels are stored and how the file that held them said so.
struct TBitmapFormat {
  int bitCount = 24;  // 1, 4, 8, 16, 24 or 32
  // Bit-field compression: the masks below say where each channel sits. Without
  // it, 16-bit pixels are 5-5-5 and 32-bit pixels are B, G, R, unused.
  bool bitfields = false;
  std::uint32_t redMask = 0, greenMask = 0, blueMask = 0;
  // Colour table as stored in a file with a 40-byte header: bytes B, G, R, X.
  std::vector<std::uint32_t> palette;
  std::uint32_t clrUsed = 0;  // the colour count the header declares
  std::uint32_t clrImportant = 0;
  std::int32_t xPelsPerMeter = 0, yPelsPerMeter = 0;
  bool topDown = false;     // rows stored top row first (negative height in a file)
  bool coreHeader = false;  // read from a file with the 12-byte header

  // The display format: 24 bits per pixel, bottom-up, no table.
  static TBitmapFormat Display();
  // The one-bit form: table entry 0 black, entry 1 white.
  static TBitmapFormat Monochrome();
  // 32 bits per pixel, B, G, R, unused, bottom-up.
  static TBitmapFormat Rgb32();
};

class TCanvas;

class TBitmap {
 public:
  // A new, empty image (0 x 0) in the display format.
  TBitmap();
  // An image of the given size and format; pixels zero-filled. Throws the
  // out-of-memory failure if the size cannot be had (CheckSize), and the
  // invalid-bitmap failure for a format no picture can have (CheckFormat).
  TBitmap(int width, int height, TBitmapFormat format);
  // An image of the given size and format on rows already made: pixels holds
  // Stride() · height bytes in storage order.
  TBitmap(int width, int height, TBitmapFormat format, PixelBuffer pixels);

  // The largest picture: its 32-bit form may take at most 2 GiB, whatever its
  // own format, so that every picture can be turned (which works in 32 bits)
  // and every picture written can be read back.
  static constexpr std::uint64_t kMaxBytes32 = std::uint64_t{1} << 31;
  // Fails as memory the system refuses (EOutOfResources, code 8) when a
  // picture of this size would be over that bound. Checked before anything is
  // allocated, by whoever is about to make or write such a picture.
  static void CheckSize(std::uint64_t width, std::uint64_t height);
  // CheckSize for a picture a file's header declares, which may also be
  // refused, with the same failure, for having more pixels than a limit the
  // program sets for the pictures it reads (none unless set; the command
  // line's --max-pixels).
  static void CheckReadSize(std::uint64_t width, std::uint64_t height);
  static void SetReadPixelLimit(std::uint64_t pixels);
  // Fails with "ビットマップイメージが不正です" (EInvalidGraphic), as the system
  // refuses to create such a picture, unless the format has 1, 4, 8, 16, 24 or
  // 32 bits per pixel, bit fields only with 16 or 32, and at most 256 colour
  // table entries.
  static void CheckFormat(const TBitmapFormat& format);

  TBitmap(const TBitmap&) = default;
  TBitmap& operator=(const TBitmap&) = default;
  TBitmap(TBitmap&&) noexcept = default;
  TBitmap& operator=(TBitmap&&) noexcept = default;

  // Becomes a copy of other (an empty image when other is null).
  void Assign(const TBitmap* other);

  [[nodiscard]] int Width() const { return d_->width; }
  [[nodiscard]] int Height() const { return d_->height; }
  [[nodiscard]] bool Empty() const { return d_->width == 0 || d_->height == 0; }
  // Sets the size; on an empty image the result is a white picture in the
  // display format. Pixels inside both sizes are kept, new ones are white.
  void SetWidth(int width);
  void SetHeight(int height);
  void SetSize(int width, int height);

  [[nodiscard]] const TBitmapFormat& Format() const { return d_->format; }
  // The resolution a file records, in pixels per metre (0: none). Copies the
  // pixels first only where they are shared.
  void SetResolution(std::int32_t xPelsPerMeter, std::int32_t yPelsPerMeter);
  [[nodiscard]] int BitCount() const { return d_->format.bitCount; }
  [[nodiscard]] TPixelFormat PixelFormat() const;
  // Converts to the given depth showing the same colours (tables are expanded
  // when going to 16, 24 or 32 bits). Only the direct-colour targets and
  // pf1bit (same as SetMonochrome(true)) are supported.
  void SetPixelFormat(TPixelFormat format);

  // One bit per pixel.
  [[nodiscard]] bool Monochrome() const { return d_->format.bitCount == 1; }
  // On: exactly white pixels stay white, all others become black, one bit per
  // pixel. Off: a one-bit image becomes a display-format image showing the
  // same picture; other images are left as they are.
  void SetMonochrome(bool on);

  // Bytes in one stored row (padded to 4) and in all rows.
  [[nodiscard]] std::size_t Stride() const { return d_->stride; }
  [[nodiscard]] std::size_t ImageSize() const { return d_->stride * static_cast<std::size_t>(d_->height); }
  static std::size_t StrideFor(int width, int bitCount);

  // Row y, 0 being the top row whatever the storage order; y must be in
  // 0..Height()-1 (asserted in debug builds only: rows are taken in the
  // innermost loops).
  [[nodiscard]] const std::uint8_t* ScanLine(int y) const;
  [[nodiscard]] std::uint8_t* ScanLine(int y);  // unshares first, through MutableBits
  // All rows in storage order (as in a file).
  [[nodiscard]] const std::uint8_t* Bits() const { return std::as_const(d_->pixels).data(); }
  // Unshares first. Every writable access to the rows passes here: rows
  // mapped from a file stop counting as that file's (BitsFile) from then on.
  [[nodiscard]] std::uint8_t* MutableBits();
  // Rows still exactly those of the file they were mapped from (never written
  // since): that file's descriptor, and in offset where the rows start in it.
  // -1 otherwise.
  [[nodiscard]] int BitsFile(std::uint64_t& offset) const { return d_->pixels.MatchingFile(offset); }

  // The colour of each pixel of row y as row pixels (0x00RRGGBB), for every
  // format: tables are looked up (an index past the table is black), bit fields
  // are scaled to 0..255 as (v*255 + max/2) / max.
  void DecodeRow(int y, std::uint32_t* out) const;
  // Colour values of the table as 0x00RRGGBB row pixels, padded with black to
  // 2^bitCount entries for indexed images.
  [[nodiscard]] std::vector<std::uint32_t> ColorTable() const;

  // Single pixels, in the colour-value form. Reads outside give 0; writes
  // outside are dropped; a write stores the nearest colour the format can hold.
  [[nodiscard]] TColor GetPixel(int x, int y) const;
  void SetPixel(int x, int y, TColor color);
  // Copies src onto this image with its top-left corner at (x, y), pixel for
  // pixel; what falls outside is dropped.
  void Draw(int x, int y, const TBitmap& src);

  [[nodiscard]] TCanvas Canvas();

  // BMP files (the BMP format's file side, platform/formats/BmpFile.cpp).
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName) const;

  // True when both images share their pixel storage (a copy not yet written).
  [[nodiscard]] bool SharesPixelsWith(const TBitmap& other) const { return d_ == other.d_; }

 private:
  struct Data {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    TBitmapFormat format = TBitmapFormat::Display();
    PixelBuffer pixels;
  };
  void Detach();
  std::shared_ptr<Data> d_;
};

// The drawing surface of an image: single pixels and drawing other images.
class TCanvas {
 public:
  explicit TCanvas(TBitmap& owner) : owner_(&owner) {}
  [[nodiscard]] TColor GetPixel(int x, int y) const { return owner_->GetPixel(x, y); }
  void SetPixel(int x, int y, TColor color) { owner_->SetPixel(x, y, color); }
  void Draw(int x, int y, const TBitmap& src) { owner_->Draw(x, y, src); }
  [[nodiscard]] TBitmap& Bitmap() const { return *owner_; }

 private:
  TBitmap* owner_;
};
