#include "imaging/RotateLattice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "imaging/RotateRows.h"

#if defined(__FAST_MATH__)
#error "the rotation needs exact floating-point semantics; build without -ffast-math"
#endif

namespace imaging::rotation {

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

namespace {

// Rows of the result written together: they read neighbouring source
// columns, so each source line is fetched once per band.
constexpr int kBandRows = 64;
// How many steps ahead source and target lines are asked for.
constexpr int kAheadSource = 8;
constexpr int kAheadTarget = 64;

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

}  // namespace

void RenderLattice(BandTarget& target, const SourcePixels& src, const Lattice& lattice, RotatedExtent extent,
                   std::uint32_t background, ProgressSink& progress, int threads) {
  src.Visit([&](auto stored) {
    using Px = decltype(stored);
    if (target.BytesPerPixel() == 3) {
      LatticePlan<Px, 3> plan(src.View(), lattice, extent, background);
      RunPlanBands(plan, extent.height, target, progress, threads);
    } else {
      LatticePlan<Px, 4> plan(src.View(), lattice, extent, background);
      RunPlanBands(plan, extent.height, target, progress, threads);
    }
  });
}

}  // namespace imaging::rotation
