#include "platform/formats/BmpSource.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/FileReplacement.h"

void ByteSource::ReadExact(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
  if (ReadAt(offset, dst, n) != n) ThrowReadError();
}

std::size_t MemorySource::ReadAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
  if (offset >= size_) return 0;
  const std::size_t count = std::min<std::uint64_t>(n, size_ - offset);
  if (count != 0) std::memcpy(dst, data_ + offset, count);
  return count;
}

PixelBuffer FileSource::Map(std::uint64_t offset, std::size_t n) const {
  if (!mappable_ || offset > size_ || n > size_ - offset) return {};
  return PixelBuffer::MapFile(fd_, offset, n);
}

std::size_t FileSource::ReadAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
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
