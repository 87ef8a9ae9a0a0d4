#include "cli/Info.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/Options.h"
#include "cli/Streams.h"
#include "platform/formats/BmpHeader.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/FileIO.h"

namespace {

std::string FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Pdf: return "PDF";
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

// The length of the well-formed UTF-8 sequence at the start of text, or 0
// (a stray byte, an overlong form, a surrogate, or past U+10FFFF).
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // The second byte's range is narrower after these leads.
  if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) || (lead == 0xF0 && byte(1) < 0x90) ||
      (lead == 0xF4 && byte(1) > 0x8F)) {
    return 0;
  }
  return length;
}

void AppendEscape(std::string& out, unsigned code) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
  out += escaped;
}

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 as
// it is. A byte that is not part of UTF-8 (a file name may hold any) becomes
// the lone surrogate U+DC00 + byte, as Python's surrogateescape writes it, so
// that every line parses and the name's bytes can be recovered.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const char ch = text.front();
    const std::size_t length = Utf8Length(text);
    if (length == 0) {
      AppendEscape(out, 0xDC00u + static_cast<unsigned char>(ch));
      text.remove_prefix(1);
      continue;
    }
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      AppendEscape(out, static_cast<unsigned char>(ch));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out + '"';
}

// value with the given number of decimals, never "-0.00".
std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  const std::string shown = text;
  return shown.find_first_not_of("-0.") == std::string::npos ? shown.substr(shown[0] == '-' ? 1 : 0) : shown;
}

std::string PageNumbers(const std::vector<std::size_t>& numbers, const char* separator) {
  std::string text;
  for (const std::size_t n : numbers) text += (text.empty() ? "" : separator) + std::to_string(n);
  return text;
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
  const TBitmapFormat& f = info.shape.format;
  std::string line = input + ": " + FormatName(info.format) + ", " + std::to_string(info.shape.width) + " x " +
                     std::to_string(info.shape.height) + ", " + std::to_string(f.bitCount) + " bits per pixel";
  if (info.format == ImageFormat::Bmp) {
    line += ", compression " + CompressionName(info.compression) + ", header " + std::to_string(info.headerSize) +
            " bytes";
  }
  line += ", " + std::to_string(f.palette.size()) + " colours in table";
  // Only a BMP file stores its rows either way up.
  if (info.format == ImageFormat::Bmp) line += f.topDown ? ", top-down" : ", bottom-up";
  line += ", " + std::to_string(f.xPelsPerMeter) + " x " + std::to_string(f.yPelsPerMeter) + " pixels per metre";
  if (!info.selected.empty()) {
    line += ", page" + std::string(info.selected.size() > 1 ? "s " : " ") + PageNumbers(info.selected, ", ") + " of " +
            std::to_string(info.pageCount);
    if (info.selected.size() > 1) line += " (this page " + std::to_string(info.selected.front()) + ")";
  } else if (info.pages.size() > 1) {
    line += ", " + std::to_string(info.pages.size()) + " pages (this the first)";
  }
  line += info.skew.Measured() ? ", skew " + Fixed(info.skew.angle, 2) + " degrees"
                               : ", skew not measured (" + std::string(info.skew.reason) + ")";
  return line;
}

std::string InfoJson(const std::string& input, const FileInfo& info) {
  const TBitmapFormat& f = info.shape.format;
  std::string json = "{\"file\":" + JsonString(input) + ",\"format\":" + JsonString(FormatName(info.format)) +
                     ",\"width\":" + std::to_string(info.shape.width) +
                     ",\"height\":" + std::to_string(info.shape.height) +
                     ",\"bitsPerPixel\":" + std::to_string(f.bitCount);
  if (info.format == ImageFormat::Bmp) {
    json += ",\"compression\":" + JsonString(CompressionName(info.compression)) +
            ",\"headerSize\":" + std::to_string(info.headerSize);
  }
  json += ",\"colors\":" + std::to_string(f.palette.size());
  if (info.format == ImageFormat::Bmp) json += ",\"rowOrder\":" + JsonString(f.topDown ? "top-down" : "bottom-up");
  json += ",\"xPixelsPerMeter\":" + std::to_string(f.xPelsPerMeter) +
          ",\"yPixelsPerMeter\":" + std::to_string(f.yPelsPerMeter) +
          ",\"orientation\":" + std::to_string(info.tags.orientation) +
          ",\"pages\":" + std::to_string(info.selected.empty() ? info.pages.size() : info.pageCount);
  if (!info.selected.empty()) json += ",\"selectedPages\":[" + PageNumbers(info.selected, ",") + "]";
  json += ",\"pageSizes\":[";
  for (std::size_t i = 0; i < info.pages.size(); ++i) {
    json += (i == 0 ? "{\"width\":" : ",{\"width\":") + std::to_string(info.pages[i].width) +
            ",\"height\":" + std::to_string(info.pages[i].height) + "}";
  }
  json += "]";
  if (info.skew.Measured()) {
    json += ",\"skew\":" + Fixed(info.skew.angle, 2) + ",\"skewConfidence\":" + Fixed(info.skew.confidence, 2) + "}";
  } else {
    json += ",\"skew\":0,\"skewConfidence\":null,\"skewReason\":" + JsonString(info.skew.reason) + "}";
  }
  return json;
}

namespace {

// The whole file, whose first bytes name the format. A regular file is read
// at once into memory of its size: a vector grown as the bytes come is
// cleared and copied on fresh pages (a 3.4 MB JPEG: 2,000 page faults, more
// than the rest of the page's measuring).
struct WholeFile {
  FileBytes file;                    // a regular file's bytes
  std::vector<std::uint8_t> stream;  // or a pipe's or device's

  [[nodiscard]] const std::uint8_t* data() const { return stream.empty() ? file.buffer.data() : stream.data(); }
  [[nodiscard]] std::size_t size() const { return stream.empty() ? file.size : stream.size(); }
};

WholeFile ReadWholeFile(const std::string& input) {
  WholeFile whole;
  if (input == kStandardStream) {
    whole.stream = ReadImageStream(STDIN_FILENO, PastTheLimit::Fail);
    return whole;
  }
  struct stat st {};
  const FileDescriptor fd = OpenForReading(input, st);
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxInputBytes) ThrowOutOfMemory();
    whole.file = ReadFileBytes(fd.get(), static_cast<std::uint64_t>(st.st_size));
    return whole;
  }
  WaitForData(fd.get());
  whole.stream = ReadToEnd(fd.get(), kMaxInputBytes, PastTheLimit::Fail);
  return whole;
}

}  // namespace

FileInfo Describe(const std::string& input, const PageList& list) {
  WholeFile data = ReadWholeFile(input);
  FileInfo info;
  info.format = DetectFormat(data.data(), data.size());
  const auto select = [&](std::size_t count) {
    std::vector<std::size_t> selected;
    try {
      selected = SelectPages(list, count);
    } catch (const UsageError& e) {
      throw UsageError(input + ": " + e.what());
    }
    if (!list.empty()) {
      info.pageCount = count;
      for (const std::size_t page : selected) info.selected.push_back(page + 1);
    }
    return selected;
  };
  if (info.format == ImageFormat::Tiff) {
    ImagePages pages(data.stream.empty() ? std::vector<std::uint8_t>(data.data(), data.data() + data.size())
                                         : std::move(data.stream));
    const std::vector<std::size_t> selected = select(pages.Count());
    const TBitmap picture = pages.Page(selected.front(), &info.tags);
    info.shape = {picture.Width(), picture.Height(), picture.Format()};
    for (const std::size_t page : selected) info.pages.push_back(pages.PageSize(page));
    info.skew = imaging::FindSkew(picture);
    return info;
  }
  select(1);
  // Only the skew needs the pixels, and only as small as the finder makes
  // them anyway: a JPEG is decoded that small, its rows cut into ink as they
  // come, so that no picture is kept.
  imaging::InkRows ink;
  if (DecodeRowsForMeasuring(data.data(), data.size(), imaging::SkewReduction, info.shape, &info.tags, ink)) {
    info.pages.push_back({info.shape.width, info.shape.height});
    info.skew = imaging::FindSkew(ink.Finish());
    return info;
  }
  const TBitmap picture = LoadForMeasuring(data.data(), data.size(), imaging::SkewReduction, info.shape, &info.tags);
  info.pages.push_back({info.shape.width, info.shape.height});
  ReadBmpFields(data.data(), data.size(), info);
  info.skew = imaging::FindSkew(picture);
  return info;
}
