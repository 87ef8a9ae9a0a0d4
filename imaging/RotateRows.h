#pragma once
// Writing the turned picture's pixels into its rows, as drawing the literal
// routine's 32-bit image leaves them, for both renderings.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace imaging::rotation {

// Asks for the line holding base + offset (which may lie outside the picture:
// a prefetch never faults).
inline void PrefetchAt(const std::uint8_t* base, std::ptrdiff_t offset) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) +
                                                   static_cast<std::uintptr_t>(offset)));
}

// Stores a pixel as drawing a 32-bit image leaves it: three bytes in a 24-bit
// row, the word with a zero fourth byte in a 32-bit row. The fast form writes
// four bytes even into a 24-bit row; the extra byte lands on the next pixel,
// which is written afterwards.
template <int DB>
inline void PutFast(std::uint8_t* out, std::uint32_t v) {
  if constexpr (DB == 4) v &= 0xFFFFFFu;
  std::memcpy(out, &v, 4);
}
template <int DB>
inline void PutExact(std::uint8_t* out, std::uint32_t v) {
  if constexpr (DB == 4) v &= 0xFFFFFFu;
  std::memcpy(out, &v, DB);
}

// The background pixel for the parts of the turned picture's rows that the
// source does not cover.
template <int DB>
class Background {
 public:
  Background(int width, std::uint32_t pixel) : width_(width), row_(static_cast<std::size_t>(width) * DB) {
    for (std::size_t i = 0; i < row_.size(); i += DB) std::memcpy(row_.data() + i, &pixel, DB);
  }
  // Pixels [0, lo) and [hi, width) of a row.
  void Around(std::uint8_t* row, int lo, int hi) const {
    std::memcpy(row, row_.data(), static_cast<std::size_t>(lo) * DB);
    std::memcpy(row + static_cast<std::size_t>(hi) * DB, row_.data(), static_cast<std::size_t>(width_ - hi) * DB);
  }

 private:
  int width_;
  std::vector<std::uint8_t> row_;
};

}  // namespace imaging::rotation
