#pragma once
// How many processors this process may run on: the one count that sizes the
// batch's workers and the rotation's band threads.

// The processors in this process's affinity mask (at least 1).
int AvailableProcessors();
