#pragma once
// The batch's plan: every input in order, each with the output it is saved
// as, told from the command line before any picture is read.

#include <string>
#include <vector>

#include "cli/Options.h"
#include "platform/formats/ImageFile.h"

// One input and where its result goes.
struct Job {
  std::string input;
  std::string output;  // empty for --info
  ImageFormat format = ImageFormat::Bmp;
};

// The inputs in order (lists read), each with its output; UsageError where
// two would be saved under one name, or an output's format is not written.
std::vector<Job> PlanJobs(const Options& options);

// The output folder, made if missing; the create-error failure where it
// cannot be.
void MakeFolder(const std::string& folder);
