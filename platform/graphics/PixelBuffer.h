#pragma once
// Owned, zero-filled memory for pixel rows. Large blocks are mapped on 2 MiB
// boundaries and marked for transparent huge pages: on these machines the first
// touch of fresh 4 KiB pages costs far more than the work done on them.

#include <cstddef>
#include <cstdint>

class PixelBuffer {
 public:
  PixelBuffer() = default;
  // Zero-filled block of size bytes; throws the out-of-memory failure when the
  // system refuses it.
  explicit PixelBuffer(std::size_t size);
  ~PixelBuffer();
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  [[nodiscard]] std::uint8_t* data() { return data_; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

  // Blocks from this size up are mapped (and on huge pages) rather than taken
  // from the heap.
  static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped, 0 for a heap block
  void* mapBase_ = nullptr;
};
