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
  // The bytes [offset, offset + size) of an open regular file, mapped
  // privately instead of copied: the pages stay those of the file cache until
  // written (a write changes this buffer, never the file). Once the file is
  // cut short, the bytes past its new end read as zeros, never as a bus
  // error. An empty buffer when no mapping can be had.
  static PixelBuffer MapFile(int fd, std::uint64_t offset, std::size_t size);
  // Has the system back the bytes [data, data + size) of a block with pages
  // now, clearing them, without changing a byte: another thread may be
  // filling the block meanwhile, and finds those pages ready. Does nothing
  // where the system cannot.
  static void Populate(std::uint8_t* data, std::size_t size);
  ~PixelBuffer();
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Writable bytes: a file mapping no longer matches its file from here on.
  [[nodiscard]] std::uint8_t* data() {
    fileMatches_ = false;
    return data_;
  }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // For a file mapping whose bytes were never handed out for writing: the
  // file (a descriptor the buffer holds open) and the offset of the first
  // byte in it, so that the bytes can be copied file to file. -1 otherwise.
  [[nodiscard]] int MatchingFile(std::uint64_t& offset) const {
    offset = fileOffset_;
    return fileMatches_ ? fileFd_ : -1;
  }

  // Blocks from this size up are mapped (and on huge pages) rather than taken
  // from the heap. Low on purpose: on virtual machines a page fault can cost
  // 10-20 us, so one huge page (about 0.2 ms to clear) is already cheaper than
  // the faults of a quarter of it in small pages.
  static constexpr std::size_t kMapThreshold = std::size_t{256} << 10;

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped, 0 for a heap block
  void* mapBase_ = nullptr;
  int guardSlot_ = -1;  // for a file mapping, its slot among the guarded ranges
  int fileFd_ = -1;     // for a file mapping, the file
  std::uint64_t fileOffset_ = 0;
  bool fileMatches_ = false;
};
