/*
 * Owns descriptors and reads through them, retrying reads that a signal interrupts and turning
 * other failures into exceptions. OpenForReading leaves the descriptor non-blocking, so
 * WaitForData has to come before ReadToEnd on a pipe or device; otherwise a read that finds no
 * data yet fails with EAGAIN and ends as EReadError.
 */
#include "platform/sysutils/FileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/sysutils/Exceptions.h"

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool FileDescriptor::Close() {
  // The member is emptied before the close, so the destructor cannot close the same number again
  // even when this close fails. Holding nothing counts as success.
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0;
}

FileDescriptor OpenForReading(const std::string& fileName, struct stat& st) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) ThrowOpenError(fileName);
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    ThrowOpenError(fileName);
  }
  return FileDescriptor(fd);
}

void WaitForData(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

std::size_t ReadFileAt(int fd, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowReadError();
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::vector<std::uint8_t> ReadToEnd(int fd, std::size_t limit, PastTheLimit past, const StartCheck& start) {
  constexpr std::size_t kFirstBlock = 64 * 1024;
  std::vector<std::uint8_t> data;
  std::size_t used = 0;
  bool checked = !start.check;
  // Failing, one byte past the limit tells a stream that is too long from one
  // that fits exactly.
  const std::size_t most = past == PastTheLimit::Cut ? limit : limit + 1;
  for (;;) {
    if (used == data.size()) {
      if (used == most) {
        if (past == PastTheLimit::Fail) ThrowOutOfMemory();
        break;
      }
      // Doubles from 64 KiB but stops at most: cutting at 100 KiB, the sizes are 64 KiB, then 100
      // KiB.
      data.resize(std::min(most, std::max(kFirstBlock, data.size() * 2)));
    }
    const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowReadError();
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    // Runs once at most, and not at all for a stream that ends before start.bytes have come.
    if (!checked && used >= start.bytes) {
      checked = true;
      start.check(data.data(), used);
    }
  }
  data.resize(used);
  return data;
}
