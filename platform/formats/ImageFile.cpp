#include "platform/formats/ImageFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "platform/formats/JpegCodec.h"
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
constexpr std::size_t kMaxStream = TBitmap::kMaxBytes32 + (std::size_t{1} << 20);
constexpr std::size_t kReadChunk = 64 * 1024;

// All bytes of a regular file from its start, read with pread into a pixel
// block (on huge pages when large: a file of tens of megabytes would
// otherwise pay a page fault per 4 KiB, and a vector would clear it first).
struct FileBytes {
  PixelBuffer buffer;
  std::size_t size = 0;
};
FileBytes ReadWhole(int fd, std::uint64_t size) {
  if (size > kMaxStream) size = kMaxStream;
  FileBytes data{PixelBuffer(static_cast<std::size_t>(size)), 0};
  data.size = ReadFileAt(fd, 0, data.buffer.data(), static_cast<std::size_t>(size));
  return data;
}

// All bytes of a pipe or device. Something that starts as no picture (an
// endless device, say) is not read on.
std::vector<std::uint8_t> ReadStream(int fd) {
  std::vector<std::uint8_t> data;
  std::size_t used = 0;
  bool checked = false;
  while (used < kMaxStream) {
    if (data.size() - used < kReadChunk) {
      data.resize(std::min(kMaxStream, std::max(data.size() * 2, kReadChunk)));
    }
    const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowReadError();
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (!checked && used >= kSignatureBytes) {
      checked = true;
      if (DetectFormat(data.data(), used) == ImageFormat::Bmp && (data[0] != 'B' || data[1] != 'M')) {
        ThrowInvalidBitmap();
      }
    }
  }
  data.resize(used);
  return data;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

ImageFormat DetectFormat(const std::uint8_t* data, std::size_t size) {
  if (IsPng(data, size)) return ImageFormat::Png;
  if (IsTiff(data, size)) return ImageFormat::Tiff;
  if (IsJpeg(data, size)) return ImageFormat::Jpeg;
  return ImageFormat::Bmp;
}

TBitmap LoadImage(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags) {
  switch (DetectFormat(data, size)) {
    case ImageFormat::Png: return DecodePng(data, size, tags);
    case ImageFormat::Tiff: return DecodeTiff(data, size, tags);
    case ImageFormat::Jpeg: return DecodeJpeg(data, size, tags);
    case ImageFormat::Bmp: break;
  }
  return DecodeBmp(data, size);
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
    const FileBytes data = ReadWhole(fd.get(), static_cast<std::uint64_t>(st.st_size));
    return LoadImage(data.buffer.data(), data.size, tags);
  }
  WaitForData(fd.get());
  const std::vector<std::uint8_t> data = ReadStream(fd.get());
  return LoadImage(data.data(), data.size(), tags);
}

std::vector<std::uint8_t> EncodeImage(const TBitmap& bitmap, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return EncodePng(bitmap);
    case ImageFormat::Tiff: return EncodeTiff(bitmap);
    case ImageFormat::Bmp:
    case ImageFormat::Jpeg: break;
  }
  return EncodeBmp(bitmap);
}

void SaveImage(const TBitmap& bitmap, const std::string& fileName, ImageFormat format) {
  if (format == ImageFormat::Bmp || format == ImageFormat::Jpeg) {
    WriteBmpFile(bitmap, fileName);  // rows straight from the picture, no copy
    return;
  }
  const std::vector<std::uint8_t> bytes = EncodeImage(bitmap, format);
  SaveFile(fileName, {bytes});
}

void WriteImage(const TBitmap& bitmap, int fd, ImageFormat format) {
  const std::vector<std::uint8_t> bytes = EncodeImage(bitmap, format);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ThrowWriteError();
    done += static_cast<std::size_t>(put);
  }
}

std::optional<ImageFormat> FormatFromName(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "bmp") return ImageFormat::Bmp;
  if (n == "png") return ImageFormat::Png;
  if (n == "tif" || n == "tiff") return ImageFormat::Tiff;
  return std::nullopt;
}

ImageFormat FormatForOutput(const std::string& path, std::string_view formatOption) {
  if (!formatOption.empty()) {
    const std::optional<ImageFormat> chosen = FormatFromName(formatOption);
    if (!chosen) throw EUnknownFormat("--format takes bmp, png or tiff (JPEG is read, not written)");
    return *chosen;
  }
  // A name without an extension (a device, a pipe, a bare name) is written as BMP.
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= nameStart) return ImageFormat::Bmp;
  const std::optional<ImageFormat> byName = FormatFromName(std::string_view(path).substr(dot + 1));
  if (!byName) {
    throw EUnknownFormat("cannot tell the format of " + path +
                         ": OUTPUT must end in .bmp, .png, .tif or .tiff, or give --format bmp|png|tiff"
                         " (JPEG is read, not written)");
  }
  return *byName;
}
