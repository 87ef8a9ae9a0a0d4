#pragma once
// Where a BMP file's bytes come from: memory or an open file. Reads never go
// past the end; a short count means the data ended there.

#include <cstddef>
#include <cstdint>

#include "platform/graphics/PixelBuffer.h"

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const = 0;

  // The n bytes at offset mapped rather than read, where the source allows
  // it and holds them all; else an empty buffer.
  [[nodiscard]] virtual PixelBuffer Map(std::uint64_t /*offset*/, std::size_t /*n*/) const { return {}; }

  // Exactly n bytes at offset, or the read-error failure.
  void ReadExact(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::uint64_t Size() const override { return size_; }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const override;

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
  [[nodiscard]] PixelBuffer Map(std::uint64_t offset, std::size_t n) const override;
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const override;

 private:
  // Reads that large are split in two (see ReadAt).
  static constexpr std::size_t kSplitReadBytes = std::size_t{16} << 20;

  int fd_;
  std::uint64_t size_;
  bool mappable_;
};
