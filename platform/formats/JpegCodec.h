#pragma once
// JPEG files, read only: a lossy copy would blur a black-and-white result, so
// pictures are never written as JPEG.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/formats/DarkestReader.h"
#include "platform/formats/PictureTags.h"
#include "platform/graphics/RowSink.h"
#include "platform/graphics/TBitmap.h"

// Whether the bytes start as a JPEG file does (a start-of-image marker).
bool IsJpeg(const std::uint8_t* data, std::size_t size);

// Baseline and progressive files: grey becomes 8-bit with a grey ramp, colour
// 24-bit; the density (JFIF) carries over. CMYK and YCCK fail. Failures as
// DecodePng's; a file that ends before its last row fails with the read error.
TBitmap DecodeJpeg(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr);

// The file's picture as grey: each pixel its darkest channel (min of r, g, b;
// a grey file as DecodeJpeg gives it), the density and orientation as
// DecodeJpeg's. For a threshold, which takes a pixel as white only when each
// channel is above it: the same result from a third of the memory. A large
// picture is decoded on up to two threads where `threads` allows (0: every
// processor), with the same pixels and failures.
TBitmap DecodeJpegDarkest(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr,
                          int threads = 1);

// DecodeJpegDarkest in two steps (see DarkestReader.h). Where the picture is
// decoded on two threads, the rows of its bottom third are told all at once,
// at the end.
class JpegDarkestReader final : public DarkestReader {
 public:
  JpegDarkestReader(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr,
                    int threads = 1);
  ~JpegDarkestReader() override;

  [[nodiscard]] const TBitmap& Picture() const override;
  void Read(std::atomic<int>* done) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a JPEG file's header says, read without decoding a pixel.
struct JpegHeader {
  int width = 0, height = 0;
  int components = 0;  // 1 grey, 3 colour, 4 CMYK or YCCK
  // 8-bit samples, Huffman-coded, grey or YCbCr colour: a file every PDF
  // reader decodes as DecodeJpeg does, given only its colour space.
  bool plain = false;
  bool complete = false;  // ends in the end-of-image marker
  std::int32_t xPelsPerMeter = 0, yPelsPerMeter = 0;  // from JFIF, 0 where none
  // A file a document may hold as it is.
  [[nodiscard]] bool Plain() const { return plain && complete; }
};

// The header of the JPEG file in data; nothing where it is no JPEG or its
// header cannot be read. EOutOfResources code 8 past the size bound, as
// DecodeJpeg fails.
std::optional<JpegHeader> ReadJpegHeader(const std::uint8_t* data, std::size_t size);

// For measuring a page, not for showing it: the picture in grey (a colour
// file's chroma is never decoded) at the library's smallest scale n/8 that is
// at least 1/reduction(width, height) of the full size, rounded up (1/2 for
// 2, 3/8 for 3), made by its scaled inverse DCT, so that the full picture is
// never made; a 2 x 2 block becomes about its mean. The density is scaled
// with it. shape gets DecodeJpeg's size and form, tags the orientation.
// Failures as DecodeJpeg's.
TBitmap DecodeJpegGrey(const std::uint8_t* data, std::size_t size, const std::function<int(int, int)>& reduction,
                       formats::PictureShape& shape, formats::PictureTags* tags = nullptr);
// DecodeJpegGrey's rows handed to sink as the library makes them, instead of
// kept: a page measured on the way needs none of a picture's memory.
void DecodeJpegGreyRows(const std::uint8_t* data, std::size_t size, const std::function<int(int, int)>& reduction,
                        formats::PictureShape& shape, formats::PictureTags* tags, RowSink& sink);
