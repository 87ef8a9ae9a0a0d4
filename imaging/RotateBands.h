#pragma once
// Where the fast rotation puts the turned picture, band by band, and how a
// rendering plan's bands are run on the band scheduler.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/BandScheduler.h"
#include "platform/sysutils/Progress.h"

namespace imaging::rotation {

// Rows [first, first + count) of one band of the turned picture go to
// base + i·pitch for row first + i.
struct BandRows {
  std::uint8_t* base = nullptr;
  std::ptrdiff_t pitch = 0;
};

// Where a rendering puts the turned picture, band by band. With several
// threads, Begin and End are called by the thread rendering the band, at the
// same time for different bands; worker numbers them from 0.
class BandTarget {
 public:
  virtual ~BandTarget() = default;
  [[nodiscard]] virtual int BytesPerPixel() const = 0;  // 3 or 4
  virtual BandRows Begin(int worker, int first, int count) = 0;
  // The band's rows are written: every pixel byte, and nothing past a row's
  // last pixel.
  virtual void End(int worker, int first, int count) = 0;
};

// A plan as the scheduler's job: each worker keeps its own band preparation
// and renders the band into the rows the target gives it. A plan has
// kRows (rows per band), a Scratch type, Prepare(first, count, scratch),
// called for the bands in order, and Fill(first, count, scratch, rows).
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

}  // namespace imaging::rotation
