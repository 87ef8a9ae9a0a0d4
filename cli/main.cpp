// bmpfx-cli: the batch twin of the window. Loads each picture, applies the
// operations in the order given (each on the previous result, as the arrow
// button chains them in the window) and saves the result; many pictures go
// through one process, several at once.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/Console.h"
#include "cli/Convert.h"
#include "cli/Info.h"
#include "cli/Jobs.h"
#include "cli/Options.h"
#include "cli/Signals.h"
#include "cli/Workers.h"
#include "imaging/Pipeline.h"
#include "imaging/Rotate.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/FileReplacement.h"
#include "platform/sysutils/Processors.h"
#include "platform/sysutils/SysUtils.h"
#include "platform/sysutils/UnfinishedFiles.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The text a failure shows: the window's message with its closing dot.
std::string FailureText(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    // Memory refused outside the pixel buffers: the same text as theirs.
    return AddMessageDot(FormatMessage(msg::Win32Error, 8, msg::OutOfMemoryText));
  }
  return AddMessageDot(e.what());
}

// Digits with at most one decimal point among them (a sign in front): what
// an angle in decimal degrees may be written as; no exponent, inf or nan.
bool IsDecimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  return whole.size() + fraction.size() > 0 && digits(whole) && digits(fraction);
}

// An angle as the edit box converts its text (StrToInt: whole degrees), or
// else in decimal degrees ("0.35", "-2.75"), read as the long double nearest
// to it; anything else fails with the edit box's message.
imaging::RotationAngle AngleOf(const std::string& text) {
  try {
    return StrToInt(text);
  } catch (const EConvertError&) {
    std::string_view rest(text);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (IsDecimal(rest)) {
      const bool negative = rest.front() == '-';
      if (rest.front() == '+' || negative) rest.remove_prefix(1);
      long double degrees = 0;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), degrees);
      if (error == std::errc() && end == rest.data() + rest.size()) return negative ? -degrees : degrees;
    }
    throw;
  }
}

// The operations to run, angles converted before any work so that a typo
// costs nothing.
std::vector<imaging::Operation> Operations(const std::vector<OperationArgument>& arguments) {
  std::vector<imaging::Operation> operations;
  operations.reserve(arguments.size());
  for (const OperationArgument& argument : arguments) {
    imaging::Operation op = argument.operation;
    if (op.kind == imaging::Operation::Kind::Rotate) op.angle = AngleOf(argument.angleText);
    operations.push_back(op);
  }
  return operations;
}

// The corners a straightened page uncovers: white, as paper, unless
// --background says otherwise.
TColor DeskewBackground(const Options& options) {
  return options.backgroundGiven ? options.background : clWhite;
}

bool OutputExists(const std::string& output) {
  struct stat st {};
  return output != kStandardStream && ::lstat(output.c_str(), &st) == 0;
}

// Whether every file the job makes is there already (a document input
// fanned out in a folder makes one a page).
bool OutputsExist(const Job& job, const PageList& pages) {
  const std::vector<std::string> files = OutputFiles(job, pages);
  return !files.empty() && std::all_of(files.begin(), files.end(), OutputExists);
}

// The failure's text as a batch prints it after INPUT: the memory message on
// that one line (the window shows it on two).
std::string BatchText(const std::exception& e) {
  std::string text = FailureText(e);
  if (text == FailureText(std::bad_alloc())) text.replace(text.find('\n'), 1, " ");
  return text;
}

int Run(const Options& options) {
  std::vector<imaging::Operation> operations;
  try {
    operations = Operations(options.operations);
  } catch (const EConvertError& e) {
    throw UsageError(e.what());  // a typo in an angle costs no file read
  }
  if (options.maxPixels != 0) TBitmap::SetReadPixelLimit(options.maxPixels);
  const std::vector<Job> jobs = PlanJobs(options);
  if (options.outDir) MakeFolder(*options.outDir);

  const bool batch = jobs.size() > 1;
  // --info answers in the order asked; conversions share the processors:
  // files at once times band threads per file stays within them, and within
  // the saves whose hidden files the interruption clean-up knows.
  const int processors = AvailableProcessors();
  const std::size_t wanted = options.jobs > 0 ? options.jobs : processors;
  const int workers =
      options.info ? 1 : static_cast<int>(std::clamp<std::size_t>(std::min(wanted, jobs.size()), 1, kMaxSavesInFlight));
  const int threads = std::max(1, std::min(imaging::RenderThreads(), processors / workers));

  Console console(!options.quiet && isatty(STDERR_FILENO) != 0, jobs.size());
  if (static_cast<std::size_t>(options.jobs) > kMaxSavesInFlight && !options.quiet) {
    console.Message("--jobs " + std::to_string(options.jobs) + ": at most " + std::to_string(kMaxSavesInFlight) +
                    " files are worked on at once");
  }
  std::atomic<std::size_t> next{0}, done{0}, failed{0}, skipped{0}, misused{0};
  RunOnWorkers(workers, [&](int) {
    TerminalProgress progress(console);
    FileContext ctx{console, progress, threads, !options.output, options.quiet, options.background,
                    DeskewBackground(options), options.pages};
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      try {
        // What a killed run left beside the output goes first, even where the
        // output is passed over.
        if (!options.info && job.output != kStandardStream) RemoveDeadHiddenFiles(job.output);
        if (options.info) {
          const FileInfo info = Describe(job.input, options.pages);
          console.Output(options.json ? InfoJson(job.input, info) : InfoLine(job.input, info));
        } else if (options.skipExisting && OutputsExist(job, options.pages)) {
          ++skipped;
          console.FileFinished();
          continue;
        } else {
          Convert(job, operations, ctx);
        }
        ++done;
      } catch (const UsageError& e) {
        // Told by the file itself (--pages beyond its last page): nothing written.
        ++failed;
        ++misused;
        console.Message("bmpfx-cli: " + std::string(e.what()));
      } catch (const std::exception& e) {
        ++failed;
        console.Message(ctx.named ? job.input + ": " + BatchText(e) : FailureText(e));
      }
      console.FileFinished();
    }
  });
  if (batch && !options.quiet) {
    console.Message(std::to_string(done) + " done, " + std::to_string(failed) + " failed, " +
                    std::to_string(skipped) + " skipped");
  }
  return failed == 0 ? 0 : misused == failed ? kExitUsage : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  CleanUpOnSignals();
  try {
    std::optional<Options> options = ParseArguments(argc, argv);
    if (!options) return 0;
    return Run(*options);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "bmpfx-cli: %s\nTry 'bmpfx-cli --help'.\n", e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", FailureText(e).c_str());
    return kExitFailure;
  }
}
