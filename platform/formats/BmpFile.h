#pragma once
// BMP files: read whole, mapped, read a band of rows at a time, written whole
// or row by row; every save replaces the old file only once the new one is
// complete (see FileReplacement).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/formats/BmpCodec.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/FileReplacement.h"

// Reads a BMP file; EFOpenError ("ファイル %s は開けません") when it cannot be
// opened, then as DecodeBmp.
TBitmap ReadBmpFile(const std::string& fileName);
// The same for a file opened by OpenForReading, whose status is st.
TBitmap ReadBmpFile(int fd, const struct stat& st);

// As ReadBmpFile, for a picture mostly written out again as it is: the rows of
// an uncompressed regular file are mapped from the file instead of read into
// memory, and a save copies them file to file while they are unchanged. (Work
// on mapped rows runs slower than on read ones where pages are small.) A file
// cut short while it is mapped reads as zeros past its new end. The rows are
// read as ReadBmpFile reads them when keepApart names the same file, which a
// save may write in place.
TBitmap MapBmpFile(const std::string& fileName, const std::string& keepApart);

// The rows of an uncompressed BMP file read a band at a time, for work that
// takes them in order and never needs the picture whole.
class BmpRowFile {
 public:
  // The file's headers read and checked as ReadBmpFile checks them (and
  // failing as it fails). Null where the rows cannot be read this way and
  // ReadBmpFile is to be used: a stream or device, run-length data, an empty
  // picture, or a file that ends before its last row.
  static std::unique_ptr<BmpRowFile> Open(const std::string& fileName);
  ~BmpRowFile();
  BmpRowFile(const BmpRowFile&) = delete;
  BmpRowFile& operator=(const BmpRowFile&) = delete;

  [[nodiscard]] int Width() const { return width_; }
  [[nodiscard]] int Height() const { return height_; }
  [[nodiscard]] const TBitmapFormat& Format() const { return format_; }
  // Stored rows [first, first + count) in the file's order, count · the
  // picture's stride bytes; bytes the file no longer holds read as 0.
  void ReadStoredRows(std::size_t first, std::size_t count, std::uint8_t* rows) const;

 private:
  BmpRowFile() = default;
  int fd_ = -1;
  int width_ = 0;
  int height_ = 0;
  TBitmapFormat format_;
  std::uint64_t dataStart_ = 0;
  std::uint64_t size_ = 0;
};

// Writes the picture as a BMP file without ever destroying an existing file on
// failure: EFCreateError ("ファイル %s を作成できません") or EWriteError.
void WriteBmpFile(const TBitmap& bitmap, const std::string& fileName);

// A BMP file made piece by piece: the headers first, then the pixel rows in any
// order, from several threads at once if need be, then Commit. The file is
// replaced as WriteBmpFile replaces it (see FileReplacement).
class BmpFileWriter {
 public:
  // The writer for a picture of this size and format (its rows not yet
  // written), or null where WriteBmpFile would not make a new file: the name
  // stands for a folder, a device or pipe, or a file that may not be written,
  // or no new file can be made in its folder; WriteBmpFile then says what
  // happens. A picture over the size bound fails as memory refused (code 8).
  static std::unique_ptr<BmpFileWriter> Create(const std::string& fileName, int width, int height,
                                               const TBitmapFormat& format);
  ~BmpFileWriter();
  BmpFileWriter(const BmpFileWriter&) = delete;
  BmpFileWriter& operator=(const BmpFileWriter&) = delete;

  // Bytes per stored row, padding included.
  [[nodiscard]] std::size_t Stride() const { return stride_; }
  // Stored rows [first, first + count) in the file's own order (bottom-up:
  // the picture's bottom row is stored row 0), count · Stride() bytes.
  // EWriteError when the system refuses them.
  void WriteRows(std::size_t first, std::size_t count, const std::uint8_t* rows);
  // Finishes the file and puts it in place of the old one: EWriteError or
  // EFCreateError, the old file left as it was.
  void Commit();

 private:
  BmpFileWriter(std::unique_ptr<FileReplacement> file, std::size_t dataOffset, std::size_t stride);
  std::unique_ptr<FileReplacement> file_;
  std::size_t dataOffset_;
  std::size_t stride_;
};
