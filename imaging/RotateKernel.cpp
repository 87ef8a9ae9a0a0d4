#include "imaging/RotateKernel.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "imaging/BandScheduler.h"
#include "imaging/CpuFeatures.h"
#include "imaging/RotateChain.h"

#if defined(__FAST_MATH__)
#error "the rotation needs exact floating-point semantics; build without -ffast-math"
#endif

namespace imaging::rotation {

// ---- Quarter turns -------------------------------------------------------

namespace {

// An upper bound of the distance between every value of one chain and its
// lattice point, or a value >= 1 when no useful bound holds.
long double ChainDrift(long double start, long double du, long double dr, RotatedExtent extent) {
  const long double tw = extent.width, th = extent.height;
  // Distance of the exact sums from the lattice: u·(du − round du) + r·(dr −
  // round dr) for u <= TW (the value after the last pixel feeds the row
  // step) and r < TH. The subtractions are exact (Sterbenz).
  const long double drift = tw * std::fabs(du - std::nearbyint(du)) + th * std::fabs(dr - std::nearbyint(dr));
  if (!(drift < 1)) return 1;
  // Rounding: per row TW additions and three operations of the row step,
  // each off by at most half a unit of its result; all results are below
  // 2^e in magnitude while the chain stays within 1 of the lattice.
  const long double magnitude = std::fabs(start) + tw + th + 2;
  const int e = std::ilogb(magnitude) + 1;
  const long double operations = th * (tw + 3) + 3;
  const long double rounding = operations * std::ldexp(1.0L, e - 64);
  // Generous slack for rounding in this bound's own arithmetic.
  return (drift + rounding) * (1 + 0x1p-20L) + 0x1p-60L;
}

// Whether ⌊start + drift⌋ = ⌊start⌋ for every |drift| <= bound.
bool FloorStays(long double start, long double bound) {
  const long double fraction = start - std::floor(start);  // exact
  return bound < fraction && bound < 1 - fraction;
}

}  // namespace

Lattice QuarterTurnLattice(Position start, Trig t, RotatedExtent extent) {
  Lattice lattice;
  if (!std::isfinite(start.xs) || !std::isfinite(start.ys)) return lattice;
  // x moves by c per pixel and s per row, y by −s per pixel and c per row.
  const long double driftX = ChainDrift(start.xs, t.c, t.s, extent);
  const long double driftY = ChainDrift(start.ys, -t.s, t.c, extent);
  if (!FloorStays(start.xs, driftX) || !FloorStays(start.ys, driftY)) return lattice;
  if (std::fabs(start.xs) > 0x1p40L || std::fabs(start.ys) > 0x1p40L) return lattice;
  const int roundC = static_cast<int>(std::nearbyint(t.c));
  const int roundS = static_cast<int>(std::nearbyint(t.s));
  lattice.exact = true;
  lattice.x0 = static_cast<std::int64_t>(std::floor(start.xs));
  lattice.y0 = static_cast<std::int64_t>(std::floor(start.ys));
  lattice.xu = roundC;
  lattice.xr = roundS;
  lattice.yu = -roundS;
  lattice.yr = roundC;
  return lattice;
}

// ---- Writing the rows ----------------------------------------------------

namespace {

// Rows of the result written together: for a quarter turn they read
// neighbouring source columns, so each source line is fetched once per band.
constexpr int kBandRows = 64;
// How many steps ahead source and target lines are asked for.
constexpr int kAheadSource = 8;
constexpr int kAheadTarget = 64;
// Other angles: rows per band. A band is rendered piece by piece along its
// rows, each row's piece reading about kPieceLines cache lines of the source
// (within the first-level cache), which the next rows read again; they read
// a few new lines too, which nothing fetches ahead for a pattern this
// irregular: each row asks for the lines of the row kPrefetchRows below it.
constexpr int kRunBandRows = 128;
constexpr int kPieceLines = 400;
constexpr int kPrefetchRows = 8;

// Asks for the line holding base + offset (which may lie outside the picture:
// a prefetch never faults).
inline void PrefetchAt(const std::uint8_t* base, std::ptrdiff_t offset) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) +
                                                   static_cast<std::uintptr_t>(offset)));
}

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

// Four pixels of a segment at a time: the positions as four 64-bit lanes,
// one gather of four 32-bit words, packed to the target's pixel size and
// stored as one 16-byte block. Stores for a 24-bit target reach two pixels
// past the four, so the loop stops two pixels short. The lines `ahead` bytes
// past the first and third pixel are fetched for the rows below (two of the
// four suffice: they lie on both source rows the four touch). Returns the
// pixels done.
template <int SB, int DB>
[[gnu::target("avx2"), gnu::noinline]] int RenderSegmentAvx2(std::uint8_t* o, const std::uint8_t* low,
                                                            std::uint64_t lowPitch, std::uint64_t flip,
                                                            std::uint64_t mx, std::uint64_t dmx, int sx,
                                                            std::uint64_t my, std::uint64_t dmy, int sy, int n,
                                                            std::ptrdiff_t ahead) {
  constexpr int kReach = DB == 3 ? 2 : 0;
  if (low == nullptr || n < 4 + kReach) return 0;
  __m256i vx = _mm256_set_epi64x(static_cast<long long>(mx + 3 * dmx), static_cast<long long>(mx + 2 * dmx),
                                 static_cast<long long>(mx + dmx), static_cast<long long>(mx));
  __m256i vy = _mm256_set_epi64x(static_cast<long long>(my + 3 * dmy), static_cast<long long>(my + 2 * dmy),
                                 static_cast<long long>(my + dmy), static_cast<long long>(my));
  const __m256i stepX = _mm256_set1_epi64x(static_cast<long long>(4 * dmx));
  const __m256i stepY = _mm256_set1_epi64x(static_cast<long long>(4 * dmy));
  const __m128i shiftX = _mm_cvtsi32_si128(sx), shiftY = _mm_cvtsi32_si128(sy);
  // y' = flip − y as (y XOR m) − m + flip with m all ones, or y itself.
  const __m256i negate = _mm256_set1_epi64x(flip != 0 ? -1 : 0);
  const __m256i top = _mm256_set1_epi64x(static_cast<long long>(flip));
  const __m256i pitch = _mm256_set1_epi64x(static_cast<long long>(lowPitch));
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  int i = 0;
  for (; i + 4 + kReach <= n; i += 4) {
    const __m256i x = _mm256_srl_epi64(vx, shiftX);
    __m256i y = _mm256_srl_epi64(vy, shiftY);
    y = _mm256_add_epi64(_mm256_sub_epi64(_mm256_xor_si256(y, negate), negate), top);
    const __m256i column = SB == 3 ? _mm256_add_epi64(x, _mm256_add_epi64(x, x)) : _mm256_slli_epi64(x, 2);
    const __m256i offset = _mm256_add_epi64(_mm256_mul_epu32(y, pitch), column);
    __m128i pixels = _mm256_i64gather_epi32(reinterpret_cast<const int*>(low), offset, 1);
    PrefetchAt(low, _mm256_extract_epi64(offset, 0) + ahead);
    PrefetchAt(low, _mm256_extract_epi64(offset, 2) + ahead);
    if constexpr (DB == 3) {
      pixels = _mm_shuffle_epi8(pixels, pack);
    } else {
      pixels = _mm_and_si128(pixels, colour);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + DB * i), pixels);
    vx = _mm256_add_epi64(vx, stepX);
    vy = _mm256_add_epi64(vy, stepY);
  }
  return i;
}

inline std::uint32_t FetchWide(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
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

// `count` pixels of one run segment, one at a time: the position's integer
// forms step by dmx and dmy, and the pixel's floor is the form shifted right;
// the line `ahead` address units on is fetched for the rows below.
// Kept out of line: with only the loop's own values live, they all stay in
// registers.
template <class Px, int DB, bool Wide>
[[gnu::noinline]] int RenderSegment(std::uint8_t* o, const std::uint8_t* row0, std::ptrdiff_t pitch,
                                    const typename Px::Lookup look, std::uint64_t mx, std::uint64_t dmx, int sx,
                                    std::uint64_t my, std::uint64_t dmy, int sy, int count, std::ptrdiff_t ahead) {
  for (int i = 0; i < count; ++i) {
    const std::ptrdiff_t at =
        static_cast<std::ptrdiff_t>(my >> sy) * pitch + static_cast<std::ptrdiff_t>(mx >> sx) * Px::kStep;
    PrefetchAt(row0, Px::kPacked ? (at + ahead) >> 3 : at + ahead);
    PutFast<DB>(o, Wide ? FetchWide(row0 + at) : Px::Fetch(row0, at, look));
    o += DB;
    mx += dmx;
    my += dmy;
  }
  return count;
}

// Pixels [from, to) of one row, all inside the source; spanEnd is where the
// row's inside part ends (its last pixel is stored exactly). ix and iy are
// the runs holding `from`, kept between calls; `ahead` is the source address
// step of kPrefetchRows rows down.
template <class Px, int DB>
void RenderRunSpan(std::uint8_t* out, const Source& src, const std::vector<Run>& rx, const std::vector<Run>& ry,
                   std::size_t& ix, std::size_t& iy, int from, int to, int spanEnd, bool vector,
                   std::ptrdiff_t ahead) {
  const std::uint8_t* const row0 = src.row0;
  const std::ptrdiff_t pitch = src.pitch;
  int k = from;
  while (k < to) {
    while (rx[ix].end <= k) ++ix;
    while (ry[iy].end <= k) ++iy;
    const Run& a = rx[ix];
    const Run& b = ry[iy];
    assert(a.kind == Run::Kind::Scaled && b.kind == Run::Kind::Scaled);
    const int end = std::min({a.end, b.end, to});
    const std::uint64_t dmx = static_cast<std::uint64_t>(a.dm), dmy = static_cast<std::uint64_t>(b.dm);
    const std::uint64_t mx = a.m + static_cast<std::uint64_t>(k - a.begin) * dmx;
    const std::uint64_t my = b.m + static_cast<std::uint64_t>(k - b.begin) * dmy;
    const int sx = a.shift, sy = b.shift;
    const int fastEnd = end == spanEnd ? end - 1 : end;
    std::uint8_t* o = out + static_cast<std::ptrdiff_t>(DB) * k;
    if (k < fastEnd) {
      // x and y are monotone: the ends of the segment bound them.
      // Table lookups read the stored value alone.
      constexpr bool kIn24 = Px::kPlain && Px::kStep == 3;
      bool wide = Px::kPlain && (!kIn24 || src.edgeRow < 0);
      if (kIn24 && !wide) {
        const std::int64_t x1 = a.Floor(fastEnd - 1), y0 = b.Floor(k), y1 = b.Floor(fastEnd - 1);
        wide = std::max(a.Floor(k), x1) < src.width - 1 || src.edgeRow < std::min(y0, y1) ||
               src.edgeRow > std::max(y0, y1);
      }
      const int n = fastEnd - k;
      int done = 0;
      const typename Px::Lookup look = Px::LookupOf(src);
      if constexpr (Px::kPlain) {
        if (wide && vector) {
          done = RenderSegmentAvx2<Px::kStep, DB>(o, src.low, src.lowPitch, src.flip, mx, dmx, sx, my, dmy, sy, n,
                                                  ahead);
        }
        const std::uint64_t skip = static_cast<std::uint64_t>(done);
        if (wide) {
          RenderSegment<Px, DB, true>(o + DB * done, row0, pitch, look, mx + skip * dmx, dmx, sx, my + skip * dmy,
                                      dmy, sy, n - done, ahead);
        }
      }
      if (!wide) RenderSegment<Px, DB, false>(o, row0, pitch, look, mx, dmx, sx, my, dmy, sy, n, ahead);
      o += static_cast<std::ptrdiff_t>(DB) * n;
      k = fastEnd;
    }
    if (k < end) {
      const std::uint64_t steps = static_cast<std::uint64_t>(k - a.begin);
      const std::uint64_t lx = (a.m + steps * dmx) >> sx;
      const std::uint64_t ly = (b.m + static_cast<std::uint64_t>(k - b.begin) * dmy) >> sy;
      PutExact<DB>(o, Px::Fetch(row0, static_cast<std::ptrdiff_t>(ly) * pitch + static_cast<std::ptrdiff_t>(lx) * Px::kStep,
                                Px::LookupOf(src)));
      ++k;
    }
  }
}

// The in-bounds u of b + a·u in [0, limit), as [lo, hi) within [0, n).
std::pair<std::int64_t, std::int64_t> LinearBounds(std::int64_t b, int a, std::int64_t limit, std::int64_t n) {
  std::int64_t lo = 0, hi = n;
  if (a == 0) {
    if (b < 0 || b >= limit) hi = 0;
  } else if (a > 0) {
    lo = std::max(lo, -b);
    hi = std::min(hi, limit - b);
  } else {
    lo = std::max(lo, b - limit + 1);
    hi = std::min(hi, b + 1);
  }
  return {lo, hi};
}

// ---- Bands ---------------------------------------------------------------
//
// A rendering is cut into bands of rows (see BandScheduler.h). Preparing a
// band traces the chain through its rows, so it follows the bands in order:
// the chain runs through the whole picture.

// Other angles: the chain is traced row by row, but the pixels are fetched
// for a band of rows at a time, piece by piece along the rows, so that the
// source area a piece reads stays in the cache while the band's other rows
// read it again.
template <class Px, int DB>
class RunPlan {
 public:
  static constexpr int kRows = kRunBandRows;
  struct RowTrace {
    std::vector<Run> rx, ry;
    int lo = 0, hi = 0;
  };
  struct Scratch {
    Scratch() : rows(kRows) {}
    std::vector<RowTrace> rows;
    int first = 0, last = 0;  // the columns some row of the band takes from the source
  };

  RunPlan(const Source& src, Trig t, RotatedExtent extent, Position start, std::uint32_t background, bool vector)
      : src_(src),
        stepX_(t.c),
        stepY_(-t.s),  // ys − s is ys + (−s), the same rounded operation
        rowStep_(RowStep(t, extent)),
        width_(extent.width),
        p_(start),
        bg_(extent.width, background),
        vector_(vector),
        piece_(PieceFor(t)),
        ahead_(Ahead(src, t)) {}

  void Prepare(int /*first*/, int count, Scratch& band) {
    band.first = width_;
    band.last = 0;
    for (int i = 0; i < count; ++i) {
      RowTrace& row = band.rows[static_cast<std::size_t>(i)];
      const auto [xEnd, yEnd] = TraceChains(p_.xs, stepX_, row.rx, p_.ys, stepY_, row.ry, width_);
      p_.xs = rowStep_.xs + xEnd;
      p_.ys = rowStep_.ys + yEnd;
      const auto [lx, hx] = InBounds(row.rx, width_, src_.width);
      const auto [ly, hy] = InBounds(row.ry, width_, src_.height);
      row.lo = std::max(lx, ly);
      row.hi = std::min(hx, hy);
      if (row.lo >= row.hi) row.lo = row.hi = 0;
      band.first = std::min(band.first, row.lo);
      band.last = std::max(band.last, row.hi);
    }
  }

  void Fill(int /*first*/, int count, const Scratch& band, BandRows out) const {
    for (int i = 0; i < count; ++i) {
      const RowTrace& row = band.rows[static_cast<std::size_t>(i)];
      bg_.Around(out.base + i * out.pitch, row.lo, row.hi);
    }
    std::size_t ix[kRows] = {}, iy[kRows] = {};
    for (int u0 = band.first; u0 < band.last; u0 += piece_) {
      const int u1 = std::min(u0 + piece_, band.last);
      for (int i = 0; i < count; ++i) {
        const RowTrace& row = band.rows[static_cast<std::size_t>(i)];
        const int a = std::max(u0, row.lo), b = std::min(u1, row.hi);
        if (a < b) {
          RenderRunSpan<Px, DB>(out.base + i * out.pitch, src_, row.rx, row.ry, ix[i], iy[i], a, b, row.hi, vector_,
                                ahead_);
        }
      }
    }
  }

 private:
  const Source& src_;
  const StepTable stepX_, stepY_;
  const Position rowStep_;
  const int width_;
  Position p_;  // the chain's position at the start of the next band
  const Background<DB> bg_;
  const bool vector_;
  const int piece_;
  const std::ptrdiff_t ahead_;

  // Pixels per piece: a step along a row moves |s| source rows and |c|
  // pixels, so a piece of n pixels reads about n·(|s| + |c|·bytes/64) lines.
  static int PieceFor(Trig t) {
    const long double bytes = Px::kPacked ? Px::kStep / 8.0L : Px::kStep;
    const long double linesPerPixel = std::fabs(t.s) + std::fabs(t.c) * bytes / 64;
    return static_cast<int>(std::clamp<long double>(kPieceLines / linesPerPixel, 256, 2048));
  }
  // A row down moves s pixels and c rows.
  static std::ptrdiff_t Ahead(const Source& src, Trig t) {
    return static_cast<std::ptrdiff_t>(std::lround(kPrefetchRows * t.s)) * Px::kStep +
           static_cast<std::ptrdiff_t>(std::lround(kPrefetchRows * t.c)) * src.pitch;
  }
};

// Quarter turns: every row is an index copy, and a band needs no preparation.
template <class Px, int DB>
class LatticePlan {
 public:
  static constexpr int kRows = kBandRows;
  struct Scratch {};

  LatticePlan(const Source& src, const Lattice& m, RotatedExtent extent, std::uint32_t background)
      : src_(src), m_(m), width_(extent.width), bg_(extent.width, background) {}

  void Prepare(int /*first*/, int /*count*/, Scratch& /*band*/) {}

  void Fill(int r0, int rows, const Scratch& /*band*/, BandRows out) const {
    const Source& src = src_;
    const Lattice& m = m_;
    const typename Px::Lookup look = Px::LookupOf(src);
    const std::uint8_t* const row0 = src.row0;
    constexpr int SB = Px::kStep;
    const int tw = width_;
    // Source step from one pixel of a row to the next, and from one row to the next.
    const std::ptrdiff_t stepU = static_cast<std::ptrdiff_t>(m.xu) * SB + m.yu * src.pitch;
    const std::ptrdiff_t stepR = static_cast<std::ptrdiff_t>(m.xr) * SB + m.yr * src.pitch;
    const std::ptrdiff_t outPitch = out.pitch;
    std::uint8_t* const band = out.base;
    struct RowPlan {
      std::ptrdiff_t in;  // address of the source pixel of u = lo
      int lo, hi;
    };
    RowPlan plan[kBandRows]{};
    bool uniform = true;
    for (int i = 0; i < rows; ++i) {
      const int r = r0 + i;
      const std::int64_t bx = m.x0 + static_cast<std::int64_t>(m.xr) * r;
      const std::int64_t by = m.y0 + static_cast<std::int64_t>(m.yr) * r;
      const auto [lx, hx] = LinearBounds(bx, m.xu, src.width, tw);
      const auto [ly, hy] = LinearBounds(by, m.yu, src.height, tw);
      std::int64_t lo = std::max(lx, ly), hi = std::min(hx, hy);
      if (lo >= hi) lo = hi = 0;
      RowPlan& row = plan[i];
      row.lo = static_cast<int>(lo);
      row.hi = static_cast<int>(hi);
      row.in = lo < hi ? (by + m.yu * lo) * src.pitch + (bx + m.xu * lo) * SB : 0;
      uniform = uniform && row.lo == plan[0].lo && row.hi == plan[0].hi;
      bg_.Around(band + i * outPitch, row.lo, row.hi);
    }
    if (uniform && plan[0].lo < plan[0].hi && (stepR == SB || stepR == -SB)) {
      // A quarter turn: the band's rows are neighbouring source columns. Go
      // along the source column by column of the result, reading each source
      // row's piece of the band as one short run and writing one pixel into
      // every row of the band; fetch ahead what the next steps need.
      const int lo = plan[0].lo, hi = plan[0].hi;
      const std::ptrdiff_t pieceLow = stepR < 0 ? (rows - 1) * stepR : 0;
      const std::size_t pieceBytes = Px::BytesOf(static_cast<std::size_t>(rows) * SB);
      for (int u = lo; u < hi; ++u) {
        std::ptrdiff_t in = plan[0].in + (u - lo) * stepU;
        if (u + kAheadSource < hi) {
          const std::uint8_t* ahead = Px::ByteOf(row0, in + kAheadSource * stepU + pieceLow);
          for (std::size_t b = 0; b < pieceBytes; b += 64) __builtin_prefetch(ahead + b);
          __builtin_prefetch(ahead + pieceBytes - 1);
        }
        std::uint8_t* o = band + static_cast<std::ptrdiff_t>(u) * DB;
        if ((u & 15) == 0 && u + kAheadTarget < hi) {
          for (int i = 0; i < rows; ++i) __builtin_prefetch(o + i * outPitch + kAheadTarget * DB, 1);
        }
        if (u + 1 < hi) {
          for (int i = 0; i < rows; ++i, in += stepR, o += outPitch) PutFast<DB>(o, Px::Fetch(row0, in, look));
        } else {
          for (int i = 0; i < rows; ++i, in += stepR, o += outPitch) PutExact<DB>(o, Px::Fetch(row0, in, look));
        }
      }
      return;
    }
    for (int i = 0; i < rows; ++i) {
      const RowPlan& row = plan[i];
      if (row.lo >= row.hi) continue;
      std::ptrdiff_t in = row.in;
      std::uint8_t* o = band + i * outPitch + static_cast<std::ptrdiff_t>(DB) * row.lo;
      if constexpr (Px::kPlain && SB == 3 && DB == 3) {
        if (stepU == SB) {  // no turn: the source row as it is
          std::memcpy(o, row0 + in, static_cast<std::size_t>(row.hi - row.lo) * DB);
          continue;
        }
      }
      for (int u = row.lo; u < row.hi - 1; ++u) {
        PutFast<DB>(o, Px::Fetch(row0, in, look));
        o += DB;
        in += stepU;
      }
      PutExact<DB>(o, Px::Fetch(row0, in, look));
    }
  }

 private:
  const Source& src_;
  const Lattice m_;
  const int width_;
  const Background<DB> bg_;
};

// A plan as the scheduler's job: each worker keeps its own band preparation
// and renders the band into the rows the target gives it.
template <class Plan>
class PlanJob : public BandJob {
 public:
  PlanJob(Plan& plan, BandTarget& target) : plan_(plan), target_(target) {}
  void Start(int workers) override { scratch_.resize(static_cast<std::size_t>(workers)); }
  void Prepare(int worker, int first, int count) override {
    plan_.Prepare(first, count, scratch_[static_cast<std::size_t>(worker)]);
  }
  void Fill(int worker, int first, int count) override {
    const BandRows out = target_.Begin(worker, first, count);
    plan_.Fill(first, count, scratch_[static_cast<std::size_t>(worker)], out);
    target_.End(worker, first, count);
  }

 private:
  Plan& plan_;
  BandTarget& target_;
  std::vector<typename Plan::Scratch> scratch_;
};

template <class Plan>
void RunPlanBands(Plan& plan, int height, BandTarget& target, ProgressSink& progress, int threads) {
  PlanJob<Plan> job(plan, target);
  RunBands(job, height, Plan::kRows, progress, threads);
}

template <class Px, int DB>
void Render(BandTarget& target, const Source& src, Trig t, RotatedExtent extent, std::uint32_t background,
            ProgressSink& progress, DirectPaths paths) {
  const Position start = StartPosition(src.width, src.height, extent, t);
  const Lattice lattice = paths.lattice ? QuarterTurnLattice(start, t, extent) : Lattice{};
  if (lattice.exact) {
    LatticePlan<Px, DB> plan(src, lattice, extent, background);
    RunPlanBands(plan, extent.height, target, progress, paths.threads);
  } else {
    RunPlan<Px, DB> plan(src, t, extent, start, background, paths.vector && Cpu().avx2);
    RunPlanBands(plan, extent.height, target, progress, paths.threads);
  }
}

template <class Px>
void RenderInto(BandTarget& target, const Source& src, Trig t, RotatedExtent extent, std::uint32_t background,
                ProgressSink& progress, DirectPaths paths) {
  if (target.BytesPerPixel() == 3) {
    Render<Px, 3>(target, src, t, extent, background, progress, paths);
  } else {
    Render<Px, 4>(target, src, t, extent, background, progress, paths);
  }
}

// The rows of a picture of the turned picture's size.
class BitmapTarget : public BandTarget {
 public:
  explicit BitmapTarget(TBitmap& target) {
    out0_ = target.ScanLine(0);
    pitch_ = target.Height() > 1 ? target.ScanLine(1) - out0_ : 0;
    bytesPerPixel_ = target.BitCount() / 8;
  }
  [[nodiscard]] int BytesPerPixel() const override { return bytesPerPixel_; }
  BandRows Begin(int /*worker*/, int first, int /*count*/) override { return {out0_ + first * pitch_, pitch_}; }
  void End(int /*worker*/, int /*first*/, int /*count*/) override {}

 private:
  std::uint8_t* out0_ = nullptr;
  std::ptrdiff_t pitch_ = 0;
  int bytesPerPixel_ = 3;
};

// The row pixel of every value a 1-, 4-, 8- or 16-bit pixel of pic can
// store, as the picture's own decoding gives it.
std::vector<std::uint32_t> StoredValueColours(const TBitmap& pic) {
  if (pic.BitCount() <= 8) return pic.ColorTable();  // 2^bits entries, black past the stored table
  constexpr int kValues = 1 << 16;
  TBitmapFormat format = pic.Format();
  format.topDown = true;
  TBitmap values(kValues, 1, format);
  std::uint8_t* row = values.ScanLine(0);
  for (int v = 0; v < kValues; ++v) {
    const auto stored = static_cast<std::uint16_t>(v);
    std::memcpy(row + 2 * static_cast<std::size_t>(v), &stored, 2);
  }
  std::vector<std::uint32_t> table(kValues);
  values.DecodeRow(0, table.data());
  return table;
}

// The widest channel of 32-bit pixels with bit fields that is read through a
// table of its values (256 KiB at most); wider ones are rare enough to be
// converted whole.
constexpr int kWidestTabledChannel = 16;

// How many values a channel can hold: the stored bits shifted down, plus one.
std::uint64_t ChannelValues(std::uint32_t mask) {
  return mask == 0 ? 1 : std::uint64_t{mask >> std::countr_zero(mask)} + 1;
}

bool FieldsTabled(const TBitmapFormat& f) {
  constexpr std::uint64_t kValues = std::uint64_t{1} << kWidestTabledChannel;
  return ChannelValues(f.redMask) <= kValues && ChannelValues(f.greenMask) <= kValues &&
         ChannelValues(f.blueMask) <= kValues;
}

// A channel's part of the row pixel for every value of it, as the picture's
// own decoding gives it: the channel reads only the bits of its mask, so a
// pixel holding the value alone gives its part (byte `shift` / 8 of the row
// pixel).
std::vector<std::uint32_t> ChannelParts(const TBitmap& pic, std::uint32_t mask, int partShift,
                                        FieldTables::Channel& channel) {
  const auto values = static_cast<std::uint32_t>(ChannelValues(mask));
  channel.mask = mask;
  channel.shift = mask == 0 ? 0 : std::countr_zero(mask);
  TBitmapFormat format = pic.Format();
  format.topDown = true;
  TBitmap stored(static_cast<int>(values), 1, format);
  std::uint8_t* row = stored.ScanLine(0);
  for (std::uint32_t v = 0; v < values; ++v) {
    const std::uint32_t pixel = v << channel.shift;
    std::memcpy(row + 4 * static_cast<std::size_t>(v), &pixel, 4);
  }
  std::vector<std::uint32_t> parts(values);
  stored.DecodeRow(0, parts.data());
  for (std::uint32_t& part : parts) part &= std::uint32_t{0xFF} << partShift;
  return parts;
}

}  // namespace

bool DirectApplies(const TBitmap& target, int x, int y, RotatedExtent extent) {
  return x == 0 && y == 0 && (target.BitCount() == 24 || target.BitCount() == 32) &&
         !target.Format().bitfields && target.Width() == extent.width && target.Height() == extent.height;
}

void RenderRotated(BandTarget& target, int angle, const TBitmap& src, TColor bkColor, ProgressSink& progress,
                   DirectPaths paths) {
  assert(!src.Empty());
  const Trig t = AngleTrig(angle);
  const std::uint32_t background = ColorToRowPixel(bkColor);
  // A copy shares src's pixels and keeps them intact should the target be
  // the same picture: the target's first row access then gets it its own
  // pixels.
  TBitmap source = src;
  // Every format is read where it is, through the colour of each stored
  // value or of each channel value; only bit fields with a channel too wide
  // for a table are converted whole.
  if (source.BitCount() == 32 && source.Format().bitfields && !FieldsTabled(source.Format())) {
    source.SetPixelFormat(TPixelFormat::pf32bit);
  }
  const TBitmap& in = source;
  const int bits = in.BitCount();
  // Bit fields that give each channel a whole byte of its own decode as plain
  // pixels do, and are read as such.
  const TBitmapFormat& format = in.Format();
  const bool fields = bits == 32 && format.bitfields &&
                      !(format.redMask == 0xFF0000 && format.greenMask == 0xFF00 && format.blueMask == 0xFF);
  Source s;
  std::vector<std::uint32_t> table, red, green, blue;
  if (bits <= 16) table = StoredValueColours(in);
  if (fields) {
    red = ChannelParts(in, format.redMask, 16, s.fields.red);
    green = ChannelParts(in, format.greenMask, 8, s.fields.green);
    blue = ChannelParts(in, format.blueMask, 0, s.fields.blue);
    s.fields.red.part = red.data();
    s.fields.green.part = green.data();
    s.fields.blue.part = blue.data();
  }
  s.table = table.data();
  s.width = in.Width();
  s.height = in.Height();
  s.row0 = in.ScanLine(0);
  s.pitch = s.height > 1 ? in.ScanLine(1) - in.ScanLine(0) : 0;
  const bool bottomUp = s.pitch < 0;
  s.low = bottomUp ? s.row0 + (s.height - 1) * s.pitch : s.row0;
  s.lowPitch = static_cast<std::uint64_t>(bottomUp ? -s.pitch : s.pitch);
  s.flip = bottomUp ? static_cast<std::uint64_t>(s.height - 1) : 0;
  if (s.lowPitch >= (std::uint64_t{1} << 32)) s.low = nullptr;  // the vector loop multiplies 32 by 32 bits
  if (bits == 24 && in.Stride() == 3 * static_cast<std::size_t>(s.width)) {
    s.edgeRow = in.Format().topDown ? s.height - 1 : 0;
  }
  if (bits < 8) s.pitch *= 8;  // addresses count bits
  const RotatedExtent extent = Extent(s.width, s.height, t);
  progress.SetMax(extent.height - 1);
  switch (bits) {
    case 1: RenderInto<Stored<1>>(target, s, t, extent, background, progress, paths); break;
    case 4: RenderInto<Stored<4>>(target, s, t, extent, background, progress, paths); break;
    case 8: RenderInto<Stored<8>>(target, s, t, extent, background, progress, paths); break;
    case 16: RenderInto<Stored<16>>(target, s, t, extent, background, progress, paths); break;
    case 24: RenderInto<Stored<24>>(target, s, t, extent, background, progress, paths); break;
    default:
      if (fields) {
        RenderInto<Stored<32, true>>(target, s, t, extent, background, progress, paths);
      } else {
        RenderInto<Stored<32>>(target, s, t, extent, background, progress, paths);
      }
  }
}

void DrawRotatedDirect(TBitmap& target, int angle, const TBitmap& src, TColor bkColor, ProgressSink& progress,
                       DirectPaths paths) {
  if (src.Empty()) {
    DrawRotatedReference(target, 0, 0, angle, src, bkColor, progress);
    return;
  }
  assert(DirectApplies(target, 0, 0, Extent(src.Width(), src.Height(), AngleTrig(angle))));
  // Shares src's pixels before the target's rows are taken: should the target
  // be src itself, taking its rows then gives it pixels of its own.
  const TBitmap source = src;
  BitmapTarget rows(target);
  RenderRotated(rows, angle, source, bkColor, progress, paths);
}

}  // namespace imaging::rotation
