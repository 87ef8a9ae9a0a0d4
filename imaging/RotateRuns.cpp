#include "imaging/RotateRuns.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "imaging/RotateChain.h"
#include "imaging/RotateGather.h"
#include "imaging/RotateRows.h"

#if defined(__FAST_MATH__)
#error "the rotation needs exact floating-point semantics; build without -ffast-math"
#endif

namespace imaging::rotation {
namespace {

// Rows per band. A band is rendered piece by piece along its rows, each
// row's piece reading about kPieceLines cache lines of the source (within
// the first-level cache), which the next rows read again; they read a few
// new lines too, which nothing fetches ahead for a pattern this irregular:
// each row asks for the lines of the row kPrefetchRows below it.
constexpr int kRunBandRows = 128;
constexpr int kPieceLines = 400;
constexpr int kPrefetchRows = 8;

inline std::uint32_t FetchWide(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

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

// ---- Bands ---------------------------------------------------------------
//
// Preparing a band traces the chain through its rows, so it follows the
// bands in order: the chain runs through the whole picture.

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

}  // namespace

void RenderRuns(BandTarget& target, const SourcePixels& src, Trig t, RotatedExtent extent, Position start,
                std::uint32_t background, ProgressSink& progress, bool vector, int threads) {
  src.Visit([&](auto stored) {
    using Px = decltype(stored);
    if (target.BytesPerPixel() == 3) {
      RunPlan<Px, 3> plan(src.View(), t, extent, start, background, vector);
      RunPlanBands(plan, extent.height, target, progress, threads);
    } else {
      RunPlan<Px, 4> plan(src.View(), t, extent, start, background, vector);
      RunPlanBands(plan, extent.height, target, progress, threads);
    }
  });
}

}  // namespace imaging::rotation
