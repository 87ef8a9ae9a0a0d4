#pragma once
// PNG files: every colour type and depth read into a TBitmap (the rules are in
// PixelRules.h), and a TBitmap written as the smallest PNG that holds it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/formats/DarkestReader.h"
#include "platform/formats/PictureTags.h"
#include "platform/graphics/TBitmap.h"

// Whether the bytes start with the PNG signature.
bool IsPng(const std::uint8_t* data, std::size_t size);

// Bilevel grey becomes 1-bit (0 black, 1 white); other grey 8-bit with a grey
// ramp; palette pictures 8-bit with their table; RGB 24-bit. Anything with
// transparency (an alpha channel or a tRNS chunk) is put over white and
// becomes 24-bit. 16-bit channels are narrowed by Narrow16. pHYs in metres
// gives the resolution. An animated file gives its default picture.
// Failures: EOutOfResources (code 8) for a picture over the size bound, told
// from the header before any pixel is decoded; EReadError for a file that ends
// early; EInvalidGraphic for anything else that is wrong.
TBitmap DecodePng(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr);

// How many times a file's image data has been left to the library's own row
// loop (an interlaced file, or one out of the ordinary: see PngCodec.cpp),
// in this process. Most files are read without it, much faster; the tests
// ask it of files that must be.
std::uint64_t PngImagesReadByLibrary();

// The picture as a threshold sees it: an 8-bit RGB file as grey, each pixel
// its darkest channel, never held in colour; any other file as DecodePng
// gives it. The same size, resolution, tags and failures as DecodePng.
TBitmap DecodePngDarkest(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr);

// DecodePngDarkest of an 8-bit RGB file (opaque, not interlaced) in two
// steps (see DarkestReader.h).
class PngDarkestReader final : public DarkestReader {
 public:
  // Null for any other file.
  static std::unique_ptr<PngDarkestReader> Open(const std::uint8_t* data, std::size_t size,
                                                formats::PictureTags* tags = nullptr);
  ~PngDarkestReader() override;

  [[nodiscard]] const TBitmap& Picture() const override;
  void Read(std::atomic<int>* done) override;

 private:
  struct State;
  explicit PngDarkestReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The PNG file of a picture: a black-and-white 1-bit picture as 1-bit grey,
// a grey ramp as 8-bit grey, other tables as an indexed PNG, everything else
// as 8-bit RGB; the resolution in pHYs. Nothing for an empty picture.
std::vector<std::uint8_t> EncodePng(const TBitmap& bitmap);
