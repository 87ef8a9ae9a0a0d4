#include "cli/Workers.h"

#include <sched.h>

#include <system_error>
#include <thread>
#include <vector>

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

void RunOnWorkers(int count, const std::function<void(int worker)>& work) {
  std::vector<std::thread> helpers;
  for (int worker = 1; worker < count; ++worker) {
    try {
      helpers.emplace_back(work, worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& t : helpers) t.join();
}
