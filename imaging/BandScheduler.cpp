/*
 * Shares a picture's bands among the calling thread and up to threads - 1 helpers. A worker takes
 * the next band and prepares it under one lock, fills it outside that lock, then marks it done
 * under another. Progress comes from the calling thread alone, which reports the unbroken run of
 * done bands so that rows stay in order. The first exception is kept and raised again once the
 * helpers are joined.
 */
#include "imaging/BandScheduler.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace imaging {

void RunBands(BandJob& job, int height, int bandRows, ProgressSink& progress, int threads) {
  // Rounded up, so the last band may be short: 100 rows in bands of 32 make 4 bands, the last of 4
  // rows.
  const int bands = (height + bandRows - 1) / bandRows;
  auto rowsOf = [&](int band) { return std::min(bandRows, height - band * bandRows); };
  threads = std::clamp(threads, 1, std::max(bands, 1));
  job.Start(threads);
  if (threads == 1) {
    for (int band = 0; band < bands; ++band) {
      job.Prepare(0, band * bandRows, rowsOf(band));
      job.Fill(0, band * bandRows, rowsOf(band));
      for (int i = 0; i < rowsOf(band); ++i) progress.SetPosition(band * bandRows + i);
    }
    return;
  }

  std::mutex prepareLock;  // held while a band is prepared: bands are prepared in order
  int next = 0;            // the next band to prepare
  std::mutex doneLock;
  std::vector<char> done(static_cast<std::size_t>(bands), 0);
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
  int reported = 0;  // bands whose rows have been reported

  auto report = [&] {
    for (;;) {
      {
        const std::lock_guard<std::mutex> hold(doneLock);
        if (reported == bands || done[static_cast<std::size_t>(reported)] == 0) return;
      }
      for (int i = 0; i < rowsOf(reported); ++i) progress.SetPosition(reported * bandRows + i);
      ++reported;
    }
  };
  auto work = [&](int worker) {
    for (;;) {
      int band;
      {
        // Taking the number and preparing share one lock; otherwise a later band could be prepared
        // before an earlier one.
        const std::lock_guard<std::mutex> hold(prepareLock);
        if (stop.load(std::memory_order_relaxed) || next == bands) return;
        band = next++;
        job.Prepare(worker, band * bandRows, rowsOf(band));
      }
      job.Fill(worker, band * bandRows, rowsOf(band));
      {
        const std::lock_guard<std::mutex> hold(doneLock);
        done[static_cast<std::size_t>(band)] = 1;
      }
      if (worker == 0) report();
    }
  };
  auto fail = [&] {
    const std::lock_guard<std::mutex> hold(doneLock);
    if (!failure) failure = std::current_exception();
    stop.store(true);
  };
  {
    std::vector<std::thread> helpers;
    // Joins the helpers however this block is left.
    struct Joiner {
      std::vector<std::thread>& helpers;
      ~Joiner() {
        for (std::thread& t : helpers) t.join();
      }
    } joiner{helpers};
    for (int worker = 1; worker < threads; ++worker) {
      try {
        helpers.emplace_back([&, worker] {
          try {
            work(worker);
          } catch (...) {
            fail();
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones running share the work
      }
    }
    try {
      work(0);
    } catch (...) {
      fail();
    }
  }
  // The helpers are joined by now, so failure is read without the lock; the final report covers
  // bands they finished after worker 0 last looked.
  if (failure) std::rethrow_exception(failure);
  report();
}

}  // namespace imaging
