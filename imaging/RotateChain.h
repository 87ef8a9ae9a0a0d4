#pragma once
// The source position chain of one row, traced in runs: within one binade
// the chain's values are a fixed integer multiple of the binade's unit, so
// inside a run every ⌊v_k⌋ follows from integer arithmetic alone. Why this is
// exact: docs/rotation.md.

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace imaging::rotation {

static_assert(std::numeric_limits<long double>::digits == 64,
              "the chain is traced in x87 extended precision (64-bit mantissa)");

// Indices [begin, end) of a chain whose values v_k lie in one binade and step
// by a fixed integer number of units: ⌊v_k⌋ = (m + (k − begin)·dm) >> shift.
struct Run {
  enum class Kind : std::uint8_t {
    Below,   // v < 0: ⌊v⌋ < 0
    Scaled,  // 0 <= v < 2^31, ⌊v⌋ from the formula (m = dm = shift = 0 below 1)
    Above,   // v >= 2^31: past any picture
  };
  int begin = 0;
  int end = 0;
  Kind kind = Kind::Below;
  int shift = 0;
  std::uint64_t m = 0;
  std::int64_t dm = 0;

  // ⌊v_k⌋ for begin <= k < end, clamped to [-1, 2^31].
  [[nodiscard]] std::int64_t Floor(int k) const {
    switch (kind) {
      case Kind::Below: return -1;
      case Kind::Above: return std::int64_t{1} << 31;
      case Kind::Scaled: break;
    }
    // Unsigned arithmetic: the sum is in range, the product may wrap.
    const std::uint64_t steps = static_cast<std::uint64_t>(k - begin);
    return static_cast<std::int64_t>((m + steps * static_cast<std::uint64_t>(dm)) >> shift);
  }
};

// The unit steps of one step value d for the binades met in a picture.
class StepTable {
 public:
  explicit StepTable(long double d);
  struct Entry {
    bool usable = false;  // |d| / unit is below 2^62
    bool tie = false;     // |d| / unit is an odd multiple of 1/2
    std::uint64_t q = 0;  // round(|d| / unit), or its floor for a tie
  };
  // For the binade [2^e, 2^(e+1)).
  [[nodiscard]] Entry At(int e) const;
  [[nodiscard]] long double Step() const { return d_; }

 private:
  static constexpr int kLow = -80, kHigh = 64;
  long double d_;
  Entry table_[kHigh - kLow];
  [[nodiscard]] Entry Compute(int e) const;
};

// Traces v_0 = start, v_{k+1} = v_k + step (rounded) for k < n: fills runs
// covering indices 0..n (n + 1 values) and returns v_n.
long double TraceChain(long double start, const StepTable& step, int n, std::vector<Run>& runs);
// Two chains of n steps traced side by side (faster than one after the
// other), as TraceChain traces each: returns their last values.
std::pair<long double, long double> TraceChains(long double a, const StepTable& stepA, std::vector<Run>& runsA,
                                                long double b, const StepTable& stepB, std::vector<Run>& runsB,
                                                int n);

// The indices k < n of a traced chain whose ⌊v_k⌋ lies in [0, limit), as
// [lo, hi), or (0, 0) when there are none.
std::pair<int, int> InBounds(const std::vector<Run>& runs, int n, std::int64_t limit);

}  // namespace imaging::rotation
