#include "platform/graphics/BmpCodec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sysutils/Exceptions.h"

namespace {

// ---------------------------------------------------------------------------
// File layout

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;
// Headers from this size on carry the red, green and blue masks themselves, at
// offsets 40..51; the fourth (alpha) mask at 52..55 is not used.
constexpr std::uint32_t kHeaderWithMasksSize = 52;
constexpr std::size_t kMaskSize = 4;
constexpr std::uint32_t kMaxColors = 256;

constexpr std::uint32_t kCompressNone = 0;
constexpr std::uint32_t kCompressRle8 = 1;
constexpr std::uint32_t kCompressRle4 = 2;
constexpr std::uint32_t kCompressBitfields = 3;
constexpr std::uint32_t kCompressAlphaBitfields = 6;

// The largest picture in its 32-bit form, which bounds every file a picture
// can need.
constexpr std::uint64_t kMaxPictureBytes = TBitmap::kMaxBytes32;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFFu);
  Put16(out, v >> 16);
}

// ---------------------------------------------------------------------------
// Where the bytes come from: memory or an open file. Reads never go past the
// end; a short count means the data ended there.

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const = 0;

  // The n bytes at offset mapped rather than read, where the source allows
  // it and holds them all; else an empty buffer.
  [[nodiscard]] virtual PixelBuffer Map(std::uint64_t /*offset*/, std::size_t /*n*/) const { return {}; }

  // Exactly n bytes at offset, or the read-error failure.
  void ReadExact(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
    if (ReadAt(offset, dst, n) != n) ThrowReadError();
  }
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::uint64_t Size() const override { return size_; }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const override {
    if (offset >= size_) return 0;
    const std::size_t count = std::min<std::uint64_t>(n, size_ - offset);
    if (count != 0) std::memcpy(dst, data_ + offset, count);
    return count;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// A regular file of known size, read with pread straight into the caller's
// memory, or mapped where the caller allows it.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size, bool mappable = false) : fd_(fd), size_(size), mappable_(mappable) {}
  [[nodiscard]] std::uint64_t Size() const override { return size_; }
  [[nodiscard]] PixelBuffer Map(std::uint64_t offset, std::size_t n) const override {
    if (!mappable_ || offset > size_ || n > size_ - offset) return {};
    return PixelBuffer::MapFile(fd_, offset, n);
  }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const override {
    if (offset >= size_) return 0;
    n = std::min<std::uint64_t>(n, size_ - offset);
    if (n < kSplitReadBytes) return ReadFileAt(fd_, offset, dst, n);
    // A large body goes into fresh memory, and the first touch of each page
    // (the kernel clears it) costs as much as the copy: the second half is
    // read on a thread of its own, so that both processors share that work.
    const std::size_t half = n / 2;
    std::size_t second = 0;
    bool failed = false;
    std::thread helper;
    try {
      helper = std::thread([&] {
        try {
          second = ReadFileAt(fd_, offset + half, dst + half, n - half);
        } catch (...) {
          failed = true;
        }
      });
    } catch (const std::system_error&) {
      return ReadFileAt(fd_, offset, dst, n);  // no thread to be had: one reader
    }
    std::size_t first = 0;
    try {
      first = ReadFileAt(fd_, offset, dst, half);
    } catch (...) {
      helper.join();
      throw;
    }
    helper.join();
    if (failed) ThrowReadError();
    // Bytes count only up to the first gap, as for a single read.
    return first < half ? first : half + second;
  }

 private:
  // Reads that large are split in two (see ReadAt).
  static constexpr std::size_t kSplitReadBytes = std::size_t{16} << 20;

  int fd_;
  std::uint64_t size_;
  bool mappable_;
};

// Sequential bytes from a source, for the run-length decoder.
class ByteReader {
 public:
  ByteReader(const ByteSource& source, std::uint64_t offset) : source_(source), offset_(offset) {}
  // The next byte, or -1 at the end of the data.
  int Next() {
    if (pos_ == end_) {
      end_ = source_.ReadAt(offset_, buffer_.data(), buffer_.size());
      offset_ += end_;
      pos_ = 0;
      if (end_ == 0) return -1;
    }
    return buffer_[pos_++];
  }

 private:
  const ByteSource& source_;
  std::uint64_t offset_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// ---------------------------------------------------------------------------
// Reading

struct Header {
  std::uint32_t headerSize = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // absolute value; the sign went into topDown
  bool topDown = false;
  int bitCount = 0;
  std::uint32_t compression = kCompressNone;
  std::uint64_t tableEnd = 0;  // file offset just past the colour table
  std::uint32_t dataOffset = 0;
  TBitmapFormat format;
};

bool IsKnownDepth(int bitCount) {
  return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 || bitCount == 32;
}

bool CompressionFitsDepth(std::uint32_t compression, int bitCount) {
  switch (compression) {
    case kCompressNone: return true;
    case kCompressRle8: return bitCount == 8;
    case kCompressRle4: return bitCount == 4;
    case kCompressBitfields:
    case kCompressAlphaBitfields: return bitCount == 16 || bitCount == 32;
    default: return false;
  }
}

// Headers, masks and colour table, checked in file order.
Header ReadHeader(const ByteSource& src) {
  Header h;
  std::array<std::uint8_t, kFileHeaderSize + kHeaderWithMasksSize> buf{};
  src.ReadExact(0, buf.data(), kFileHeaderSize);
  if (buf[0] != 'B' || buf[1] != 'M') ThrowInvalidBitmap();
  h.dataOffset = Get32(&buf[10]);

  src.ReadExact(kFileHeaderSize, &buf[kFileHeaderSize], 4);
  h.headerSize = Get32(&buf[kFileHeaderSize]);
  const std::uint8_t* info = &buf[kFileHeaderSize];
  TBitmapFormat& f = h.format;
  std::uint64_t afterHeader = kFileHeaderSize + std::uint64_t{h.headerSize};

  if (h.headerSize == kCoreHeaderSize) {
    src.ReadExact(kFileHeaderSize, &buf[kFileHeaderSize], kCoreHeaderSize);
    h.width = Get16(info + 4);
    h.height = Get16(info + 6);
    if (Get16(info + 8) != 1) ThrowInvalidBitmap();
    h.bitCount = Get16(info + 10);
    f.coreHeader = true;
  } else if (h.headerSize >= kInfoHeaderSize) {
    // Bytes of a longer header past the fields used here are skipped, but the
    // file must hold them all.
    if (src.Size() < afterHeader) ThrowReadError();
    const std::size_t used = h.headerSize >= kHeaderWithMasksSize ? kHeaderWithMasksSize : kInfoHeaderSize;
    src.ReadExact(kFileHeaderSize, &buf[kFileHeaderSize], used);
    h.width = static_cast<std::int32_t>(Get32(info + 4));
    const std::int64_t height = static_cast<std::int32_t>(Get32(info + 8));
    h.topDown = height < 0;
    h.height = height < 0 ? -height : height;
    if (Get16(info + 12) != 1) ThrowInvalidBitmap();
    h.bitCount = Get16(info + 14);
    h.compression = Get32(info + 16);
    f.xPelsPerMeter = static_cast<std::int32_t>(Get32(info + 24));
    f.yPelsPerMeter = static_cast<std::int32_t>(Get32(info + 28));
    f.clrUsed = Get32(info + 32);
    f.clrImportant = Get32(info + 36);
  } else {
    ThrowInvalidBitmap();
  }

  if (!IsKnownDepth(h.bitCount) || !CompressionFitsDepth(h.compression, h.bitCount)) ThrowInvalidBitmap();
  if (h.width < 0 || f.clrUsed > kMaxColors) ThrowInvalidBitmap();
  // Run-length data always runs bottom-up; a top-down one has no defined meaning.
  if (h.topDown && (h.compression == kCompressRle8 || h.compression == kCompressRle4)) ThrowInvalidBitmap();
  f.bitCount = h.bitCount;
  f.topDown = h.topDown;

  if (h.compression == kCompressBitfields || h.compression == kCompressAlphaBitfields) {
    f.bitfields = true;
    if (h.headerSize >= kHeaderWithMasksSize) {
      f.redMask = Get32(info + 40);
      f.greenMask = Get32(info + 44);
      f.blueMask = Get32(info + 48);
    } else {
      // Red, green, blue (and alpha for the alpha variant) follow the header.
      const std::size_t count = h.compression == kCompressAlphaBitfields ? 4 : 3;
      std::array<std::uint8_t, 4 * kMaskSize> masks{};
      src.ReadExact(afterHeader, masks.data(), count * kMaskSize);
      f.redMask = Get32(&masks[0]);
      f.greenMask = Get32(&masks[4]);
      f.blueMask = Get32(&masks[8]);
      afterHeader += count * kMaskSize;
    }
  }

  std::uint32_t colors = f.clrUsed;
  if (colors == 0 && h.bitCount <= 8) colors = 1u << h.bitCount;
  const std::size_t entrySize = f.coreHeader ? 3 : 4;
  std::vector<std::uint8_t> table(colors * entrySize);
  src.ReadExact(afterHeader, table.data(), table.size());
  f.palette.resize(colors);
  for (std::uint32_t i = 0; i < colors; ++i) {
    const std::uint8_t* e = &table[i * entrySize];
    f.palette[i] = e[0] | (std::uint32_t{e[1]} << 8) | (std::uint32_t{e[2]} << 16) |
                   (f.coreHeader ? 0u : std::uint32_t{e[3]} << 24);
  }
  h.tableEnd = afterHeader + table.size();
  return h;
}

// Run-length data (8 or 4 bits per pixel) into zero-filled bottom-up rows.
// Pixels that the data skips (deltas, early ends) keep index 0; runs are
// clipped at the row's end and anything past the last row is ignored.
void DecodeRle(ByteReader& in, std::uint8_t* bits, std::size_t stride, std::int64_t width, std::int64_t height,
               bool fourBit) {
  std::int64_t x = 0;
  std::int64_t y = 0;  // row in storage (file) order
  std::uint8_t* row = bits;
  auto put = [&](int index) {
    if (x < width) {
      if (fourBit) {
        std::uint8_t& b = row[x >> 1];
        b = (x & 1) ? static_cast<std::uint8_t>((b & 0xF0) | index) : static_cast<std::uint8_t>((b & 0x0F) | (index << 4));
      } else {
        row[x] = static_cast<std::uint8_t>(index);
      }
    }
    ++x;
  };
  for (;;) {
    const int count = in.Next();
    const int value = in.Next();
    if (value < 0) return;
    if (count > 0) {  // a run of one index (two alternating ones at 4 bits)
      if (x < width) {
        const std::int64_t n = std::min<std::int64_t>(count, width - x);
        if (fourBit) {
          for (std::int64_t i = 0; i < n; ++i) put((i & 1) ? value & 0x0F : value >> 4);
        } else {
          std::memset(row + x, value, static_cast<std::size_t>(n));
          x += n;
        }
      }
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        if (++y >= height) return;
        row += stride;
        break;
      case 1:  // end of bitmap
        return;
      case 2: {  // delta: move right and up
        const int dx = in.Next();
        const int dy = in.Next();
        if (dy < 0) return;
        x = std::min<std::int64_t>(x + dx, width);
        if (dy > 0) {
          y += dy;
          if (y >= height) return;
          row = bits + static_cast<std::size_t>(y) * stride;
        }
        break;
      }
      default: {  // absolute run of `value` pixels, padded to a 16-bit boundary
        const int bytes = fourBit ? (value + 1) / 2 : value;
        for (int i = 0; i < bytes; ++i) {
          const int b = in.Next();
          if (b < 0) return;
          if (fourBit) {
            put(b >> 4);
            if (2 * i + 1 < value) put(b & 0x0F);
          } else {
            put(b);
          }
        }
        if (bytes & 1) {
          if (in.Next() < 0) return;
        }
        break;
      }
    }
    if (x > width) x = width;
  }
}

// Where the pixel rows start: the offset the file header gives where it lies
// past the table and inside the file, else right after the table.
std::uint64_t PixelDataStart(const Header& h, std::uint64_t fileSize) {
  return (h.dataOffset >= h.tableEnd && h.dataOffset < fileSize) ? h.dataOffset : h.tableEnd;
}

TBitmap Decode(const ByteSource& src) {
  if (src.Size() == 0) return TBitmap();
  if (src.Size() < kFileHeaderSize) ThrowReadError();
  Header h = ReadHeader(src);
  if (h.width == 0 || h.height == 0) return TBitmap();

  TBitmap::CheckSize(static_cast<std::uint64_t>(h.width), static_cast<std::uint64_t>(h.height));

  const std::uint64_t dataStart = PixelDataStart(h, src.Size());
  const bool rle = h.compression == kCompressRle8 || h.compression == kCompressRle4;
  const bool fourBit = h.compression == kCompressRle4;

  if (!rle) {
    // Rows stored as the picture keeps them: used where they lie, if the
    // source can map them.
    const std::size_t imageSize =
        TBitmap::StrideFor(static_cast<int>(h.width), h.bitCount) * static_cast<std::size_t>(h.height);
    if (PixelBuffer mapped = src.Map(dataStart, imageSize); mapped.size() != 0) {
      return TBitmap(static_cast<int>(h.width), static_cast<int>(h.height), std::move(h.format), std::move(mapped));
    }
  }
  TBitmap bitmap(static_cast<int>(h.width), static_cast<int>(h.height), std::move(h.format));
  std::uint8_t* bits = bitmap.MutableBits();
  if (rle) {
    ByteReader in(src, dataStart);
    DecodeRle(in, bits, bitmap.Stride(), h.width, h.height, fourBit);
  } else {
    // Missing bytes at the end stay 0.
    src.ReadAt(dataStart, bits, bitmap.ImageSize());
  }
  return bitmap;
}

// ---------------------------------------------------------------------------
// Files

// The whole content of a pipe or device, up to the largest file a picture can
// need (a stream that goes on past that is cut there). Something that is no
// bitmap (an endless device, say) is not read on.
std::vector<std::uint8_t> ReadStream(int fd) {
  static_assert(kMaxInputBytes == kMaxPictureBytes + (std::size_t{1} << 20));
  const StartCheck bitmap{2, [](const std::uint8_t* data, std::size_t) {
                            if (data[0] != 'B' || data[1] != 'M') ThrowInvalidBitmap();
                          }};
  return ReadToEnd(fd, kMaxInputBytes, PastTheLimit::Cut, bitmap);
}

// ---------------------------------------------------------------------------
// Writing

// The colour table to write: the image's own, or a black one of full size for
// an indexed image that has none (what its pixels show).
std::vector<std::uint32_t> TableToWrite(const TBitmapFormat& f) {
  std::vector<std::uint32_t> table = f.palette;
  if (table.empty() && f.bitCount <= 8) table.assign(std::size_t{1} << f.bitCount, 0);
  if (table.size() > kMaxColors) table.resize(kMaxColors);
  return table;
}

// Everything in front of the pixel rows of a width x height picture; nothing
// for an empty picture, whose file is empty.
std::vector<std::uint8_t> BuildHeaders(int width, int height, const TBitmapFormat& f) {
  if (width == 0 || height == 0) return {};
  const std::size_t imageSize = TBitmap::StrideFor(width, f.bitCount) * static_cast<std::size_t>(height);
  const std::vector<std::uint32_t> table = TableToWrite(f);
  const std::size_t fullTable = f.bitCount <= 8 ? std::size_t{1} << f.bitCount : 0;
  // The core header holds 16-bit sizes, no row order, masks or colour count.
  const bool core = f.coreHeader && width <= 0xFFFF && height <= 0xFFFF && !f.topDown &&
                    !f.bitfields && table.size() == fullTable;
  const std::uint32_t infoSize = core ? kCoreHeaderSize : kInfoHeaderSize;
  const std::uint32_t maskBytes = f.bitfields ? 3 * kMaskSize : 0;
  const std::uint32_t tableBytes = static_cast<std::uint32_t>(table.size() * (core ? 3 : 4));
  const std::uint32_t offset = static_cast<std::uint32_t>(kFileHeaderSize) + infoSize + maskBytes + tableBytes;
  const std::uint64_t fileSize = offset + std::uint64_t{imageSize};

  std::vector<std::uint8_t> out;
  out.reserve(offset);
  out.push_back('B');
  out.push_back('M');
  Put32(out, fileSize > UINT32_MAX ? 0 : static_cast<std::uint32_t>(fileSize));
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, infoSize);
  if (core) {
    Put16(out, static_cast<std::uint32_t>(width));
    Put16(out, static_cast<std::uint32_t>(height));
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(f.bitCount));
  } else {
    // The declared count must describe the table that is written.
    const std::uint32_t declared = f.clrUsed != 0 ? f.clrUsed : static_cast<std::uint32_t>(fullTable);
    const std::uint32_t clrUsed = declared == table.size() ? f.clrUsed : static_cast<std::uint32_t>(table.size());
    Put32(out, static_cast<std::uint32_t>(width));
    Put32(out, static_cast<std::uint32_t>(f.topDown ? -height : height));
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(f.bitCount));
    Put32(out, f.bitfields ? kCompressBitfields : kCompressNone);
    Put32(out, static_cast<std::uint32_t>(imageSize));
    Put32(out, static_cast<std::uint32_t>(f.xPelsPerMeter));
    Put32(out, static_cast<std::uint32_t>(f.yPelsPerMeter));
    Put32(out, clrUsed);
    Put32(out, f.clrImportant);
  }
  if (f.bitfields) {
    Put32(out, f.redMask);
    Put32(out, f.greenMask);
    Put32(out, f.blueMask);
  }
  for (const std::uint32_t entry : table) {
    if (core) {
      out.push_back(static_cast<std::uint8_t>(entry));
      out.push_back(static_cast<std::uint8_t>(entry >> 8));
      out.push_back(static_cast<std::uint8_t>(entry >> 16));
    } else {
      Put32(out, entry);
    }
  }
  return out;
}

}  // namespace

TBitmap DecodeBmp(const std::uint8_t* data, std::size_t size) {
  const MemorySource source(data, size);
  return Decode(source);
}

TBitmap ReadBmpFile(const std::string& fileName) {
  struct stat st {};
  const FileDescriptor fd = OpenForReading(fileName, st);
  return ReadBmpFile(fd.get(), st);
}

TBitmap ReadBmpFile(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    const FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
    return Decode(source);
  }
  WaitForData(fd);
  const std::vector<std::uint8_t> data = ReadStream(fd);
  return DecodeBmp(data.data(), data.size());
}

namespace {
// True when the name stands for a regular file. Asked before opening: opening
// and closing a pipe again would cut off the program writing into it.
bool IsRegularFile(const std::string& fileName) {
  struct stat st {};
  return ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

TBitmap MapBmpFile(const std::string& fileName, const std::string& keepApart) {
  if (!IsRegularFile(fileName)) return ReadBmpFile(fileName);
  FileDescriptor fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) ThrowOpenError(fileName);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadBmpFile(fileName);
  struct stat other {};
  const bool sameFile =
      ::stat(keepApart.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
  const FileSource source(fd.get(), static_cast<std::uint64_t>(st.st_size), !sameFile);
  return Decode(source);
}

std::unique_ptr<BmpRowFile> BmpRowFile::Open(const std::string& fileName) {
  if (!IsRegularFile(fileName)) return nullptr;
  FileDescriptor fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) ThrowOpenError(fileName);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const FileSource src(fd.get(), static_cast<std::uint64_t>(st.st_size));
  // The checks of Decode, in its order.
  if (src.Size() == 0) return nullptr;
  if (src.Size() < kFileHeaderSize) ThrowReadError();
  Header h = ReadHeader(src);
  if (h.width == 0 || h.height == 0) return nullptr;
  TBitmap::CheckSize(static_cast<std::uint64_t>(h.width), static_cast<std::uint64_t>(h.height));
  if (h.compression == kCompressRle8 || h.compression == kCompressRle4) return nullptr;
  const std::uint64_t dataStart = PixelDataStart(h, src.Size());
  const std::uint64_t imageSize =
      TBitmap::StrideFor(static_cast<int>(h.width), h.bitCount) * static_cast<std::uint64_t>(h.height);
  if (dataStart > src.Size() || imageSize > src.Size() - dataStart) return nullptr;
  std::unique_ptr<BmpRowFile> file(new BmpRowFile);
  file->width_ = static_cast<int>(h.width);
  file->height_ = static_cast<int>(h.height);
  file->format_ = std::move(h.format);
  file->dataStart_ = dataStart;
  file->size_ = src.Size();
  file->fd_ = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (file->fd_ < 0) return nullptr;
  return file;
}

BmpRowFile::~BmpRowFile() {
  if (fd_ >= 0) ::close(fd_);
}

void BmpRowFile::ReadStoredRows(std::size_t first, std::size_t count, std::uint8_t* rows) const {
  const std::size_t stride = TBitmap::StrideFor(width_, format_.bitCount);
  const FileSource src(fd_, size_);
  const std::size_t n = count * stride;
  const std::size_t got = src.ReadAt(dataStart_ + std::uint64_t{first} * stride, rows, n);
  if (got < n) std::memset(rows + got, 0, n - got);
}

std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap) {
  std::vector<std::uint8_t> out = BuildHeaders(bitmap.Width(), bitmap.Height(), bitmap.Format());
  if (!bitmap.Empty()) out.insert(out.end(), bitmap.Bits(), bitmap.Bits() + bitmap.ImageSize());
  return out;
}

// ---------------------------------------------------------------------------
// BmpFileWriter

std::unique_ptr<BmpFileWriter> BmpFileWriter::Create(const std::string& fileName, int width, int height,
                                                     const TBitmapFormat& format) {
  if (width < 0 || height < 0) ThrowOutOfMemory();
  TBitmap::CheckSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  auto file = FileReplacement::Create(fileName);
  if (!file) return nullptr;
  const std::vector<std::uint8_t> headers = BuildHeaders(width, height, format);
  file->WriteAt(0, headers.data(), headers.size());
  return std::unique_ptr<BmpFileWriter>(
      new BmpFileWriter(std::move(file), headers.size(), TBitmap::StrideFor(width, format.bitCount)));
}

BmpFileWriter::BmpFileWriter(std::unique_ptr<FileReplacement> file, std::size_t dataOffset, std::size_t stride)
    : file_(std::move(file)), dataOffset_(dataOffset), stride_(stride) {}
BmpFileWriter::~BmpFileWriter() = default;

void BmpFileWriter::WriteRows(std::size_t first, std::size_t count, const std::uint8_t* rows) {
  file_->WriteAt(dataOffset_ + std::uint64_t{first} * stride_, rows, count * stride_);
}

void BmpFileWriter::Commit() { file_->Commit(); }

void WriteBmpFile(const TBitmap& bitmap, const std::string& fileName) {
  const std::vector<std::uint8_t> headers = BuildHeaders(bitmap.Width(), bitmap.Height(), bitmap.Format());
  const std::size_t pixelBytes = bitmap.Empty() ? 0 : bitmap.ImageSize();
  std::uint64_t offset = 0;
  if (const int from = bitmap.BitsFile(offset); from >= 0) {
    // Rows still those of a file: copied from it file to file.
    if (const auto file = FileReplacement::Create(fileName)) {
      file->WriteAt(0, headers.data(), headers.size());
      file->CopyAt(headers.size(), from, offset, pixelBytes, bitmap.Bits());
      file->Commit();
      return;
    }
  }
  SaveFile(fileName, {headers, {bitmap.Bits(), pixelBytes}});
}
