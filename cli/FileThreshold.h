#pragma once
// The Effect command from a file to a file, the source read a band of rows at
// a time: it is never held whole, and its rows are read into memory that is
// used again band after band instead of into fresh memory.

#include <string>

#include "platform/sysutils/Progress.h"

// The Effect command on the picture in input followed by saving the result to
// output: the same file as Effect and WriteBmpFile make. False, with nothing
// done, where the source cannot be read a band at a time (ReadBmpFile and
// Effect are then used).
bool ThresholdFile(const std::string& input, int threshold, const std::string& output, ProgressSink& progress);
