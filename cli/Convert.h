#pragma once
// One input through the operations into its output: what a single run does,
// and what each worker of a batch does file after file.

#include <span>
#include <string>

#include "cli/Console.h"
#include "cli/Jobs.h"
#include "imaging/Pipeline.h"
#include "platform/sysutils/Progress.h"

// What one worker needs for the file in hand.
struct FileContext {
  Console& console;
  ProgressSink& progress;
  int threads;     // for the rotation's bands
  bool named;      // messages start with the input's name
  bool quiet;      // no threshold values printed
  TColor background;
};

// Loads job.input, runs the operations and saves the result as job.output;
// the failure's exception where any step fails (the old output then kept).
void Convert(const Job& job, std::span<const imaging::Operation> operations, FileContext& ctx);
