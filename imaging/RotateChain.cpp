#include "imaging/RotateChain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__FAST_MATH__)
#error "the rotation needs exact floating-point semantics; build without -ffast-math"
#endif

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

namespace {

// A chain traced one run at a time, so that two chains can be traced side by
// side: each run's step waits on the last (the value goes through memory to
// be taken apart), and two independent chains fill each other's waits.
class Tracer {
 public:
  Tracer(long double v, const StepTable& step, int n, std::vector<Run>& runs)
      : v_(v), step_(step), d_(step.Step()), n_(n), runs_(runs) {
    runs_.clear();
  }

  // Adds the run starting at the current value; false once the chain has
  // reached index n (End() then gives v_n).
  bool Next() {
    const Parts p = Split(v_);
    Run run;
    run.begin = k_;
    // Further steps that stay in v's binade, each adding dm to the significand.
    int more = 0;
    std::int64_t dm = 0;
    if (p.normal) {
      const StepTable::Entry entry = step_.At(p.e);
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
        const bool grows = (d_ > 0) != p.negative;
        const std::uint64_t remaining = static_cast<std::uint64_t>(n_ - k_);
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
      run.kind = v_ < 0 ? Run::Kind::Below : Run::Kind::Scaled;
    }
    run.end = k_ + more + 1;
    runs_.push_back(run);
    const long double last =
        more > 0 ? Join(p.negative, p.e,
                        p.significand + static_cast<std::uint64_t>(more) * static_cast<std::uint64_t>(dm))
                 : v_;
    k_ += more;
    if (k_ == n_) {
      v_ = last;
      return false;
    }
    v_ = last + d_;  // a step across a binade border, from an odd tie, or near zero
    ++k_;
    return true;
  }

  [[nodiscard]] long double End() const { return v_; }

 private:
  long double v_;
  const StepTable& step_;
  const long double d_;
  const int n_;
  int k_ = 0;
  std::vector<Run>& runs_;
};

}  // namespace

long double TraceChain(long double v, const StepTable& step, int n, std::vector<Run>& runs) {
  Tracer chain(v, step, n, runs);
  while (chain.Next()) {
  }
  return chain.End();
}

std::pair<long double, long double> TraceChains(long double a, const StepTable& stepA, std::vector<Run>& runsA,
                                                long double b, const StepTable& stepB, std::vector<Run>& runsB,
                                                int n) {
  Tracer first(a, stepA, n, runsA), second(b, stepB, n, runsB);
  bool moreA = true, moreB = true;
  while (moreA && moreB) {
    moreA = first.Next();
    moreB = second.Next();
  }
  while (moreA) moreA = first.Next();
  while (moreB) moreB = second.Next();
  return {first.End(), second.End()};
}

// The chain is monotone (rounding is monotone, so v + d >= v when d >= 0),
// hence so are the floors, and the indices form one interval; only runs that
// straddle a bound need a search.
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

}  // namespace imaging::rotation
