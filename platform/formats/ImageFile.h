#pragma once
// Picture files of every format bmpfx-cli reads and writes: the one place
// that knows which format a file is and which codec handles it.
//
// Read by content: BMP, PNG, TIFF, JPEG (see each codec's header for how its
// pixels become a TBitmap), every page of a TIFF (ImagePages). Written by name
// or choice: BMP, PNG, TIFF, PDF, a TIFF or PDF of many pages page by page
// (CreateDocument); never JPEG, whose loss would blur a black-and-white result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/formats/DarkestReader.h"
#include "platform/formats/DocumentWriter.h"
#include "platform/formats/PictureTags.h"
#include "platform/graphics/PixelBuffer.h"
#include "platform/graphics/RowSink.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/FileIO.h"

enum class ImageFormat { Bmp, Png, Tiff, Jpeg, Pdf };

// The picture in the named file, whatever its format (told by its first
// bytes; anything not PNG, TIFF or JPEG is read as BMP, exactly as
// ReadBmpFile reads it). Failures: EFOpenError ("ファイル %s は開けません"),
// EReadError (the file ends early), EInvalidGraphic (damaged or not a picture),
// EOutOfResources code 8 (over the size bound, told from the header).
// The pixels come as stored; what the file says of them beside (its
// orientation) goes to tags when asked.
TBitmap LoadImage(const std::string& fileName, formats::PictureTags* tags = nullptr);
// The same for a file's bytes held in memory.
TBitmap LoadImage(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr);
using formats::PictureShape;

// For measuring a page, not for showing it: LoadImage's picture, or, where
// the format can decode a smaller copy for less, one reduced up to
// reduction(width, height) times each way (a JPEG: at a reduced scale and in
// grey, see DecodeJpegGrey). shape gets the size and form LoadImage's picture
// has. Failures as LoadImage's.
TBitmap LoadForMeasuring(const std::uint8_t* data, std::size_t size, const std::function<int(int, int)>& reduction,
                         PictureShape& shape, formats::PictureTags* tags = nullptr);
// LoadForMeasuring's rows of grey handed to sink one at a time instead, where
// the format decodes them so (a JPEG: DecodeJpegGreyRows), shape and tags
// told the same; false, with nothing read, for the other formats.
bool DecodeRowsForMeasuring(const std::uint8_t* data, std::size_t size, const std::function<int(int, int)>& reduction,
                            PictureShape& shape, formats::PictureTags* tags, RowSink& sink);
// All bytes of an open regular file of the given size from its start, up to
// the input bound. A large file is mapped: its pages stay those of the file
// cache, where a copy would first have the system clear as much fresh memory
// (a 42 MB PNG: some 75 ms on these machines). Otherwise, or where no mapping
// can be had, it is read at once into a pixel block (on huge pages when
// large: a file of megabytes would otherwise pay a page fault per 4 KiB, and
// a vector would clear it first).
struct FileBytes {
  PixelBuffer buffer;
  std::size_t size = 0;
};
FileBytes ReadFileBytes(int fd, std::uint64_t size);

// All bytes of a pipe or device, up to the input bound (past it, as `past`
// says). A stream whose first bytes are no picture (an endless device, say)
// fails as an invalid bitmap as soon as they are there.
std::vector<std::uint8_t> ReadImageStream(int fd, PastTheLimit past);

// The format the bytes are in, by their first bytes (BMP for anything else).
ImageFormat DetectFormat(const std::uint8_t* data, std::size_t size);

// The bytes of the picture as a file of the given format (BMP, PNG, TIFF or
// PDF).
std::vector<std::uint8_t> EncodeImage(const TBitmap& bitmap, ImageFormat format);

// Saves the picture as a file of the given format (BMP, PNG, TIFF or PDF) with
// every guarantee of WriteBmpFile: on failure the old file is kept byte for
// byte and nothing else is left (see FileReplacement). Failures: EFCreateError,
// EWriteError, EOutOfResources.
void SaveImage(const TBitmap& bitmap, const std::string& fileName, ImageFormat format);

// Writes the picture as a file of the given format (BMP, PNG, TIFF or PDF) to an
// open descriptor (standard output, say), from its current position.
// EWriteError when the system refuses it.
void WriteImage(const TBitmap& bitmap, int fd, ImageFormat format);

// The written format a name stands for: "bmp", "png", "tif", "tiff" or "pdf",
// in any case; nothing for any other (JPEG included).
std::optional<ImageFormat> FormatFromName(std::string_view name);

// A choice of output format the user cannot have.
class EUnknownFormat : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The format to write OUTPUT in: formatOption (the --format value) when given,
// else OUTPUT's extension. EUnknownFormat with a text naming the known
// extensions when neither gives a written format.
ImageFormat FormatForOutput(const std::string& path, std::string_view formatOption);

// The pages of a picture file, read one at a time: every page of a TIFF, the
// one picture of any other format. Only the page asked for is decoded, and
// a TIFF read from a regular file is read where its pages lie, so that memory
// stays that of the largest page. Failures as LoadImage's, when opened (for
// the file and the TIFF's list of pages) or when a page is asked for.
class ImagePages {
 public:
  // The named file; "-" is not standard input here (give its bytes).
  explicit ImagePages(const std::string& fileName);
  explicit ImagePages(std::vector<std::uint8_t> bytes);
  ~ImagePages();
  ImagePages(const ImagePages&) = delete;
  ImagePages& operator=(const ImagePages&) = delete;

  [[nodiscard]] ImageFormat Format() const { return format_; }
  [[nodiscard]] std::size_t Count() const;
  struct Size {
    int width = 0, height = 0;
  };
  // Page index's size (from 0): from the directory for a TIFF, else the
  // picture is decoded (and kept for Page).
  Size PageSize(std::size_t index);
  // Page index decoded (from 0); a TIFF's strips on up to `threads`
  // threads (0: every processor).
  TBitmap Page(std::size_t index, formats::PictureTags* tags = nullptr, int threads = 0);
  // Page index as a threshold needs it: for a JPEG or an RGB PNG, grey with
  // each pixel its darkest channel (DecodeJpegDarkest, DecodePngDarkest),
  // never held in colour; any other picture as Page gives it.
  TBitmap ThresholdPage(std::size_t index, formats::PictureTags* tags = nullptr, int threads = 0);
  // ThresholdPage of a JPEG page or an 8-bit RGB PNG, read while its rows
  // are taken: the picture is made from the header now (failing as
  // ThresholdPage fails), its rows by Read on another thread (see
  // DarkestReader.h). Null for other pages.
  class StreamedPage {
   public:
    // The file's bytes (where they were read for it) are kept while the
    // reader takes them.
    StreamedPage(FileBytes file, std::unique_ptr<DarkestReader> reader)
        : file_(std::move(file)), reader_(std::move(reader)) {}
    [[nodiscard]] const TBitmap& Picture() const { return reader_->Picture(); }
    void Read(std::atomic<int>& done) { reader_->Read(&done); }

   private:
    FileBytes file_;
    std::unique_ptr<DarkestReader> reader_;
  };
  std::unique_ptr<StreamedPage> StreamThresholdPage(std::size_t index, formats::PictureTags* tags = nullptr);
  // The whole file of a one-page format (its bytes, read now where they are
  // not held), for a writer that may take them as they are; nothing for a
  // TIFF. Failures as LoadImage's.
  std::optional<std::vector<std::uint8_t>> WholeFile();

 private:
  struct State;
  std::unique_ptr<State> state_;
  ImageFormat format_ = ImageFormat::Bmp;
};

// Whether the format holds several pages (TIFF, PDF).
bool HoldsPages(ImageFormat format);

// A document of the given format (TIFF or PDF) written page by page to the
// named file, saved as SaveImage saves (the name taken only once Finish
// completes, the old file kept on failure), or to an open descriptor.
std::unique_ptr<DocumentWriter> CreateDocument(const std::string& fileName, ImageFormat format);
std::unique_ptr<DocumentWriter> CreateDocument(int fd, ImageFormat format);
