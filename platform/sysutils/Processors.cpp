/*
 * Counts the processors in the scheduler's affinity mask, or 1 when it cannot be read.
 */
#include "platform/sysutils/Processors.h"

#include <sched.h>

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}
