#pragma once
// A picture whose rows are written by one thread while another takes them:
// the writer tells how many rows from the top are done, the taker waits for
// the rows it needs. A count below 0 says the writing failed.

#include <atomic>

// Rows told a band at a time: a wake-up for every row would cost more than
// the waiting saves.
constexpr int kRowsTold = 16;

inline void TellRowsDone(std::atomic<int>& done, int rows) {
  done.store(rows, std::memory_order_release);
  done.notify_all();
}

inline void TellRowsFailed(std::atomic<int>& done) { TellRowsDone(done, -1); }

// Waits until at least `rows` rows are done; false when the writing failed.
inline bool WaitForRows(const std::atomic<int>& done, int rows) {
  for (int now = done.load(std::memory_order_acquire);; now = done.load(std::memory_order_acquire)) {
    if (now < 0) return false;
    if (now >= rows) return true;
    done.wait(now, std::memory_order_acquire);
  }
}
