#include "platform/graphics/PixelBuffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "platform/sysutils/Exceptions.h"

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

PixelBuffer::PixelBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kMapThreshold) {
    data_ = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (data_ == nullptr) ThrowOutOfMemory();
    return;
  }
  // Map one huge page more than needed so the block can start on a 2 MiB
  // boundary; the kernel then backs it with huge pages where it can.
  if (size > SIZE_MAX - 2 * kHugePage) ThrowOutOfMemory();
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t total = rounded + kHugePage;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) ThrowOutOfMemory();
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t aligned = (addr + kHugePage - 1) & ~(kHugePage - 1);
  mapBase_ = base;
  mapped_ = total;
  data_ = reinterpret_cast<std::uint8_t*>(aligned);
  madvise(data_, rounded, MADV_HUGEPAGE);
}

PixelBuffer::~PixelBuffer() { release(); }

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      mapBase_(std::exchange(other.mapBase_, nullptr)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    mapBase_ = std::exchange(other.mapBase_, nullptr);
  }
  return *this;
}

void PixelBuffer::release() noexcept {
  if (mapped_ != 0) {
    munmap(mapBase_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
  mapBase_ = nullptr;
}
