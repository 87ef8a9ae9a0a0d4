/*
 * Moves pictures between files and memory. For reading, a regular file becomes a FileSource and
 * anything else is first drained into a vector; both end in DecodeBmp. BmpRowFile checks the
 * headers once and afterwards reads bands through a descriptor of its own. For writing, the
 * headers go to offset 0 of a FileReplacement and the rows directly behind them, with Commit as
 * the last step. Where no replacement can be had, Create returns null and WriteBmpFile falls back
 * to SaveFile.
 */
#include "platform/formats/BmpFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/formats/BmpHeader.h"
#include "platform/sysutils/Exceptions.h"

namespace {

// The whole content of a pipe or device, up to the largest file a picture can
// need (a stream that goes on past that is cut there). Something that is no
// bitmap (an endless device, say) is not read on.
std::vector<std::uint8_t> ReadStream(int fd) {
  // Ties the read limit to the picture's size bound plus 1 MiB (1 << 20 = 1048576 bytes); changing
  // one without the other does not compile.
  static_assert(kMaxInputBytes == TBitmap::kMaxBytes32 + (std::size_t{1} << 20));
  const StartCheck bitmap{2, [](const std::uint8_t* data, std::size_t) {
                            if (data[0] != 'B' || data[1] != 'M') ThrowInvalidBitmap();
                          }};
  return ReadToEnd(fd, kMaxInputBytes, PastTheLimit::Cut, bitmap);
}

}  // namespace

TBitmap ReadBmpFile(const std::string& fileName) {
  struct stat st {};
  const FileDescriptor fd = OpenForReading(fileName, st);
  return ReadBmpFile(fd.get(), st);
}

TBitmap ReadBmpFile(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    const FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
    return DecodeBmp(source);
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
  // stat follows symbolic links, so a link to a regular file counts as one; a name that does not
  // exist gives false.
  return ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

TBitmap MapBmpFile(const std::string& fileName, const std::string& keepApart) {
  if (!IsRegularFile(fileName)) return ReadBmpFile(fileName);
  // O_NONBLOCK keeps the open from hanging if the name has become a pipe since it was asked about;
  // fstat then checks the type again on what was really opened.
  FileDescriptor fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) ThrowOpenError(fileName);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadBmpFile(fileName);
  struct stat other {};
  // Device and inode identify the file itself, so another spelling of the path or a hard link is
  // recognised too. A keepApart that does not exist yet counts as a different file, and mapping
  // stays allowed.
  const bool sameFile =
      ::stat(keepApart.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
  const FileSource source(fd.get(), static_cast<std::uint64_t>(st.st_size), !sameFile);
  return DecodeBmp(source);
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
  if (src.Size() < kBmpFileHeaderSize) ThrowReadError();
  BmpHeader h = ReadBmpHeader(src);
  if (h.width == 0 || h.height == 0) return nullptr;
  // Has to come before the casts to int and the stride product below, which rely on a size already
  // checked.
  TBitmap::CheckReadSize(static_cast<std::uint64_t>(h.width), static_cast<std::uint64_t>(h.height));
  if (h.RunLength()) return nullptr;
  const std::uint64_t dataStart = h.PixelDataStart(src.Size());
  const std::uint64_t imageSize =
      TBitmap::StrideFor(static_cast<int>(h.width), h.bitCount) * static_cast<std::uint64_t>(h.height);
  // The first test keeps the unsigned subtraction from wrapping. With a size of 1000 and data from
  // 54 on, 946 bytes remain, so an image of 960 gives null.
  if (dataStart > src.Size() || imageSize > src.Size() - dataStart) return nullptr;
  std::unique_ptr<BmpRowFile> file(new BmpRowFile);
  file->width_ = static_cast<int>(h.width);
  file->height_ = static_cast<int>(h.height);
  file->format_ = std::move(h.format);
  file->dataStart_ = dataStart;
  file->size_ = src.Size();
  // The local descriptor closes on return, so the object takes a duplicate that its destructor
  // closes. If that fails fd_ is negative, the destructor closes nothing and the caller gets null.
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
  // For 4 rows of 12 bytes, 48 are wanted; if only 30 arrive, the last 18 are zeroed, so the
  // caller's buffer is always filled completely.
  if (got < n) std::memset(rows + got, 0, n - got);
}

// ---------------------------------------------------------------------------
// BmpFileWriter

std::unique_ptr<BmpFileWriter> BmpFileWriter::Create(const std::string& fileName, int width, int height,
                                                     const TBitmapFormat& format) {
  // Caught before the casts, which would turn a negative size into a huge unsigned one. Both size
  // checks precede the replacement, so a refused size creates no file.
  if (width < 0 || height < 0) ThrowOutOfMemory();
  TBitmap::CheckSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  auto file = FileReplacement::Create(fileName);
  if (!file) return nullptr;
  const std::vector<std::uint8_t> headers = BuildBmpHeaders(width, height, format);
  file->WriteAt(0, headers.data(), headers.size());
  return std::unique_ptr<BmpFileWriter>(
      new BmpFileWriter(std::move(file), headers.size(), TBitmap::StrideFor(width, format.bitCount)));
}

BmpFileWriter::BmpFileWriter(std::unique_ptr<FileReplacement> file, std::size_t dataOffset, std::size_t stride)
    : file_(std::move(file)), dataOffset_(dataOffset), stride_(stride) {}
BmpFileWriter::~BmpFileWriter() = default;

void BmpFileWriter::WriteRows(std::size_t first, std::size_t count, const std::uint8_t* rows) {
  // The position comes from the arguments alone and no member changes, so bands need no order.
  // With 54 header bytes and a stride of 12, row 10 starts at 54 + 120 = 174. The widening keeps
  // the product from wrapping where size_t has 32 bits.
  file_->WriteAt(dataOffset_ + std::uint64_t{first} * stride_, rows, count * stride_);
}

void BmpFileWriter::Commit() { file_->Commit(); }

void WriteBmpFile(const TBitmap& bitmap, const std::string& fileName) {
  const std::vector<std::uint8_t> headers = BuildBmpHeaders(bitmap.Width(), bitmap.Height(), bitmap.Format());
  const std::size_t pixelBytes = bitmap.Empty() ? 0 : bitmap.ImageSize();
  std::uint64_t offset = 0;
  // A negative result means that no file stands behind the rows; otherwise offset receives where
  // they start in it.
  if (const int from = bitmap.BitsFile(offset); from >= 0) {
    // Rows still those of a file: copied from it file to file.
    if (const auto file = FileReplacement::Create(fileName)) {
      file->WriteAt(0, headers.data(), headers.size());
      file->CopyAt(headers.size(), from, offset, pixelBytes, bitmap.Bits());
      file->Commit();
      return;
    }
  }
  // Reached for rows held only in memory, and also for file-backed rows when no replacement could
  // be made; Bits() serves both.
  SaveFile(fileName, {headers, {bitmap.Bits(), pixelBytes}});
}

// The picture's own load and save: BMP files.
void TBitmap::LoadFromFile(const std::string& fileName) { *this = ReadBmpFile(fileName); }

void TBitmap::SaveToFile(const std::string& fileName) const { WriteBmpFile(*this, fileName); }
