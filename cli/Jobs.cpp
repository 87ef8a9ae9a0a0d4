/*
 * Turns the parsed options into the list of jobs. The inputs are gathered first, names from lists
 * included, and then take one of three paths: --info gives jobs without an output, -o gives a
 * single job, and a folder gives one job per input. Planning creates nothing on disk; MakeFolder
 * is a separate step.
 */
#include "cli/Jobs.h"

#include <filesystem>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "cli/Streams.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// The extension --format gives the outputs in a folder.
const std::unordered_map<ImageFormat, const char*> kExtensions = {
    {ImageFormat::Bmp, ".bmp"}, {ImageFormat::Png, ".png"}, {ImageFormat::Tiff, ".tif"}};

// The output's format: --format, else the output's name; a usage error when
// neither names one that is written.
ImageFormat OutputFormat(const std::string& output, const std::string& formatOption) {
  try {
    return FormatForOutput(output, formatOption);
  } catch (const EUnknownFormat& e) {
    throw UsageError(e.what());
  }
}

// Names from the command line come first, then those of each list in turn, wherever the options
// stood among the inputs.
std::vector<std::string> AllInputs(const Options& options) {
  std::vector<std::string> inputs = options.inputs;
  for (const std::string& list : options.lists) {
    std::vector<std::string> names = ReadNameList(list, options.nullSeparated);
    inputs.insert(inputs.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  }
  return inputs;
}

// Each input saved in the output folder under its own file name.
std::vector<Job> FolderJobs(std::vector<std::string> inputs, const Options& options) {
  namespace fs = std::filesystem;
  std::vector<Job> jobs;
  jobs.reserve(inputs.size());
  for (std::string& input : inputs) {
    if (input == kStandardStream) throw UsageError("standard input (-) needs -o OUTPUT, not --out-dir");
    fs::path name = fs::path(input).filename();
    // "scans/" has an empty last part, and ".." would lead out of the output folder.
    if (name.empty() || name == "." || name == "..") throw UsageError(input + " names no file");
    if (!options.format.empty()) name.replace_extension(kExtensions.at(OutputFormat({}, options.format)));
    std::string output = (fs::path(*options.outDir) / name).string();
    const ImageFormat format = OutputFormat(output, options.format);
    jobs.push_back({std::move(input), std::move(output), format});
  }
  // Names clash when only their folders differ: a/x.png and b/x.png both become DIR/x.png. The
  // pointers stay good because jobs no longer changes, and emplace keeps the earlier input for the
  // message.
  std::unordered_map<std::string, const std::string*> taken;
  for (const Job& job : jobs) {
    const auto [it, added] = taken.emplace(job.output, &job.input);
    if (!added) throw UsageError(*it->second + " and " + job.input + " would both be saved as " + job.output);
  }
  return jobs;
}

}  // namespace

std::vector<Job> PlanJobs(const Options& options) {
  std::vector<std::string> inputs = AllInputs(options);
  if (options.info) {
    std::vector<Job> jobs;
    jobs.reserve(inputs.size());
    for (std::string& input : inputs) jobs.push_back({std::move(input), {}});
    return jobs;
  }
  if (options.output) {
    if (inputs.size() != 1) throw UsageError("-o takes exactly one input; give --out-dir DIR for several");
    const ImageFormat format = OutputFormat(*options.output, options.format);
    return {{std::move(inputs[0]), *options.output, format}};
  }
  // FolderJobs dereferences outDir unchecked: CheckCombination has refused a command line with
  // neither --info, -o nor --out-dir.
  return FolderJobs(std::move(inputs), options);
}

void MakeFolder(const std::string& folder) {
  std::error_code error;
  // The error code is not looked at. What counts is whether a folder stands there afterwards, so
  // one that already existed passes.
  std::filesystem::create_directories(folder, error);
  if (!std::filesystem::is_directory(folder)) throw EFCreateError(FormatMessage(msg::FCreateError, folder));
}
