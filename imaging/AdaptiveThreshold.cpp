#include "imaging/AdaptiveThreshold.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "imaging/AutoThreshold.h"
#include "imaging/BandScheduler.h"
#include "imaging/CpuFeatures.h"
#include "imaging/Rotate.h"
#include "platform/graphics/Darkest.h"
#include "platform/graphics/RowsDone.h"

// Three passes over the source, each a band of rows at a time on every
// worker:
//  1. the paper grid: for each cell (half a window square) a high percentile
//     of its values, taken from every other row and column (the percentile of
//     a quarter of a cell's pixels differs from the whole one's by less than
//     the noise of a scan);
//  2. the histogram of value / paper over the page, from every other row and
//     column, and Otsu's cut on it;
//  3. each pixel against cut · paper, into the one-bit rows.
// Between 1 and 2 the grid is smoothed (each cell the mean of its 3 x 3
// neighbours), and no cell may be darker than a fraction of the page's
// paper, so that a large dark area (a photograph, a black box, a stroke
// wider than a cell) is compared with the light of its page, not with
// itself. Spreading the brightest cell over its neighbours instead cost 2 to
// 11 F-measure points (shadows' edges and faint strokes beside bright paper).
// Where the rows are still being written, pass 2 begins beside pass 1
// (EarlyCut).

namespace imaging {
namespace {

// A tenth of an inch: about the height of a small letter, so that the paper
// followed is the paper right beside the strokes. Measured on the pages of
// bench/binarize (mean F-measure, real / rendered): 0.07 in 85.8 / 95.8,
// 0.1 in 85.7 / 95.8, 0.15 in 85.3 / 95.6, 0.25 in 81.9 / 92.3.
constexpr double kWindowInches = 0.1;
constexpr double kDefaultDpi = 300;
constexpr double kMetresPerInch = 0.0254;
// Without a resolution the picture is taken for a page 11 inches tall, within
// the resolutions scans are made at.
constexpr double kAssumedPageInches = 11;
constexpr double kMinDpi = 150, kMaxDpi = 600;

constexpr int kCellPercentile = 90;
constexpr double kPaperPercentile = 95;
// Of the page's paper. Measured (F real / rendered): 0.2 86.8 / 96.3, 0.25
// 86.7 / 96.2, 0.3 86.1 / 95.9 (a deep shadow at a page's edge is darker
// than that); 0.2 leaves a black box of level 20 on paper of 240 speckled
// (tests/core/AdaptiveThresholdTest), 0.25 keeps it black.
constexpr double kDarkestPaper = 0.25;
// The cut never passes this (value / paper · 255): on a blank page Otsu's
// method splits the noise of the paper, which is never this dark.
constexpr int kHighestCut = 204;
// Nor is a pixel black that is less than this many levels below its paper,
// or, on paper darker than twice that, less than half as light: in a deep
// shadow the sensor's noise is a large part of the light, and the ratio
// alone would speckle the paper there; the half keeps ink on the darkest
// paper the floor allows (a black box, a margin). Measured (F real /
// rendered, before the floor moved from 0.3 to 0.2): 0 levels 85.5 / 95.8,
// 20 85.6 / 95.8, 30 85.8 / 96.0, 40 85.0 / 96.3, 55 78.3 / 95.9.
constexpr float kMinDifference = 30;
// Value 0 is black whatever its paper, so that a black page stays black.
constexpr float kAlwaysBlack = 0.5f;
constexpr int kBandRows = 64;

// The value rows and scratch one worker needs.
struct RowScratch {
  MinChannelRows reader;
  std::vector<std::uint8_t> values;
  std::vector<float> paper;
  std::vector<float> mixed;  // for PaperGrid::Row
  std::vector<std::uint8_t> lowestWhite;
  RowScratch(const TBitmap& source, int columns)
      : reader(source),
        values(static_cast<std::size_t>(source.Width())),
        paper(static_cast<std::size_t>(source.Width())),
        mixed(static_cast<std::size_t>(columns) + 1),
        lowestWhite(static_cast<std::size_t>(source.Width())) {}
};

std::vector<RowScratch> ScratchFor(const TBitmap& source, int columns, int threads) {
  std::vector<RowScratch> scratch;
  scratch.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) scratch.emplace_back(source, columns);
  return scratch;
}

// Runs work(worker, first, count) over bands of rows on every worker, each
// with its own scratch.
template <typename Work>
void ForBands(int height, int bandRows, int threads, Work work) {
  class Job : public BandJob {
   public:
    explicit Job(Work& w) : work_(w) {}
    void Start(int) override {}
    void Prepare(int, int, int) override {}
    void Fill(int worker, int first, int count) override { work_(worker, first, count); }

   private:
    Work& work_;
  } job(work);
  ProgressSink quiet;
  RunBands(job, height, bandRows, quiet, threads);
}

// A row of the paper from the values at the cell centres (mixed): runs of
// pixels between the same two centres, no gather inside. Compiled twice,
// for the build's vectors and for AVX2's, which are twice as wide.
inline __attribute__((always_inline)) void SpreadRuns(const int* leftOf, const float* weight,
                                                      const std::size_t* runEnd, const float* mixed, float floor,
                                                      std::size_t width, float* out) {
  std::size_t x = 0;
  while (x < width) {
    const auto left = static_cast<std::size_t>(leftOf[x]);
    const float a = mixed[left], d = mixed[left + 1] - a;
    const std::size_t end = runEnd[left];
    for (; x < end; ++x) out[x] = std::max(a + weight[x] * d, floor);
  }
}
void Spread(const int* leftOf, const float* weight, const std::size_t* runEnd, const float* mixed, float floor,
            std::size_t width, float* out) {
  SpreadRuns(leftOf, weight, runEnd, mixed, floor, width, out);
}
#if defined(__SSE2__)
[[gnu::target("avx2")]] void SpreadAvx2(const int* leftOf, const float* weight, const std::size_t* runEnd,
                                        const float* mixed, float floor, std::size_t width, float* out) {
  SpreadRuns(leftOf, weight, runEnd, mixed, floor, width, out);
}
#endif

// The paper's brightness over the picture: one value per cell, and a row of
// it at any y by bilinear interpolation between cell centres.
class PaperGrid {
 public:
  PaperGrid(int width, int height, int cell)
      : cell_(cell), columns_((width + cell - 1) / cell), rows_((height + cell - 1) / cell),
        measured_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_)),
        smoothed_(measured_.size()), values_(measured_.size()), left_(static_cast<std::size_t>(width)),
        weight_(static_cast<std::size_t>(width)), runEnd_(static_cast<std::size_t>(columns_)) {
    for (int x = 0; x < width; ++x) {
      const auto [k, f] = Between(x, columns_);
      left_[static_cast<std::size_t>(x)] = k;
      weight_[static_cast<std::size_t>(x)] = f;
      runEnd_[static_cast<std::size_t>(k)] = static_cast<std::size_t>(x) + 1;
    }
  }

  [[nodiscard]] int Cell() const { return cell_; }
  [[nodiscard]] int Columns() const { return columns_; }
  [[nodiscard]] int Rows() const { return rows_; }
  float& At(int column, int row) { return measured_[Index(column, row)]; }

  // Cell rows [first, last) smoothed, each cell the mean of its 3 x 3
  // neighbours: needs the measured rows first - 1 to last.
  void Smooth(int first, int last) {
    for (int r = first; r < last; ++r) {
      for (int c = 0; c < columns_; ++c) {
        float v = Across(c, r);
        for (int d = std::max(r - 1, 0); d <= std::min(r + 1, rows_ - 1); ++d) {
          if (d != r) v += Across(c, d);
        }
        smoothed_[Index(c, r)] = v / static_cast<float>(Neighbours(c, r));
      }
    }
  }

  // Smooth and floor, as the comment at the top says.
  void Settle() {
    Smooth(0, rows_);
    std::vector<float> sorted = smoothed_;
    const auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(kPaperPercentile / 100 * (sorted.size() - 1));
    std::nth_element(sorted.begin(), nth, sorted.end());
    const float floor = std::max(1.0f, static_cast<float>(*nth * kDarkestPaper));
    for (std::size_t i = 0; i < values_.size(); ++i) values_[i] = std::max(smoothed_[i], floor);
    floor_ = floor;
  }

  // The cell rows the paper of pixel row y is made from.
  [[nodiscard]] std::pair<int, int> RowsAt(int y) const {
    const int k = Between(y, rows_).k;
    return {k, std::min(k + 1, rows_ - 1)};
  }

  // The paper at each pixel of row y; mixed is scratch of Columns() + 1;
  // avx2: the processor has it.
  void Row(int y, float* mixed, bool avx2, float* out) const { RowOf(values_, floor_, y, mixed, avx2, out); }

  // The paper of row y before the page's floor is known, from the smoothed
  // rows RowsAt(y); true when it is the paper Row gives once the grid is
  // settled: no cell it is made from, and no pixel, as dark as any floor.
  bool RowBeforeFloor(int y, float* mixed, bool avx2, float* out) const {
    RowOf(smoothed_, kHighestFloor, y, mixed, avx2, out);
    const auto [k, k1] = RowsAt(y);
    // Inside a run the paper lies between the two centres' (to rounding);
    // past the first and last centres it goes on, darkest at the ends.
    float darkest = std::min(out[0], out[left_.size() - 1]);
    for (int c = 0; c < columns_; ++c) {
      darkest = std::min({darkest, mixed[c], smoothed_[Index(c, k)], smoothed_[Index(c, k1)]});
    }
    return darkest >= kHighestFloor + kFloorMargin;
  }

 private:
  // Above any floor (kDarkestPaper of the lightest paper, 255), with room
  // for the rounding of the interpolation.
  static constexpr float kHighestFloor = static_cast<float>(kDarkestPaper * 255);
  static constexpr float kFloorMargin = 0.25f;

  struct Place {
    int k;
    float f;
  };
  // Pixel i between the centres of cells k and k + 1, at fraction f. Past
  // the first and last centres the line through the two nearest goes on
  // (f below 0 or above 1): the light toward a page's edge keeps falling
  // as it does inside, where a spine's shadow is darkest.
  [[nodiscard]] Place Between(int i, int cells) const {
    if (cells == 1) return {0, 0.0f};
    const double t = (i + 0.5) / cell_ - 0.5;
    const int k = std::clamp(static_cast<int>(std::floor(t)), 0, cells - 2);
    return {k, static_cast<float>(t - k)};
  }
  [[nodiscard]] std::size_t Index(int c, int r) const {
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(c);
  }
  [[nodiscard]] int Neighbours(int c, int r) const {
    const int across = std::min(c + 1, columns_ - 1) - std::max(c - 1, 0) + 1;
    const int down = std::min(r + 1, rows_ - 1) - std::max(r - 1, 0) + 1;
    return across * down;
  }
  // The measured cell and its neighbours in its row, summed left to right
  // after the cell itself.
  [[nodiscard]] float Across(int c, int r) const {
    float v = measured_[Index(c, r)];
    for (int d = std::max(c - 1, 0); d <= std::min(c + 1, columns_ - 1); ++d) {
      if (d != c) v += measured_[Index(d, r)];
    }
    return v;
  }
  void RowOf(const std::vector<float>& cells, float floor, int y, float* mixed, bool avx2, float* out) const {
    const auto [k, f] = Between(y, rows_);
    const int k1 = std::min(k + 1, rows_ - 1);
    for (int c = 0; c < columns_; ++c) {
      const float a = cells[Index(c, k)], b = cells[Index(c, k1)];
      mixed[static_cast<std::size_t>(c)] = a + f * (b - a);
    }
    mixed[static_cast<std::size_t>(columns_)] = mixed[static_cast<std::size_t>(columns_) - 1];
#if defined(__SSE2__)
    if (avx2) {
      SpreadAvx2(left_.data(), weight_.data(), runEnd_.data(), mixed, floor, left_.size(), out);
      return;
    }
#endif
    (void)avx2;
    Spread(left_.data(), weight_.data(), runEnd_.data(), mixed, floor, left_.size(), out);
  }

  int cell_, columns_, rows_;
  float floor_ = 1;
  std::vector<float> measured_, smoothed_, values_;  // values_: smoothed and floored
  std::vector<int> left_;
  std::vector<float> weight_;
  std::vector<std::size_t> runEnd_;  // past the last pixel whose left centre is each cell's
};

int Threads(const AdaptiveThresholdParams& params) { return params.threads > 0 ? params.threads : RenderThreads(); }

// The classes of pass 2 (value / paper, pixels 0, 2, 4, ... of a row),
// counted into h.
void CountClasses(const std::uint8_t* values, const float* paper, int width, Histogram& h) {
  std::size_t x = 0;
#if defined(__SSE2__)
  // Four divisions at once (they were most of the pass), exactly as below.
  alignas(16) std::int32_t classes[4];
  for (; x + 8 <= static_cast<std::size_t>(width); x += 8) {
    // Pixels x, x + 2, x + 4, x + 6: the low byte of each 16-bit pair.
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + x));
    const __m128i even = _mm_and_si128(_mm_unpacklo_epi8(eight, _mm_setzero_si128()), _mm_set1_epi32(0xFF));
    const __m128 p = _mm_shuffle_ps(_mm_loadu_ps(paper + x), _mm_loadu_ps(paper + x + 4), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 n = _mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(even), _mm_set1_ps(255.0f)), p);
    _mm_store_si128(reinterpret_cast<__m128i*>(classes), _mm_cvttps_epi32(_mm_min_ps(n, _mm_set1_ps(255.0f))));
    for (const std::int32_t c : classes) ++h[static_cast<std::size_t>(c)];
  }
#endif
  for (; x < static_cast<std::size_t>(width); x += 2) {
    const float n = static_cast<float>(values[x]) * 255.0f / paper[x];
    ++h[static_cast<std::size_t>(std::min(n, 255.0f))];
  }
}

// Pass 2 begun while the rows are still coming: a band of rows (kBandRows)
// is counted as soon as the cells its paper is made from are measured and
// smoothed, where no floor can change that paper (PaperGrid::RowBeforeFloor);
// the others are left to ChooseCut. The reading thread waits on the
// inflating about half the time: this takes the pass off the end.
class EarlyCut {
 public:
  EarlyCut(const TBitmap& source, PaperGrid& grid, bool avx2)
      : source_(source), grid_(grid), avx2_(avx2), measured_(new std::atomic<bool>[grid.Rows()]),
        counted_((source.Height() + kBandRows - 1) / kBandRows), scratch_(source, grid.Columns()) {
    for (int r = 0; r < grid.Rows(); ++r) measured_[r].store(false, std::memory_order_relaxed);
  }

  // Cell row r is measured (on any worker): counts the bands that completes,
  // unless another worker is counting, which then takes them.
  void Measured(int r) {
    measured_[r].store(true, std::memory_order_release);
    while (Ready()) {
      const std::unique_lock<std::mutex> counting(lock_, std::try_to_lock);
      if (!counting.owns_lock()) return;
      Advance();
    }
  }

  // After the last row: the histogram of the bands counted, and which.
  [[nodiscard]] const Histogram& Counts() const { return counts_; }
  [[nodiscard]] bool Counted(int band) const { return counted_[static_cast<std::size_t>(band)] != 0; }

 private:
  // Whether the next cell row can be smoothed (its neighbours measured).
  bool Ready() const {
    const int r = smoothed_.load(std::memory_order_acquire);
    if (r >= grid_.Rows()) return false;
    for (int d = std::max(r - 1, 0); d <= std::min(r + 1, grid_.Rows() - 1); ++d) {
      if (!measured_[d].load(std::memory_order_acquire)) return false;
    }
    return true;
  }

  void Advance() {
    while (Ready()) {
      const int r = smoothed_.load(std::memory_order_relaxed);
      grid_.Smooth(r, r + 1);
      smoothed_.store(r + 1, std::memory_order_release);
    }
    const int height = source_.Height(), smoothed = smoothed_.load(std::memory_order_relaxed);
    for (; next_ * kBandRows < height; ++next_) {
      const int first = next_ * kBandRows, last = std::min(first + kBandRows, height);
      if (grid_.RowsAt(last - 1).second >= smoothed) return;
      Count(first, last);
    }
  }

  void Count(int first, int last) {
    Histogram band{};
    for (int y = first + (first & 1); y < last; y += 2) {
      const std::uint8_t* values = scratch_.reader.Row(y, scratch_.values.data());
      if (!grid_.RowBeforeFloor(y, scratch_.mixed.data(), avx2_, scratch_.paper.data())) return;
      CountClasses(values, scratch_.paper.data(), source_.Width(), band);
    }
    for (std::size_t v = 0; v < counts_.size(); ++v) counts_[v] += band[v];
    counted_[static_cast<std::size_t>(first / kBandRows)] = 1;
  }

  const TBitmap& source_;
  PaperGrid& grid_;
  bool avx2_;
  std::unique_ptr<std::atomic<bool>[]> measured_;
  std::atomic<int> smoothed_{0};  // cell rows smoothed from the top
  std::mutex lock_;               // held by the worker counting
  int next_ = 0;                  // the next band to count
  Histogram counts_{};
  std::vector<char> counted_;
  RowScratch scratch_;
};

// Pass 1: each band is one row of cells, measured once its rows are done
// where they are still being written (and then told to early).
void MeasurePaper(const TBitmap& source, PaperGrid& grid, int threads, const std::atomic<int>* rowsDone,
                  EarlyCut* early) {
  const int width = source.Width(), cell = grid.Cell(), step = cell >= 4 ? 2 : 1;
  std::vector<RowScratch> scratch = ScratchFor(source, grid.Columns(), threads);
  std::vector<std::vector<std::uint32_t>> counts(static_cast<std::size_t>(threads));
  ForBands(source.Height(), cell, threads, [&](int worker, int first, int count) {
    if (rowsDone != nullptr && !WaitForRows(*rowsDone, first + count)) throw SourceNotRead();
    RowScratch& s = scratch[static_cast<std::size_t>(worker)];
    std::vector<std::uint32_t>& histograms = counts[static_cast<std::size_t>(worker)];
    histograms.assign(static_cast<std::size_t>(grid.Columns()) * 256, 0);
    for (int y = first; y < first + count; y += step) {
      const std::uint8_t* values = s.reader.Row(y, s.values.data());
      for (int c = 0; c < grid.Columns(); ++c) {
        std::uint32_t* h = &histograms[static_cast<std::size_t>(c) * 256];
        const int end = std::min((c + 1) * cell, width);
        for (int x = c * cell; x < end; x += step) ++h[values[x]];
      }
    }
    const auto sampledRows = static_cast<std::uint64_t>((count + step - 1) / step);
    for (int c = 0; c < grid.Columns(); ++c) {
      const std::uint32_t* h = &histograms[static_cast<std::size_t>(c) * 256];
      const int columns = std::min((c + 1) * cell, width) - c * cell;
      const std::uint64_t total = sampledRows * static_cast<std::uint64_t>((columns + step - 1) / step);
      const std::uint64_t wanted = (total * kCellPercentile + 99) / 100;
      // The least value with at least `wanted` samples at or below it: the
      // highest with more than total - wanted at or above it, counted down
      // from 255. Paper is light, so that takes about a quarter of the steps
      // of counting up from 0.
      std::uint64_t above = 0;
      int v = 255;
      while (v > 0 && (above += h[v]) <= total - wanted) --v;
      grid.At(c, first / cell) = static_cast<float>(v);
    }
    if (early != nullptr) early->Measured(first / cell);
  });
}

// Pass 2: the cut on value / paper, from the bands early did not count.
int ChooseCut(const TBitmap& source, const PaperGrid& grid, int threads, bool avx2, const EarlyCut* early) {
  std::vector<RowScratch> scratch = ScratchFor(source, grid.Columns(), threads);
  std::vector<Histogram> histograms(static_cast<std::size_t>(threads), Histogram{});
  ForBands(source.Height(), kBandRows, threads, [&](int worker, int first, int count) {
    if (early != nullptr && early->Counted(first / kBandRows)) return;
    RowScratch& s = scratch[static_cast<std::size_t>(worker)];
    for (int y = first + (first & 1); y < first + count; y += 2) {
      const std::uint8_t* values = s.reader.Row(y, s.values.data());
      grid.Row(y, s.mixed.data(), avx2, s.paper.data());
      CountClasses(values, s.paper.data(), source.Width(), histograms[static_cast<std::size_t>(worker)]);
    }
  });
  Histogram all = early != nullptr ? early->Counts() : Histogram{};
  for (const Histogram& h : histograms) {
    for (std::size_t v = 0; v < all.size(); ++v) all[v] += h[v];
  }
  return std::min(OtsuThreshold(all), kHighestCut);
}

// Sensitivity 50 keeps Otsu's cut; lower values scale it down toward 0,
// higher ones move it up toward 254.
double CutAt(int otsu, int sensitivity) {
  const int s = std::clamp(sensitivity, 0, 100);
  if (s <= 50) return otsu * s / 50.0;
  return otsu + (254.0 - otsu) * (s - 50) / 50.0;
}

// The reversal of each byte's bits: a vector mask holds the first pixel in
// its lowest bit, a one-bit row in its highest.
constexpr std::array<std::uint8_t, 256> kReversed = [] {
  std::array<std::uint8_t, 256> r{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = 0;
    for (int i = 0; i < 8; ++i) v |= ((b >> i) & 1u) << (7 - i);
    r[b] = static_cast<std::uint8_t>(v);
  }
  return r;
}();

#if defined(__SSE2__)
// PackWhite, 32 pixels at a time; returns the first pixel left.
[[gnu::target("avx2")]] int PackWhiteAvx2(const std::uint8_t* value, const std::uint8_t* lowestWhite, int width,
                                          std::uint8_t* out) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(value + x));
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lowestWhite + x));
    const auto white = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, t), v)));
    for (int i = 0; i < 4; ++i) out[(x >> 3) + i] = kReversed[(white >> (8 * i)) & 0xFF];
  }
  return x;
}

// LowestWhite of eight pixels, as whole numbers of up to 256.
[[gnu::target("avx2")]] inline __m256i LowestWhite8(const float* paper, __m256 scale) {
  const __m256 v = _mm256_loadu_ps(paper);
  const __m256 below = _mm256_max_ps(
      _mm256_min_ps(_mm256_mul_ps(scale, v), _mm256_max_ps(_mm256_sub_ps(v, _mm256_set1_ps(kMinDifference)),
                                                          _mm256_mul_ps(_mm256_set1_ps(0.5f), v))),
      _mm256_set1_ps(kAlwaysBlack));
  const __m256i whole = _mm256_cvttps_epi32(_mm256_min_ps(below, _mm256_set1_ps(255.0f)));  // below > 0: floor
  const __m256i up = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(whole), below, _CMP_LT_OQ)),
                                      _mm256_set1_epi32(1));
  return _mm256_add_epi32(whole, up);
}

// LowestWhite, 32 pixels at a time, exactly as below; returns the first
// pixel left.
[[gnu::target("avx2")]] int LowestWhiteAvx2(const float* paper, float scale, int width, std::uint8_t* out) {
  const __m256 k = _mm256_set1_ps(scale);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    // Packed per half: a0-3 b0-3 c0-3 d0-3 | a4-7 b4-7 c4-7 d4-7 (256
    // saturated to 255).
    const __m256i ab = _mm256_packs_epi32(LowestWhite8(paper + x, k), LowestWhite8(paper + x + 8, k));
    const __m256i cd = _mm256_packs_epi32(LowestWhite8(paper + x + 16, k), LowestWhite8(paper + x + 24, k));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
  }
  return x;
}
#endif

// Bits of row pixels 0..width-1: white where value >= lowestWhite. Sixteen
// at a time where SSE2 is there (a 24-megapixel page: the cut pass 52 % of
// the work with a bit at a time).
void PackWhite(const std::uint8_t* value, const std::uint8_t* lowestWhite, int width, bool avx2, std::uint8_t* out) {
  int x = 0;
  (void)avx2;
#if defined(__SSE2__)
  if (avx2) x = PackWhiteAvx2(value, lowestWhite, width, out);
  for (; x + 16 <= width; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value + x));
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lowestWhite + x));
    const auto white = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, t), v)));
    out[x >> 3] = kReversed[white & 0xFF];
    out[(x >> 3) + 1] = kReversed[white >> 8];
  }
#endif
  for (int x0 = x; x0 < width; x0 += 8) {
    unsigned byte = 0;
    const int end = std::min(x0 + 8, width);
    for (int i = x0; i < end; ++i) byte |= static_cast<unsigned>(value[i] >= lowestWhite[i]) << (7 - (i - x0));
    out[x0 >> 3] = static_cast<std::uint8_t>(byte);
  }
}

// The lowest value that is white at each pixel of a row, from its paper:
// the least whole number >= the black limit.
void LowestWhite(const float* paper, float scale, int width, bool avx2, std::uint8_t* out) {
  auto limit = [scale](float p) {
    return std::max(std::min(scale * p, std::max(p - kMinDifference, 0.5f * p)), kAlwaysBlack);
  };
  int x = 0;
  (void)avx2;
#if defined(__SSE2__)
  if (avx2) x = LowestWhiteAvx2(paper, scale, width, out);
  const __m128i one = _mm_set1_epi32(1);
  auto quarter = [&](const float* p) {
    const __m128 v = _mm_loadu_ps(p);
    const __m128 below = _mm_max_ps(
        _mm_min_ps(_mm_mul_ps(_mm_set1_ps(scale), v),
                   _mm_max_ps(_mm_sub_ps(v, _mm_set1_ps(kMinDifference)), _mm_mul_ps(_mm_set1_ps(0.5f), v))),
        _mm_set1_ps(kAlwaysBlack));
    const __m128i whole = _mm_cvttps_epi32(_mm_min_ps(below, _mm_set1_ps(255.0f)));  // below > 0: floor
    const __m128i up = _mm_and_si128(_mm_castps_si128(_mm_cmplt_ps(_mm_cvtepi32_ps(whole), below)), one);
    return _mm_min_epi16(_mm_add_epi32(whole, up), _mm_set1_epi32(255));
  };
  for (; x + 16 <= width; x += 16) {
    const __m128i low = _mm_packs_epi32(quarter(paper + x), quarter(paper + x + 4));
    const __m128i high = _mm_packs_epi32(quarter(paper + x + 8), quarter(paper + x + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
  }
#endif
  for (; x < width; ++x) {
    const float below = limit(paper[x]);
    const int whole = static_cast<int>(std::min(below, 255.0f));
    out[x] = static_cast<std::uint8_t>(std::min(whole + (static_cast<float>(whole) < below ? 1 : 0), 255));
  }
}

// Pass 3: black where value / paper · 255 < cut + 1, the classes of pass 2,
// and value < max(paper - kMinDifference, paper / 2); value 0 always.
void Cut(const TBitmap& source, const PaperGrid& grid, double cut, int threads, bool avx2, TBitmap& result) {
  const int width = source.Width();
  const float scale = static_cast<float>((std::floor(cut) + 1) / 255.0);
  std::uint8_t* bits = result.MutableBits();
  const std::size_t stride = result.Stride();
  const bool topDown = result.Format().topDown;
  const int height = result.Height();
  std::vector<RowScratch> scratch = ScratchFor(source, grid.Columns(), threads);
  ForBands(height, kBandRows, threads, [&](int worker, int first, int count) {
    RowScratch& s = scratch[static_cast<std::size_t>(worker)];
    for (int y = first; y < first + count; ++y) {
      const std::uint8_t* values = s.reader.Row(y, s.values.data());
      grid.Row(y, s.mixed.data(), avx2, s.paper.data());
      std::uint8_t* out = bits + stride * static_cast<std::size_t>(topDown ? y : height - 1 - y);
      // The lowest white value of each pixel, then the bits: two loops the
      // compiler turns into vector code.
      LowestWhite(s.paper.data(), scale, width, avx2, s.lowestWhite.data());
      PackWhite(values, s.lowestWhite.data(), width, avx2, out);
    }
  });
}

}  // namespace

int DefaultAdaptiveWindow(const TBitmap& source) {
  const std::int32_t ppm = source.Format().xPelsPerMeter;
  double dpi = kDefaultDpi;
  if (ppm > 0) {
    dpi = ppm * kMetresPerInch;
  } else if (!source.Empty()) {
    dpi = std::max(source.Width(), source.Height()) / kAssumedPageInches;
  }
  dpi = std::clamp(dpi, kMinDpi, kMaxDpi);
  return std::clamp(static_cast<int>(std::lround(dpi * kWindowInches)), kMinAdaptiveWindow, kMaxAdaptiveWindow);
}

TBitmap AdaptiveThresholdPicture(const TBitmap& source, const AdaptiveThresholdParams& params,
                                 const std::atomic<int>* rowsDone) {
  TBitmapFormat format = TBitmapFormat::Monochrome();
  format.xPelsPerMeter = source.Format().xPelsPerMeter;
  format.yPelsPerMeter = source.Format().yPelsPerMeter;
  TBitmap result(source.Width(), source.Height(), format);
  if (source.Empty()) return result;
  const int window = std::clamp(params.window > 0 ? params.window : DefaultAdaptiveWindow(source),
                                kMinAdaptiveWindow, kMaxAdaptiveWindow);
  const int threads = Threads(params);
  const bool avx2 = params.wideVectors && Cpu().avx2;
  PaperGrid grid(source.Width(), source.Height(), std::max(window / 2, 2));
  // Rows still coming: pass 2 begins beside pass 1.
  std::unique_ptr<EarlyCut> early;
  if (rowsDone != nullptr) early = std::make_unique<EarlyCut>(source, grid, avx2);
  MeasurePaper(source, grid, threads, rowsDone, early.get());
  if (rowsDone != nullptr && !WaitForRows(*rowsDone, source.Height())) throw SourceNotRead();
  grid.Settle();
  const int otsu = ChooseCut(source, grid, threads, avx2, early.get());
  Cut(source, grid, CutAt(otsu, params.sensitivity), threads, avx2, result);
  return result;
}

namespace {
std::uint8_t Smallest(std::uint32_t p) {
  return static_cast<std::uint8_t>(std::min({p & 0xFFu, (p >> 8) & 0xFFu, (p >> 16) & 0xFFu}));
}

}  // namespace

MinChannelRows::MinChannelRows(const TBitmap& picture) : picture_(picture) {
  const TBitmapFormat& f = picture.Format();
  if (f.bitCount == 8) {
    const std::vector<std::uint32_t> table = picture.ColorTable();
    for (std::size_t i = 0; i < smallestOfIndex_.size() && i < table.size(); ++i) smallestOfIndex_[i] = Smallest(table[i]);
    greyRamp_ = table.size() == smallestOfIndex_.size();
    for (std::size_t i = 0; greyRamp_ && i < smallestOfIndex_.size(); ++i) greyRamp_ = smallestOfIndex_[i] == i;
  } else if (f.bitCount != 24 && !(f.bitCount == 32 && !f.bitfields)) {
    decoded_.resize(static_cast<std::size_t>(picture.Width()));
  }
}

const std::uint8_t* MinChannelRows::Row(int y, std::uint8_t* out) {
  const TBitmapFormat& f = picture_.Format();
  const std::uint8_t* row = picture_.ScanLine(y);
  const int width = picture_.Width();
  if (f.bitCount == 24) {
    DarkestOf24(row, static_cast<std::size_t>(width), out);
  } else if (f.bitCount == 32 && !f.bitfields) {
    DarkestOf32(row, static_cast<std::size_t>(width), out);
  } else if (greyRamp_) {
    return row;
  } else if (f.bitCount == 8) {
    for (int x = 0; x < width; ++x) out[x] = smallestOfIndex_[row[x]];
  } else {
    picture_.DecodeRow(y, decoded_.data());
    for (int x = 0; x < width; ++x) out[x] = Smallest(decoded_[static_cast<std::size_t>(x)]);
  }
  return out;
}

}  // namespace imaging
