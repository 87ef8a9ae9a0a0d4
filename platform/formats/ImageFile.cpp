/*
 * Chooses the codec for a picture by its first bytes when reading, and by an option or the file
 * name when writing. Regular files are mapped or read by size, except BMP, which LoadImage sends
 * to a reader of its own; pipes and devices are read as streams and decoded from memory.
 * ImagePages gives TIFF files and one-page formats the same interface: its state holds a name to
 * open again, bytes, or a TiffPages, and PageSize may leave a decoded picture there for the next
 * Page to hand out. PDF is an output format only.
 */
#include "platform/formats/ImageFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <utility>

#include "platform/formats/DocumentOutput.h"
#include "platform/formats/JpegCodec.h"
#include "platform/formats/PdfWriter.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/TiffCodec.h"
#include "platform/formats/BmpFile.h"
#include "platform/graphics/PixelBuffer.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/FileReplacement.h"

namespace {

// Enough first bytes to tell every format apart.
constexpr std::size_t kSignatureBytes = 8;
// A stream is read up to the largest file a picture can need.
static_assert(kMaxInputBytes == TBitmap::kMaxBytes32 + (std::size_t{1} << 20));

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Files from this size up are mapped rather than read: the file cache's pages
// come in sixteen to a fault, while every fresh 4 KiB page a read fills
// faults on its own (a 200 KB JPEG's skew: 47 faults and 0.2 ms less).
constexpr std::uint64_t kMapFileThreshold = std::uint64_t{16} << 10;

}  // namespace

FileBytes ReadFileBytes(int fd, std::uint64_t size) {
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  if (size >= kMapFileThreshold) {
    PixelBuffer mapped = PixelBuffer::MapFile(fd, 0, static_cast<std::size_t>(size));
    if (mapped.size() != 0) return {std::move(mapped), static_cast<std::size_t>(size)};
  }
  FileBytes data{PixelBuffer(static_cast<std::size_t>(size)), 0};
  // The count read, not the size asked for, becomes data.size: a file that got shorter since its
  // size was taken ends early.
  data.size = ReadFileAt(fd, 0, data.buffer.data(), static_cast<std::size_t>(size));
  return data;
}

// Bmp is the answer for anything not recognised, so it does not prove a BMP file; Pdf is never
// returned.
ImageFormat DetectFormat(const std::uint8_t* data, std::size_t size) {
  if (IsPng(data, size)) return ImageFormat::Png;
  if (IsTiff(data, size)) return ImageFormat::Tiff;
  if (IsJpeg(data, size)) return ImageFormat::Jpeg;
  return ImageFormat::Bmp;
}

std::vector<std::uint8_t> ReadImageStream(int fd, PastTheLimit past) {
  const StartCheck picture{kSignatureBytes, [](const std::uint8_t* data, std::size_t size) {
                             // Since Bmp also stands for unknown bytes, the 'BM' mark is checked
                             // too, to turn down other data by its first bytes.
                             if (DetectFormat(data, size) == ImageFormat::Bmp && (data[0] != 'B' || data[1] != 'M')) {
                               ThrowInvalidBitmap();
                             }
                           }};
  return ReadToEnd(fd, kMaxInputBytes, past, picture);
}

TBitmap LoadImage(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags) {
  switch (DetectFormat(data, size)) {
    case ImageFormat::Png: return DecodePng(data, size, tags);
    case ImageFormat::Tiff: return DecodeTiff(data, size, tags);
    case ImageFormat::Jpeg: return DecodeJpeg(data, size, tags);
    case ImageFormat::Bmp:
    case ImageFormat::Pdf: break;
  }
  // BMP data leaves tags as they were, since DecodeBmp is not given them.
  return DecodeBmp(data, size);
}

TBitmap LoadForMeasuring(const std::uint8_t* data, std::size_t size, const std::function<int(int, int)>& reduction,
                         PictureShape& shape, formats::PictureTags* tags) {
  // Only the JPEG decoder is given reduction, and shape is passed to it to fill; other formats are
  // decoded whole and described by the picture they gave.
  if (DetectFormat(data, size) == ImageFormat::Jpeg) return DecodeJpegGrey(data, size, reduction, shape, tags);
  TBitmap picture = LoadImage(data, size, tags);
  shape = {picture.Width(), picture.Height(), picture.Format()};
  return picture;
}

bool DecodeRowsForMeasuring(const std::uint8_t* data, std::size_t size, const std::function<int(int, int)>& reduction,
                            PictureShape& shape, formats::PictureTags* tags, RowSink& sink) {
  // On false nothing has been touched: shape, tags and sink are as the caller left them, so the
  // picture can still be loaded another way.
  if (DetectFormat(data, size) != ImageFormat::Jpeg) return false;
  DecodeJpegGreyRows(data, size, reduction, shape, tags, sink);
  return true;
}

TBitmap LoadImage(const std::string& fileName, formats::PictureTags* tags) {
  struct stat st {};
  const FileDescriptor fd = OpenForReading(fileName, st);
  if (S_ISREG(st.st_mode)) {
    std::uint8_t head[kSignatureBytes] = {};
    const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
    if (got < 0 || DetectFormat(head, static_cast<std::size_t>(got)) == ImageFormat::Bmp) {
      return ReadBmpFile(fd.get(), st);  // BMP files are read by offset, never held whole
    }
    const FileBytes data = ReadFileBytes(fd.get(), static_cast<std::uint64_t>(st.st_size));
    return LoadImage(data.buffer.data(), data.size, tags);
  }
  WaitForData(fd.get());
  const std::vector<std::uint8_t> data = ReadImageStream(fd.get(), PastTheLimit::Cut);
  return LoadImage(data.data(), data.size(), tags);
}

std::vector<std::uint8_t> EncodeImage(const TBitmap& bitmap, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return EncodePng(bitmap);
    case ImageFormat::Tiff: return EncodeTiff(bitmap);
    case ImageFormat::Pdf: {
      // Filled by the Commit inside Finish, so it must not be returned before that; it is declared
      // before pdf because the output keeps a reference to it.
      std::vector<std::uint8_t> bytes;
      const std::unique_ptr<DocumentWriter> pdf = CreatePdfDocument(DocumentOutput::ToMemory(bytes));
      pdf->AddPage(bitmap);
      pdf->Finish();
      return bytes;
    }
    case ImageFormat::Bmp:
    case ImageFormat::Jpeg: break;
  }
  // Jpeg cannot be written and comes out as BMP, here and in SaveImage.
  return EncodeBmp(bitmap);
}

void SaveImage(const TBitmap& bitmap, const std::string& fileName, ImageFormat format) {
  if (format == ImageFormat::Bmp || format == ImageFormat::Jpeg) {
    WriteBmpFile(bitmap, fileName);  // rows straight from the picture, no copy
    return;
  }
  if (format == ImageFormat::Pdf) {
    const std::unique_ptr<DocumentWriter> pdf = CreateDocument(fileName, format);
    pdf->AddPage(bitmap);
    pdf->Finish();
    return;
  }
  const std::vector<std::uint8_t> bytes = EncodeImage(bitmap, format);
  SaveFile(fileName, {bytes});
}

void WriteImage(const TBitmap& bitmap, int fd, ImageFormat format) {
  // The picture is encoded in full first, so a failure to encode leaves fd without a partial file.
  const std::vector<std::uint8_t> bytes = EncodeImage(bitmap, format);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ThrowWriteError();
    done += static_cast<std::size_t>(put);
  }
}

// Takes names and extensions without the dot, in any letter case; "jpg" gives nothing because JPEG
// is not written.
std::optional<ImageFormat> FormatFromName(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "bmp") return ImageFormat::Bmp;
  if (n == "png") return ImageFormat::Png;
  if (n == "tif" || n == "tiff") return ImageFormat::Tiff;
  if (n == "pdf") return ImageFormat::Pdf;
  return std::nullopt;
}

ImageFormat FormatForOutput(const std::string& path, std::string_view formatOption) {
  // A given option wins over the file name, whose ending is then not looked at.
  if (!formatOption.empty()) {
    const std::optional<ImageFormat> chosen = FormatFromName(formatOption);
    if (!chosen) throw EUnknownFormat("--format takes bmp, png, tiff or pdf (JPEG is read, not written)");
    return *chosen;
  }
  // A name without an extension (a device, a pipe, a bare name) is written as BMP.
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // A dot counts only after the first character of the last path part: "a.b/out" has its dot
  // before the slash and "dir/.png" right after it, so both become BMP, while "out." has an empty
  // ending and is refused.
  if (dot == std::string::npos || dot <= nameStart) return ImageFormat::Bmp;
  const std::optional<ImageFormat> byName = FormatFromName(std::string_view(path).substr(dot + 1));
  if (!byName) {
    throw EUnknownFormat("cannot tell the format of " + path +
                         ": OUTPUT must end in .bmp, .png, .tif, .tiff or .pdf, or give --format bmp|png|tiff|pdf"
                         " (JPEG is read, not written)");
  }
  return *byName;
}

// ---------------------------------------------------------------------------
// Pages

struct ImagePages::State {
  std::string fileName;            // a file read whole for its one page
  std::vector<std::uint8_t> bytes;  // or its bytes, held
  FileDescriptor fd;                // or a TIFF read where its pages lie
  std::unique_ptr<TiffPages> tiff;
  std::optional<TBitmap> decoded;   // the one page, once decoded
  formats::PictureTags decodedTags;  // and what its file said of it
};

ImagePages::ImagePages(const std::string& fileName) : state_(std::make_unique<State>()) {
  struct stat st {};
  FileDescriptor fd = OpenForReading(fileName, st);
  if (!S_ISREG(st.st_mode)) {
    WaitForData(fd.get());
    state_->bytes = ReadImageStream(fd.get(), PastTheLimit::Cut);
    format_ = DetectFormat(state_->bytes.data(), state_->bytes.size());
    if (format_ == ImageFormat::Tiff) state_->tiff = std::make_unique<TiffPages>(state_->bytes.data(), state_->bytes.size());
    return;
  }
  std::uint8_t head[kSignatureBytes] = {};
  const std::size_t got = ReadFileAt(fd.get(), 0, head, sizeof head);
  // format_ is settled from these bytes once; for formats other than TIFF the name is kept and the
  // file is opened again for each decoding.
  format_ = DetectFormat(head, got);
  if (format_ == ImageFormat::Tiff) {
    // The copy gives the state a descriptor of its own, which does not depend on the local fd;
    // TiffPages reads the pages through it later.
    state_->fd.Reset(::dup(fd.get()));
    if (state_->fd.get() < 0) ThrowOpenError(fileName);
    state_->tiff = std::make_unique<TiffPages>(state_->fd.get(), static_cast<std::uint64_t>(st.st_size));
  } else {
    state_->fileName = fileName;
  }
}

ImagePages::ImagePages(std::vector<std::uint8_t> bytes) : state_(std::make_unique<State>()) {
  state_->bytes = std::move(bytes);
  format_ = DetectFormat(state_->bytes.data(), state_->bytes.size());
  // The bytes must be in the state first: TiffPages is given their address there, not that of the
  // parameter.
  if (format_ == ImageFormat::Tiff) state_->tiff = std::make_unique<TiffPages>(state_->bytes.data(), state_->bytes.size());
}

ImagePages::~ImagePages() = default;

std::size_t ImagePages::Count() const { return state_->tiff ? state_->tiff->Count() : 1; }

ImagePages::Size ImagePages::PageSize(std::size_t index) {
  if (state_->tiff) {
    const TiffPages::Size size = state_->tiff->PageSize(index);
    return {static_cast<int>(size.width), static_cast<int>(size.height)};
  }
  // Formats other than TIFF tell their size only by being decoded, so the picture and its tags are
  // kept; PageSize followed by Page then decodes once, not twice.
  if (!state_->decoded) state_->decoded = Page(index, &state_->decodedTags);
  return {state_->decoded->Width(), state_->decoded->Height()};
}

TBitmap ImagePages::Page(std::size_t index, formats::PictureTags* tags, int threads) {
  if (state_->tiff) return state_->tiff->Decode(index, tags, threads);
  if (index != 0) ThrowInvalidBitmap();
  if (state_->decoded) {
    if (tags != nullptr) *tags = state_->decodedTags;
    // Moved out, not copied, and the state is left empty: a second Page call decodes the file
    // again.
    return *std::exchange(state_->decoded, std::nullopt);
  }
  // An empty name marks a picture held in bytes; ThresholdPage, StreamThresholdPage and WholeFile
  // use the same sign.
  if (!state_->fileName.empty()) return LoadImage(state_->fileName, tags);
  return LoadImage(state_->bytes.data(), state_->bytes.size(), tags);
}

TBitmap ImagePages::ThresholdPage(std::size_t index, formats::PictureTags* tags, int threads) {
  // Only JPEG and PNG have a decoder for the darkest channel. A picture already decoded by
  // PageSize is handed out by Page instead, which spares a second decoding.
  if ((format_ != ImageFormat::Jpeg && format_ != ImageFormat::Png) || index != 0 || state_->decoded) {
    return Page(index, tags, threads);
  }
  const ImageFormat format = format_;
  auto decode = [format, tags, threads](const std::uint8_t* data, std::size_t size) {
    return format == ImageFormat::Jpeg ? DecodeJpegDarkest(data, size, tags, threads)
                                       : DecodePngDarkest(data, size, tags);
  };
  if (state_->fileName.empty()) return decode(state_->bytes.data(), state_->bytes.size());
  struct stat st {};
  const FileDescriptor fd = OpenForReading(state_->fileName, st);
  // The name may now lead to something other than the regular file seen by the constructor; Page
  // then reads it as a stream.
  if (!S_ISREG(st.st_mode)) return Page(index, tags, threads);
  const FileBytes data = ReadFileBytes(fd.get(), static_cast<std::uint64_t>(st.st_size));
  return decode(data.buffer.data(), data.size);
}

namespace {
// The page streamed from the file's bytes (kept in file where they are read
// here); null where its format is not streamed.
std::unique_ptr<ImagePages::StreamedPage> Streamed(ImageFormat format, FileBytes file, const std::uint8_t* data,
                                                   std::size_t size, formats::PictureTags* tags) {
  std::unique_ptr<DarkestReader> reader;
  if (format == ImageFormat::Jpeg) {
    reader = std::make_unique<JpegDarkestReader>(data, size, tags);
  } else {
    reader = PngDarkestReader::Open(data, size, tags);
  }
  if (!reader) return nullptr;
  // The buffer moves in beside the reader, whose pointer leads into it, so that the bytes last as
  // long as the reading.
  return std::make_unique<ImagePages::StreamedPage>(std::move(file), std::move(reader));
}
}  // namespace

std::unique_ptr<ImagePages::StreamedPage> ImagePages::StreamThresholdPage(std::size_t index,
                                                                          formats::PictureTags* tags) {
  // For index 0, null is no failure: the format has no such reader, or the picture is already
  // decoded, and ThresholdPage still gives the page.
  if ((format_ != ImageFormat::Jpeg && format_ != ImageFormat::Png) || index != 0 || state_->decoded) return nullptr;
  // The reader points into the state's own bytes here, so this object must outlive the streamed
  // page.
  if (state_->fileName.empty()) return Streamed(format_, FileBytes{}, state_->bytes.data(), state_->bytes.size(), tags);
  struct stat st {};
  const FileDescriptor fd = OpenForReading(state_->fileName, st);
  if (!S_ISREG(st.st_mode)) return nullptr;
  FileBytes data = ReadFileBytes(fd.get(), static_cast<std::uint64_t>(st.st_size));
  // Taken before data is moved: arguments are evaluated in no fixed order, so reading data in the
  // call itself could come after the move.
  const std::uint8_t* bytes = data.buffer.data();
  const std::size_t size = data.size;
  return Streamed(format_, std::move(data), bytes, size, tags);
}

std::optional<std::vector<std::uint8_t>> ImagePages::WholeFile() {
  if (state_->tiff) return std::nullopt;
  if (state_->fileName.empty()) return state_->bytes;
  struct stat st {};
  const FileDescriptor fd = OpenForReading(state_->fileName, st);
  if (!S_ISREG(st.st_mode)) {
    WaitForData(fd.get());
    return ReadToEnd(fd.get(), kMaxInputBytes, PastTheLimit::Cut);
  }
  // A regular file in one read of its size, never grown and copied.
  std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxInputBytes));
  bytes.resize(ReadFileAt(fd.get(), 0, bytes.data(), bytes.size()));
  return bytes;
}

bool HoldsPages(ImageFormat format) { return format == ImageFormat::Tiff || format == ImageFormat::Pdf; }

namespace {

void CheckHoldsPages(ImageFormat format) {
  if (!HoldsPages(format)) throw EUnknownFormat("only TIFF and PDF files hold several pages");
}

std::unique_ptr<DocumentWriter> DocumentOf(std::unique_ptr<DocumentOutput> output, ImageFormat format) {
  if (format == ImageFormat::Pdf) return CreatePdfDocument(std::move(output));
  // CheckHoldsPages has let through TIFF and PDF alone, so what is not PDF is TIFF.
  return CreateTiffDocument(std::move(output));
}

}  // namespace

std::unique_ptr<DocumentWriter> CreateDocument(const std::string& fileName, ImageFormat format) {
  // Checked before ToFile, so a refused format never starts a replacement of the file.
  CheckHoldsPages(format);
  return DocumentOf(DocumentOutput::ToFile(fileName), format);
}

std::unique_ptr<DocumentWriter> CreateDocument(int fd, ImageFormat format) {
  CheckHoldsPages(format);
  // The descriptor output takes bytes in order only and sends them at once; giving up the document
  // does not take them back.
  return DocumentOf(DocumentOutput::ToDescriptor(fd), format);
}
