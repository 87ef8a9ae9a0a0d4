#include "imaging/RotateKernel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

namespace imaging::rotation {
namespace {

static_assert(sizeof(long double) >= 10, "x87 extended format: 64-bit significand, 16-bit sign and exponent");

constexpr int kExponentBias = 16383;
constexpr std::uint64_t kBinadeBottom = std::uint64_t{1} << 63;  // significand of 2^e
constexpr std::uint64_t kBinadeTop = ~std::uint64_t{0};          // largest significand

// v = ±significand × 2^(e − 63); normal means the significand's top bit is set.
struct Parts {
  bool negative = false;
  bool normal = false;
  int e = 0;
  std::uint64_t significand = 0;
};

Parts Split(long double v) {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &v, sizeof v);
  Parts p;
  std::uint16_t signExponent = 0;
  std::memcpy(&p.significand, bytes, 8);
  std::memcpy(&signExponent, bytes + 8, 2);
  p.negative = (signExponent >> 15) != 0;
  const int biased = signExponent & 0x7FFF;
  p.normal = biased != 0 && biased != 0x7FFF && (p.significand >> 63) != 0;
  p.e = biased - kExponentBias;
  return p;
}

long double Join(bool negative, int e, std::uint64_t significand) {
  unsigned char bytes[sizeof(long double)] = {};
  const auto signExponent = static_cast<std::uint16_t>((negative ? 0x8000 : 0) | (e + kExponentBias));
  std::memcpy(bytes, &significand, 8);
  std::memcpy(bytes + 8, &signExponent, 2);
  long double v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// The largest exponent whose values can be a pixel index of a picture.
constexpr int kLargestIndexExponent = 30;

}  // namespace

// ---- Chain runs ----------------------------------------------------------

StepTable::StepTable(long double d) : d_(d) {
  for (int e = kLow; e < kHigh; ++e) table_[e - kLow] = Compute(e);
}

StepTable::Entry StepTable::At(int e) const {
  if (e >= kLow && e < kHigh) return table_[e - kLow];
  return Compute(e);
}

StepTable::Entry StepTable::Compute(int e) const {
  Entry entry;
  if (!std::isfinite(d_) || e > 16000 || e < -16000) return entry;
  // |d| in units of 2^(e − 63), the spacing of long doubles in [2^e, 2^(e+1)).
  // Scaling by a power of two is exact here.
  const long double units = std::ldexp(std::fabs(d_), 63 - e);
  if (!(units < 0x1p62L)) return entry;
  const long double whole = std::floor(units);
  const long double fraction = units - whole;  // exact
  entry.usable = true;
  entry.q = static_cast<std::uint64_t>(whole);
  if (fraction == 0.5L) {
    entry.tie = true;
  } else if (fraction > 0.5L) {
    ++entry.q;
  }
  return entry;
}

long double TraceChain(long double v, const StepTable& step, int n, std::vector<Run>& runs) {
  runs.clear();
  const long double d = step.Step();
  int k = 0;
  for (;;) {
    const Parts p = Split(v);
    Run run;
    run.begin = k;
    // Further steps that stay in v's binade, each adding dm to the significand.
    int more = 0;
    std::int64_t dm = 0;
    if (p.normal) {
      const StepTable::Entry entry = step.At(p.e);
      bool linear = entry.usable;
      std::uint64_t q = entry.q;
      if (linear && entry.tie) {
        // v + d lies halfway between two significands and goes to the even
        // one. From an even significand that is always the same distance
        // (the even one of q, q + 1); from an odd one, take a single step.
        if ((p.significand & 1) != 0) {
          linear = false;
        } else if ((q & 1) != 0) {
          ++q;
        }
      }
      if (linear) {
        // The magnitude grows when d points away from zero.
        const bool grows = (d > 0) != p.negative;
        const std::uint64_t remaining = static_cast<std::uint64_t>(n - k);
        std::uint64_t room = remaining;
        // Every stepped significand must stay in [2^63 + 1, 2^64 − 1]: then the
        // exact sum, within half a unit of it, lies inside the binade and
        // rounds on the binade's own spacing.
        if (q != 0) {
          room = grows ? (kBinadeTop - p.significand) / q
                       : (p.significand > kBinadeBottom ? (p.significand - kBinadeBottom - 1) / q : 0);
        }
        more = static_cast<int>(std::min(room, remaining));
        dm = grows ? static_cast<std::int64_t>(q) : -static_cast<std::int64_t>(q);
      }
      if (p.negative) {
        run.kind = Run::Kind::Below;
      } else if (p.e < 0) {
        run.kind = Run::Kind::Scaled;  // 0 < v < 1: ⌊v⌋ = 0 from m = dm = 0
      } else if (p.e <= kLargestIndexExponent) {
        run.kind = Run::Kind::Scaled;
        run.m = p.significand;
        run.dm = dm;
        run.shift = 63 - p.e;
      } else {
        run.kind = Run::Kind::Above;
      }
    } else {
      // Zero (either sign) or a subnormal: a single value, ⌊v⌋ = 0 unless v < 0.
      run.kind = v < 0 ? Run::Kind::Below : Run::Kind::Scaled;
    }
    run.end = k + more + 1;
    runs.push_back(run);
    const long double last =
        more > 0 ? Join(p.negative, p.e,
                        p.significand + static_cast<std::uint64_t>(more) * static_cast<std::uint64_t>(dm))
                 : v;
    k += more;
    if (k == n) return last;
    v = last + d;  // a step across a binade border, from an odd tie, or near zero
    ++k;
  }
}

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

// The source rows as read: row y at row0 + y·pitch, SB bytes per pixel.
struct Source {
  const std::uint8_t* row0 = nullptr;
  std::ptrdiff_t pitch = 0;
  int width = 0;
  int height = 0;
};

// A source pixel as the low three bytes B, G, R of a row pixel.
template <int SB>
inline std::uint32_t Fetch(const std::uint8_t* p) {
  std::uint32_t v;
  if constexpr (SB == 3) {
    std::uint16_t low;
    std::memcpy(&low, p, 2);
    v = low | (static_cast<std::uint32_t>(p[2]) << 16);
  } else {
    std::memcpy(&v, p, 4);
  }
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

std::vector<std::uint8_t> BackgroundRow(int width, int bytesPerPixel, std::uint32_t background) {
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(bytesPerPixel));
  for (std::size_t i = 0; i < row.size(); i += static_cast<std::size_t>(bytesPerPixel)) {
    std::memcpy(row.data() + i, &background, static_cast<std::size_t>(bytesPerPixel));
  }
  return row;
}

// The indices k < n whose ⌊v_k⌋ lies in [0, limit). The chain is monotone
// (rounding is monotone, so v + d >= v when d >= 0), hence so are the
// floors, and the indices form one interval; only runs that straddle a bound
// need a search.
std::pair<int, int> InBounds(const std::vector<Run>& runs, int n, std::int64_t limit) {
  int lo = n, hi = 0;
  for (const Run& run : runs) {
    const int b = run.begin, e = std::min(run.end, n);
    if (b >= e) break;
    const std::int64_t f0 = run.Floor(b), f1 = run.Floor(e - 1);
    const bool in0 = f0 >= 0 && f0 < limit, in1 = f1 >= 0 && f1 < limit;
    if (!in0 && !in1 && ((f0 < 0) == (f1 < 0))) continue;  // wholly on one side
    int first = b, last = e - 1;
    const bool rising = f0 <= f1;
    // First index at or after which pred holds (pred monotone false → true).
    auto search = [&](auto pred) {
      int l = b, h = e;
      while (l < h) {
        const int m = l + (h - l) / 2;
        if (pred(run.Floor(m))) h = m; else l = m + 1;
      }
      return l;
    };
    if (!in0) first = rising ? search([](std::int64_t f) { return f >= 0; })
                             : search([&](std::int64_t f) { return f < limit; });
    if (!in1) last = (rising ? search([&](std::int64_t f) { return f >= limit; })
                             : search([](std::int64_t f) { return f < 0; })) - 1;
    if (first <= last) {
      lo = std::min(lo, first);
      hi = std::max(hi, last + 1);
    }
  }
  return lo < hi ? std::pair{lo, hi} : std::pair{0, 0};
}

template <int SB, int DB>
void RenderRunSpan(std::uint8_t* out, const Source& src, const std::vector<Run>& rx, const std::vector<Run>& ry,
                   int lo, int hi) {
  std::size_t ix = 0, iy = 0;
  int k = lo;
  while (k < hi) {
    while (rx[ix].end <= k) ++ix;
    while (ry[iy].end <= k) ++iy;
    const Run& a = rx[ix];
    const Run& b = ry[iy];
    assert(a.kind == Run::Kind::Scaled && b.kind == Run::Kind::Scaled);
    const int end = std::min({a.end, b.end, hi});
    const std::uint64_t dmx = static_cast<std::uint64_t>(a.dm), dmy = static_cast<std::uint64_t>(b.dm);
    std::uint64_t mx = a.m + static_cast<std::uint64_t>(k - a.begin) * dmx;
    std::uint64_t my = b.m + static_cast<std::uint64_t>(k - b.begin) * dmy;
    const int sx = a.shift, sy = b.shift;
    const int fastEnd = end == hi ? end - 1 : end;
    std::uint8_t* o = out + static_cast<std::ptrdiff_t>(DB) * k;
    for (; k < fastEnd; ++k) {
      const std::uint8_t* p = src.row0 + static_cast<std::ptrdiff_t>(my >> sy) * src.pitch +
                              static_cast<std::ptrdiff_t>(mx >> sx) * SB;
      PutFast<DB>(o, Fetch<SB>(p));
      o += DB;
      mx += dmx;
      my += dmy;
    }
    if (k < end) {
      const std::uint8_t* p = src.row0 + static_cast<std::ptrdiff_t>(my >> sy) * src.pitch +
                              static_cast<std::ptrdiff_t>(mx >> sx) * SB;
      PutExact<DB>(o, Fetch<SB>(p));
      ++k;
    }
  }
}

template <int SB, int DB>
void RenderRuns(TBitmap& target, const Source& src, Trig t, RotatedExtent extent, Position p,
                std::uint32_t background, ProgressSink& progress) {
  const StepTable stepX(t.c), stepY(-t.s);  // ys − s is ys + (−s), the same rounded operation
  const Position rowStep = RowStep(t, extent);
  const int tw = extent.width;
  const std::vector<std::uint8_t> bg = BackgroundRow(tw, DB, background);
  std::vector<Run> rx, ry;
  rx.reserve(128);
  ry.reserve(128);
  for (int r = 0; r < extent.height; ++r) {
    const long double xEnd = TraceChain(p.xs, stepX, tw, rx);
    const long double yEnd = TraceChain(p.ys, stepY, tw, ry);
    const auto [lx, hx] = InBounds(rx, tw, src.width);
    const auto [ly, hy] = InBounds(ry, tw, src.height);
    int lo = std::max(lx, ly), hi = std::min(hx, hy);
    if (lo >= hi) lo = hi = 0;
    std::uint8_t* out = target.ScanLine(r);
    std::memcpy(out, bg.data(), static_cast<std::size_t>(lo) * DB);
    RenderRunSpan<SB, DB>(out, src, rx, ry, lo, hi);
    std::memcpy(out + static_cast<std::size_t>(hi) * DB, bg.data(), static_cast<std::size_t>(tw - hi) * DB);
    p.xs = rowStep.xs + xEnd;
    p.ys = rowStep.ys + yEnd;
    progress.SetPosition(r);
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

template <int SB, int DB>
void RenderLattice(TBitmap& target, const Source& src, const Lattice& m, RotatedExtent extent,
                   std::uint32_t background, ProgressSink& progress) {
  // Tiles of kTileRows output rows by kTileColumns pixels: for a quarter turn
  // the rows of a tile read neighbouring source columns, so the source lines
  // a tile touches stay in the first-level cache.
  constexpr int kTileRows = 32;
  constexpr int kTileColumns = 128;
  const int tw = extent.width, th = extent.height;
  const std::vector<std::uint8_t> bg = BackgroundRow(tw, DB, background);
  const std::ptrdiff_t stepU = static_cast<std::ptrdiff_t>(m.xu) * SB + m.yu * src.pitch;
  struct RowPlan {
    std::uint8_t* out;
    const std::uint8_t* in;  // source pixel of u = lo
    int lo, hi;
  };
  RowPlan plan[kTileRows];
  for (int r0 = 0; r0 < th; r0 += kTileRows) {
    const int rows = std::min(kTileRows, th - r0);
    for (int i = 0; i < rows; ++i) {
      const int r = r0 + i;
      const std::int64_t bx = m.x0 + static_cast<std::int64_t>(m.xr) * r;
      const std::int64_t by = m.y0 + static_cast<std::int64_t>(m.yr) * r;
      const auto [lx, hx] = LinearBounds(bx, m.xu, src.width, tw);
      const auto [ly, hy] = LinearBounds(by, m.yu, src.height, tw);
      std::int64_t lo = std::max(lx, ly), hi = std::min(hx, hy);
      if (lo >= hi) lo = hi = 0;
      RowPlan& row = plan[i];
      row.out = target.ScanLine(r);
      row.lo = static_cast<int>(lo);
      row.hi = static_cast<int>(hi);
      row.in = lo < hi ? src.row0 + (by + m.yu * lo) * src.pitch + (bx + m.xu * lo) * SB : nullptr;
      std::memcpy(row.out, bg.data(), static_cast<std::size_t>(row.lo) * DB);
      std::memcpy(row.out + static_cast<std::size_t>(row.hi) * DB, bg.data(),
                  static_cast<std::size_t>(tw - row.hi) * DB);
    }
    for (int u0 = 0; u0 < tw; u0 += kTileColumns) {
      const int u1 = std::min(u0 + kTileColumns, tw);
      for (int i = 0; i < rows; ++i) {
        const RowPlan& row = plan[i];
        const int a = std::max(u0, row.lo), b = std::min(u1, row.hi);
        if (a >= b) continue;
        const std::uint8_t* in = row.in + (a - row.lo) * stepU;
        std::uint8_t* o = row.out + static_cast<std::ptrdiff_t>(DB) * a;
        if constexpr (SB == 3 && DB == 3) {
          if (stepU == SB) {  // no turn: the source row as it is
            std::memcpy(o, in, static_cast<std::size_t>(b - a) * DB);
            continue;
          }
        }
        const int fastEnd = b == row.hi ? b - 1 : b;
        for (int u = a; u < fastEnd; ++u) {
          PutFast<DB>(o, Fetch<SB>(in));
          o += DB;
          in += stepU;
        }
        if (fastEnd < b) PutExact<DB>(o, Fetch<SB>(in));
      }
    }
    for (int i = 0; i < rows; ++i) progress.SetPosition(r0 + i);
  }
}

template <int SB, int DB>
void Render(TBitmap& target, const Source& src, Trig t, RotatedExtent extent, std::uint32_t background,
            ProgressSink& progress, bool allowLattice) {
  const Position start = StartPosition(src.width, src.height, extent, t);
  const Lattice lattice = allowLattice ? QuarterTurnLattice(start, t, extent) : Lattice{};
  if (lattice.exact) {
    RenderLattice<SB, DB>(target, src, lattice, extent, background, progress);
  } else {
    RenderRuns<SB, DB>(target, src, t, extent, start, background, progress);
  }
}

}  // namespace

bool DirectApplies(const TBitmap& target, int x, int y, RotatedExtent extent) {
  return x == 0 && y == 0 && (target.BitCount() == 24 || target.BitCount() == 32) &&
         !target.Format().bitfields && target.Width() == extent.width && target.Height() == extent.height;
}

void DrawRotatedDirect(TBitmap& target, int angle, const TBitmap& src, TColor bkColor, ProgressSink& progress,
                       bool allowLattice) {
  if (src.Empty()) {
    DrawRotatedReference(target, 0, 0, angle, src, bkColor, progress);
    return;
  }
  const Trig t = AngleTrig(angle);
  const std::uint32_t background = ColorToRowPixel(bkColor);
  // A copy shares src's pixels and keeps them intact should target be the
  // same picture: target's first row access then gets it its own pixels.
  TBitmap source = src;
  const bool plain = source.BitCount() == 24 || (source.BitCount() == 32 && !source.Format().bitfields);
  if (!plain) source.SetPixelFormat(TPixelFormat::pf32bit);
  const TBitmap& in = source;
  Source s;
  s.width = in.Width();
  s.height = in.Height();
  s.row0 = in.ScanLine(0);
  s.pitch = s.height > 1 ? in.ScanLine(1) - in.ScanLine(0) : 0;
  const RotatedExtent extent = Extent(s.width, s.height, t);
  assert(DirectApplies(target, 0, 0, extent));
  progress.SetMax(extent.height - 1);
  const bool in24 = in.BitCount() == 24, out24 = target.BitCount() == 24;
  if (in24 && out24) Render<3, 3>(target, s, t, extent, background, progress, allowLattice);
  else if (in24) Render<3, 4>(target, s, t, extent, background, progress, allowLattice);
  else if (out24) Render<4, 3>(target, s, t, extent, background, progress, allowLattice);
  else Render<4, 4>(target, s, t, extent, background, progress, allowLattice);
}

}  // namespace imaging::rotation
