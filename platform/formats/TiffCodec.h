#pragma once
// TIFF files: the first page read into a TBitmap (strips or tiles; bilevel,
// grey, palette and RGB at 8 and 16 bits; uncompressed, PackBits, LZW,
// Deflate, CCITT G3/G4 and JPEG), and a TBitmap written as TIFF.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/formats/PictureTags.h"
#include "platform/graphics/TBitmap.h"

// Whether the bytes start as a TIFF (or BigTIFF) file does.
bool IsTiff(const std::uint8_t* data, std::size_t size);

// Bilevel pages (min-is-white or min-is-black) become 1-bit (0 black,
// 1 white); grey pages (2 to 16 bits, 32, signed 8/16/32, grey + alpha) 8-bit
// with a grey ramp; palette pages 8-bit with their table; RGB, CIELab and
// the rest the library can turn into RGB 24-bit, an alpha channel put over
// white. The pixels as stored, whatever the Orientation tag says; the tag
// goes to tags when asked. CMYK, floating-point samples and other layouts
// fail as damaged, with a second line naming the layout. X/YResolution carry
// over. Failures as DecodePng's. Strips and tiles are decoded on up to
// `threads` threads (0: every processor), fewer for a small page; a failure
// is the one reading them in order meets first.
TBitmap DecodeTiff(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr,
                   int threads = 0);

// The TIFF file of a picture: a black-and-white 1-bit picture with CCITT
// Group 4, min-is-white; a grey ramp as 8-bit grey, other tables as a palette,
// everything else as 8-bit RGB, with Deflate and the horizontal predictor.
// Resolution tags from the picture. Nothing for an empty picture.
std::vector<std::uint8_t> EncodeTiff(const TBitmap& bitmap);

// The pages of a TIFF file (every directory of its main chain, in order),
// each decoded on its own as DecodeTiff decodes the first: one page in memory
// at a time. From bytes in memory or from a regular file read as pages need
// it; the bytes or the descriptor must outlive it. Failures as DecodeTiff's.
class TiffPages {
 public:
  TiffPages(const std::uint8_t* data, std::size_t size);
  TiffPages(int fd, std::uint64_t size);
  ~TiffPages();
  TiffPages(const TiffPages&) = delete;
  TiffPages& operator=(const TiffPages&) = delete;

  [[nodiscard]] std::size_t Count() const { return count_; }
  // Width and height of page index (from 0), from its directory alone.
  struct Size {
    std::uint32_t width = 0, height = 0;
  };
  Size PageSize(std::size_t index);
  TBitmap Decode(std::size_t index, formats::PictureTags* tags = nullptr, int threads = 0);

 private:
  struct State;
  void Open();
  void Select(std::size_t index);
  std::unique_ptr<State> state_;
  std::size_t count_ = 0;
};

// A black-and-white picture's CCITT Group 4 data, exactly as EncodeTiff codes
// it (one strip, each row from its first byte): blackIs1 tells whether the
// coded runs called black are the picture's white pixels.
struct Group4Page {
  std::vector<std::uint8_t> data;
  bool blackIs1 = false;
};
Group4Page EncodeGroup4(const TBitmap& bitmap);

class DocumentOutput;
class DocumentWriter;
// A TIFF of many pages, each coded as EncodeTiff codes a single one (Group 4
// for black and white, its own resolution), written to the output page by page.
std::unique_ptr<DocumentWriter> CreateTiffDocument(std::unique_ptr<DocumentOutput> output);
