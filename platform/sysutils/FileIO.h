#pragma once
// Reading files and streams: the descriptor every file is held by, opening for
// reading, reading at an offset, and reading a stream to its end within the
// input bound. Every reader of the core and the command line comes here.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The largest input a picture can need: its pixels at the bound a picture may
// take (2 GiB, TBitmap::kMaxBytes32) plus 1 MiB for headers and tables. No
// stream is read further.
inline constexpr std::size_t kMaxInputBytes = (std::size_t{1} << 31) + (std::size_t{1} << 20);

// Owns a file descriptor; closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  void Reset(int fd);
  // Closes now and reports whether the close succeeded.
  bool Close();
  // Hands the descriptor over, no longer owned.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The named file opened for reading, with its status in st. Opened without
// waiting, so that a pipe with no writer yet does not hang the open; the open
// failure (EFOpenError) for a name that cannot be opened or names a folder.
FileDescriptor OpenForReading(const std::string& fileName, struct stat& st);
// Makes reads from a pipe or device opened by OpenForReading wait for data.
void WaitForData(int fd);

// Up to n bytes of the open file at offset into dst, as many as the file
// holds there (fewer when it ends, or shrank under us); the read failure
// (EReadError) when the system refuses.
std::size_t ReadFileAt(int fd, std::uint64_t offset, std::uint8_t* dst, std::size_t n);

// What reading a stream does where it goes on past its limit: stop there and
// keep what came (a picture cut short reads its missing bytes as 0), or fail
// as memory refused, before more is taken.
enum class PastTheLimit { Cut, Fail };

// The first bytes of a stream, checked as soon as `bytes` of them are there
// (an endless device that holds no picture is then not read on); the check
// throws to stop the reading.
struct StartCheck {
  std::size_t bytes = 0;
  std::function<void(const std::uint8_t* data, std::size_t size)> check;
};

// Everything fd holds until its end, read as it comes (a pipe hands over a
// little at a time), up to `limit` bytes; the read failure (EReadError) when
// the system refuses.
std::vector<std::uint8_t> ReadToEnd(int fd, std::size_t limit, PastTheLimit past, const StartCheck& start = {});
