#pragma once
// The source picture as the fast rotation reads it: where each pixel is
// stored and how its colour is found, for every format a picture can hold.
// 24-bit and plain 32-bit pixels are read as they are; every other format is
// read where it is, through a table of the colour of each stored value or
// channel value, so no converted copy of the source is made.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/graphics/TBitmap.h"

namespace imaging::rotation {

// 32-bit pixels with bit fields: each channel's part of the row pixel, by
// the channel's value (pixel & mask) >> shift.
struct FieldTables {
  struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    const std::uint32_t* part = nullptr;
  };
  Channel red, green, blue;
};

// The source rows as read: the pixel (x, y) at address y·pitch + x·step from
// row0, counted in bytes, or in bits for pixels of fewer than 8 bits.
struct Source {
  const std::uint8_t* row0 = nullptr;
  std::ptrdiff_t pitch = 0;
  int width = 0;
  int height = 0;
  // Reading a 24-bit pixel as a 32-bit word takes one byte past it: harmless
  // except for the last pixel in memory when rows have no padding. That
  // pixel's row, or -1.
  int edgeRow = -1;
  // The rows from the lowest address: row y at low + y'·lowPitch with
  // y' = y, or y' = flip − y when rows are stored bottom-up (flip = H − 1).
  const std::uint8_t* low = nullptr;
  std::uint64_t lowPitch = 0;
  std::uint64_t flip = 0;
  // For 1-, 4-, 8- and 16-bit pixels: the colour of every stored value, as
  // the low three bytes of a row pixel (indices past the colour table are
  // black).
  const std::uint32_t* table = nullptr;
  FieldTables fields;
};

struct NoLookup {};

// How a source pixel of Bits bits (with bit fields or not) is stored and
// read: its address step and what its colour is looked up in.
template <int Bits, bool Fields = false>
struct Stored {
  static constexpr bool kPacked = Bits < 8;
  // Read as they are, and by the AVX2 gather: 24 bits, and 32 without fields.
  static constexpr bool kPlain = Bits == 24 || (Bits == 32 && !Fields);
  static constexpr int kStep = kPacked ? Bits : Bits / 8;  // address units per pixel
  using Lookup = std::conditional_t<kPlain, NoLookup, std::conditional_t<Fields, FieldTables, const std::uint32_t*>>;

  static Lookup LookupOf(const Source& src) {
    if constexpr (kPlain) {
      return {};
    } else if constexpr (Fields) {
      return src.fields;
    } else {
      return src.table;
    }
  }
  // The byte holding the address, and the bytes a run of `units` address
  // units touches at most.
  static const std::uint8_t* ByteOf(const std::uint8_t* row0, std::ptrdiff_t at) {
    return row0 + (kPacked ? at >> 3 : at);
  }
  static std::size_t BytesOf(std::size_t units) { return kPacked ? (units + 7) / 8 + 1 : units; }

  // The pixel as the low three bytes B, G, R of a row pixel; the plain form
  // may read a byte past a 24-bit pixel, whose value lands in the unused top
  // byte.
  static std::uint32_t Fetch(const std::uint8_t* row0, std::ptrdiff_t at, [[maybe_unused]] const Lookup& look) {
    if constexpr (kPacked) {
      const SubBytePlace place = PlaceOfBit(at, Bits);
      return look[(row0[place.byte] >> place.shift) & ((1u << Bits) - 1)];
    } else if constexpr (Bits == 8) {
      return look[row0[at]];
    } else if constexpr (Bits == 16) {
      std::uint16_t stored;
      std::memcpy(&stored, row0 + at, 2);
      return look[stored];
    } else if constexpr (Bits == 24) {
      std::uint16_t low;
      std::memcpy(&low, row0 + at, 2);
      return low | (static_cast<std::uint32_t>(row0[at + 2]) << 16);
    } else {
      std::uint32_t v;
      std::memcpy(&v, row0 + at, 4);
      if constexpr (Fields) {
        return look.red.part[(v & look.red.mask) >> look.red.shift] |
               look.green.part[(v & look.green.mask) >> look.green.shift] |
               look.blue.part[(v & look.blue.mask) >> look.blue.shift];
      } else {
        return v;
      }
    }
  }
};

// A picture made ready to be read: it shares the picture's pixels (so they
// stay intact should the rendering's target be the same picture: the
// target's first row access then gets it pixels of its own), holds the
// tables its format is read through, and the Source that reads it.
class SourcePixels {
 public:
  // pic must not be empty.
  explicit SourcePixels(const TBitmap& pic);
  SourcePixels(const SourcePixels&) = delete;
  SourcePixels& operator=(const SourcePixels&) = delete;

  [[nodiscard]] const Source& View() const { return view_; }

  // Calls f(Stored<...>{}) with the reader of this picture's format.
  template <class F>
  void Visit(F&& f) const {
    switch (bits_) {
      case 1: f(Stored<1>{}); break;
      case 4: f(Stored<4>{}); break;
      case 8: f(Stored<8>{}); break;
      case 16: f(Stored<16>{}); break;
      case 24: f(Stored<24>{}); break;
      default:
        if (fields_) {
          f(Stored<32, true>{});
        } else {
          f(Stored<32>{});
        }
    }
  }

 private:
  TBitmap picture_;
  int bits_ = 0;
  bool fields_ = false;
  std::vector<std::uint32_t> table_, red_, green_, blue_;
  Source view_;
};

}  // namespace imaging::rotation
