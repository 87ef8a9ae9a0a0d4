/*
 * Starts count - 1 helper threads, works on the calling thread too, then joins the helpers.
 */
#include "cli/Workers.h"

#include <system_error>
#include <thread>
#include <vector>

void RunOnWorkers(int count, const std::function<void(int worker)>& work) {
  std::vector<std::thread> helpers;
  for (int worker = 1; worker < count; ++worker) {
    try {
      helpers.emplace_back(work, worker);
    } catch (const std::system_error&) {
      // Worker 0 still runs, so the work is done even without helpers.
      break;
    }
  }
  work(0);
  for (std::thread& t : helpers) t.join();
}
