#include "cli/Info.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/Options.h"
#include "cli/Streams.h"
#include "platform/formats/BmpHeader.h"
#include "platform/sysutils/FileReplacement.h"

namespace {

std::string FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Jpeg: return "JPEG";
  }
  return "unknown";
}

std::string CompressionName(std::uint32_t compression) {
  switch (compression) {
    case 0: return "none";
    case 1: return "RLE8";
    case 2: return "RLE4";
    case 3: return "bitfields";
    case 4: return "JPEG";
    case 5: return "PNG";
    case 6: return "alpha bitfields";
    default: return std::to_string(compression);
  }
}

// A JSON string: quotes, backslashes and control characters escaped; other
// bytes as they are.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + '"';
}

}  // namespace

void ReadBmpFields(const std::uint8_t* data, std::size_t size, FileInfo& info) {
  // An empty file loads as an empty picture and has no header to show.
  if (info.format != ImageFormat::Bmp || size == 0) return;
  const BmpHeader header = ReadBmpHeader(MemorySource(data, size));
  info.headerSize = header.headerSize;
  info.compression = header.compression;
}

std::string InfoLine(const std::string& input, const FileInfo& info) {
  const TBitmapFormat& f = info.picture.Format();
  std::string line = input + ": " + FormatName(info.format) + ", " + std::to_string(info.picture.Width()) + " x " +
                     std::to_string(info.picture.Height()) + ", " + std::to_string(f.bitCount) + " bits per pixel";
  if (info.format == ImageFormat::Bmp) {
    line += ", compression " + CompressionName(info.compression) + ", header " + std::to_string(info.headerSize) +
            " bytes";
  }
  line += ", " + std::to_string(f.palette.size()) + " colours in table, " + (f.topDown ? "top-down" : "bottom-up") +
          ", " + std::to_string(f.xPelsPerMeter) + " x " + std::to_string(f.yPelsPerMeter) + " pixels per metre";
  return line;
}

std::string InfoJson(const std::string& input, const FileInfo& info) {
  const TBitmapFormat& f = info.picture.Format();
  std::string json = "{\"file\":" + JsonString(input) + ",\"format\":" + JsonString(FormatName(info.format)) +
                     ",\"width\":" + std::to_string(info.picture.Width()) +
                     ",\"height\":" + std::to_string(info.picture.Height()) +
                     ",\"bitsPerPixel\":" + std::to_string(f.bitCount);
  if (info.format == ImageFormat::Bmp) {
    json += ",\"compression\":" + JsonString(CompressionName(info.compression)) +
            ",\"headerSize\":" + std::to_string(info.headerSize);
  }
  json += ",\"colors\":" + std::to_string(f.palette.size()) +
          ",\"rowOrder\":" + JsonString(f.topDown ? "top-down" : "bottom-up") +
          ",\"xPixelsPerMeter\":" + std::to_string(f.xPelsPerMeter) +
          ",\"yPixelsPerMeter\":" + std::to_string(f.yPelsPerMeter) +
          ",\"orientation\":" + std::to_string(info.tags.orientation) + "}";
  return json;
}

namespace {

// The whole file: its first bytes name the format.
std::vector<std::uint8_t> ReadWholeFile(const std::string& input) {
  if (input == kStandardStream) return ReadAll(STDIN_FILENO, kMaxInputBytes);
  struct stat st {};
  const FileDescriptor fd = OpenForReading(input, st);
  WaitForData(fd.get());
  return ReadAll(fd.get(), kMaxInputBytes);
}

}  // namespace

FileInfo Describe(const std::string& input) {
  const std::vector<std::uint8_t> data = ReadWholeFile(input);
  FileInfo info;
  info.format = DetectFormat(data.data(), data.size());
  info.picture = LoadImage(data.data(), data.size(), &info.tags);
  ReadBmpFields(data.data(), data.size(), info);
  return info;
}
