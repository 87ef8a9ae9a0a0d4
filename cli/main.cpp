// bmpfx-cli: the batch twin of the window. Loads each picture, applies the
// operations in the order given (each on the previous result, as the arrow
// button chains them in the window) and saves the result; many pictures go
// through one process, several at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/Console.h"
#include "cli/FileThreshold.h"
#include "cli/Info.h"
#include "cli/Options.h"
#include "cli/Streams.h"
#include "cli/Workers.h"
#include "imaging/AutoThreshold.h"
#include "imaging/Rotate.h"
#include "imaging/Threshold.h"
#include "platform/formats/ImageFile.h"
#include "platform/graphics/BmpCodec.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/FileIO.h"
#include "platform/sysutils/FileReplacement.h"
#include "platform/sysutils/UnfinishedFiles.h"
#include "platform/sysutils/Progress.h"
#include "platform/sysutils/SysUtils.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The extension --format gives the outputs in a folder.
const std::unordered_map<ImageFormat, const char*> kExtensions = {
    {ImageFormat::Bmp, ".bmp"}, {ImageFormat::Png, ".png"}, {ImageFormat::Tiff, ".tif"}};

// One input and where its result goes.
struct Job {
  std::string input;
  std::string output;  // empty for --info
  ImageFormat format = ImageFormat::Bmp;
};

// The text a failure shows: the window's message with its closing dot.
std::string FailureText(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    // Memory refused outside the pixel buffers: the same text as theirs.
    return AddMessageDot(FormatMessage(msg::Win32Error, 8, msg::OutOfMemoryText));
  }
  return AddMessageDot(e.what());
}

// ---------------------------------------------------------------------------
// Reading and writing pictures: every format the command line knows.

TBitmap LoadPicture(const std::string& input) {
  if (input == kStandardStream) {
    const std::vector<std::uint8_t> data = ReadToEnd(STDIN_FILENO, kMaxInputBytes, PastTheLimit::Fail);
    return LoadImage(data.data(), data.size());
  }
  return LoadImage(input);
}

void SavePicture(const TBitmap& picture, const Job& job) {
  if (job.output == kStandardStream) {
    WriteImage(picture, STDOUT_FILENO, job.format);
  } else {
    SaveImage(picture, job.output, job.format);
  }
}

// The output's format: --format, else the output's name; a usage error when
// neither names one that is written.
ImageFormat OutputFormat(const std::string& output, const std::string& formatOption) {
  try {
    return FormatForOutput(output, formatOption);
  } catch (const EUnknownFormat& e) {
    throw UsageError(e.what());
  }
}

// The whole file, for --info: its first bytes name the format.
std::vector<std::uint8_t> ReadWholeFile(const std::string& input) {
  if (input == kStandardStream) return ReadToEnd(STDIN_FILENO, kMaxInputBytes, PastTheLimit::Fail);
  struct stat st {};
  const FileDescriptor fd = OpenForReading(input, st);
  WaitForData(fd.get());
  return ReadToEnd(fd.get(), kMaxInputBytes, PastTheLimit::Fail);
}

FileInfo Describe(const std::string& input) {
  const std::vector<std::uint8_t> data = ReadWholeFile(input);
  FileInfo info;
  info.format = DetectFormat(data.data(), data.size());
  info.picture = LoadImage(data.data(), data.size());
  ReadBmpFields(data.data(), data.size(), info);
  return info;
}

// The Rotate command followed by saving its result: the same file, written
// band by band as the rows are rendered, so that the turned picture is never
// held whole. False, with nothing done, where the file cannot be made that
// way (SavePicture then says what happens) or the source is empty.
bool RotateIntoFile(const TBitmap& source, int angle, TColor background, const Job& job, ProgressSink& progress,
                    int threads) {
  if (source.Empty() || job.output == kStandardStream || job.format != ImageFormat::Bmp) return false;
  const std::string& output = job.output;
  const imaging::RotatedExtent extent = imaging::RotatedSize(source.Width(), source.Height(), angle);
  const std::unique_ptr<BmpFileWriter> file =
      BmpFileWriter::Create(output, extent.width, extent.height, TBitmapFormat::Display());
  if (!file) return false;
  class FileRows : public imaging::RotatedRowSink {
   public:
    FileRows(BmpFileWriter& file, int height) : file_(file), height_(height) {}
    void Rows(int first, int count, const std::uint8_t* rows) override {
      // The file stores the bottom row first.
      file_.WriteRows(static_cast<std::size_t>(height_ - first - count), static_cast<std::size_t>(count), rows);
    }

   private:
    BmpFileWriter& file_;
    int height_;
  } sink(*file, extent.height);
  imaging::StreamRotated(angle, source, background, progress, sink, threads);
  progress.SetPosition(0);
  file->Commit();
  return true;
}

// True when the name stands for a regular file holding a BMP picture, as told
// by its first bytes. Nothing but a regular file is opened to find out.
bool IsBmpFile(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::uint8_t head[16] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return got >= 0 && DetectFormat(head, static_cast<std::size_t>(got)) == ImageFormat::Bmp;
}

// ---------------------------------------------------------------------------
// The batch

// The inputs in order (lists read), each with its output; UsageError where
// two would be saved under one name.
std::vector<Job> PlanJobs(const Options& options) {
  std::vector<std::string> inputs = options.inputs;
  for (const std::string& list : options.lists) {
    std::vector<std::string> names = ReadNameList(list, options.nullSeparated);
    inputs.insert(inputs.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  }
  std::vector<Job> jobs;
  jobs.reserve(inputs.size());
  if (options.info) {
    for (std::string& input : inputs) jobs.push_back({std::move(input), {}});
    return jobs;
  }
  if (options.output) {
    if (inputs.size() != 1) throw UsageError("-o takes exactly one input; give --out-dir DIR for several");
    const ImageFormat format = OutputFormat(*options.output, options.format);
    jobs.push_back({std::move(inputs[0]), *options.output, format});
    return jobs;
  }
  namespace fs = std::filesystem;
  std::unordered_map<std::string, const std::string*> taken;
  for (std::string& input : inputs) {
    if (input == kStandardStream) throw UsageError("standard input (-) needs -o OUTPUT, not --out-dir");
    fs::path name = fs::path(input).filename();
    if (name.empty() || name == "." || name == "..") throw UsageError(input + " names no file");
    if (!options.format.empty()) name.replace_extension(kExtensions.at(OutputFormat({}, options.format)));
    std::string output = (fs::path(*options.outDir) / name).string();
    const ImageFormat format = OutputFormat(output, options.format);
    jobs.push_back({std::move(input), std::move(output), format});
  }
  for (const Job& job : jobs) {
    const auto [it, added] = taken.emplace(job.output, &job.input);
    if (!added) throw UsageError(*it->second + " and " + job.input + " would both be saved as " + job.output);
  }
  return jobs;
}

void MakeFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!std::filesystem::is_directory(folder)) throw EFCreateError(FormatMessage(msg::FCreateError, folder));
}

// What one worker needs for the file in hand.
struct FileContext {
  Console& console;
  ProgressSink& progress;
  int threads;      // for the rotation's bands
  bool named;       // messages start with the input's name
};

// One input through the operations into its output: exactly a single run.
void Convert(const Job& job, const std::vector<Operation>& operations, const Options& options, FileContext& ctx) {
  // A BMP file saved as a BMP file takes the quicker ways: a fixed threshold
  // reads the source a band at a time, and rows only written out again are
  // mapped from the input rather than read, the save copying them file to file.
  const bool bmpToBmp = job.input != kStandardStream && job.output != kStandardStream &&
                        job.format == ImageFormat::Bmp && IsBmpFile(job.input);
  if (bmpToBmp && operations.size() == 1 && operations[0].kind == Operation::Kind::Threshold &&
      !operations[0].automatic && ThresholdFile(job.input, operations[0].threshold, job.output, ctx.progress)) {
    return;
  }
  TBitmap source = bmpToBmp && operations.empty() ? MapBmpFile(job.input, job.output) : LoadPicture(job.input);
  TBitmap result = source;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    if (i > 0) source = result;  // the arrow: the result becomes the next source
    if (op.kind == Operation::Kind::Threshold) {
      int threshold = op.threshold;
      if (op.automatic) {
        threshold = imaging::OtsuThreshold(imaging::MinChannelHistogram(source));
        if (!options.quiet) ctx.console.Message(job.input + ": threshold " + std::to_string(threshold));
      }
      imaging::Effect(source, result, threshold, ctx.progress);
    } else if (i + 1 == operations.size() &&
               RotateIntoFile(source, op.angle, options.background, job, ctx.progress, ctx.threads)) {
      return;  // the last step, saved as it was rendered
    } else {
      imaging::Rotate(source, result, op.angle, ctx.progress, ctx.threads, options.background);
    }
  }
  SavePicture(result, job);
}

bool OutputExists(const std::string& output) {
  struct stat st {};
  return output != kStandardStream && ::lstat(output.c_str(), &st) == 0;
}

int Run(Options options) {
  // Angles are converted before any work so that a typo costs nothing.
  for (Operation& op : options.operations) {
    if (op.kind == Operation::Kind::Rotate) op.angle = StrToInt(op.angleText);
  }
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
  std::atomic<std::size_t> next{0}, done{0}, failed{0}, skipped{0};
  RunOnWorkers(workers, [&](int) {
    TerminalProgress progress(console);
    FileContext ctx{console, progress, threads, !options.output};
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      try {
        // What a killed run left beside the output goes first, even where the
        // output is passed over.
        if (!options.info && job.output != kStandardStream) RemoveDeadHiddenFiles(job.output);
        if (options.info) {
          const FileInfo info = Describe(job.input);
          console.Output(options.json ? InfoJson(job.input, info) : InfoLine(job.input, info));
        } else if (options.skipExisting && OutputExists(job.output)) {
          ++skipped;
          console.FileFinished();
          continue;
        } else {
          Convert(job, options.operations, options, ctx);
        }
        ++done;
      } catch (const std::exception& e) {
        ++failed;
        console.Message(ctx.named ? job.input + ": " + FailureText(e) : FailureText(e));
      }
      console.FileFinished();
    }
  });
  if (batch && !options.quiet) {
    console.Message(std::to_string(done) + " done, " + std::to_string(failed) + " failed, " +
                    std::to_string(skipped) + " skipped");
  }
  return failed == 0 ? 0 : kExitFailure;
}

// Interrupted (Ctrl-C, a terminal closed, kill): the hidden files of the
// saves under way go, then the process ends as the signal would have ended
// it. Outputs already finished stay. A second signal cannot cut the restore
// of an old content short: the three signals are held back in the thread
// running this, and one taken meanwhile by another thread waits there in
// RemoveUnfinishedFiles until the process ends.
extern "C" void EndOnSignal(int signal) {
  RemoveUnfinishedFiles();
  struct sigaction ending {};
  ending.sa_handler = SIG_DFL;
  sigemptyset(&ending.sa_mask);
  ::sigaction(signal, &ending, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Not reached where a signal is taken as it is raised; a runtime that
  // defers signals (ThreadSanitizer) might return here.
  ::_exit(128 + signal);
}

void CleanUpOnSignals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // as nohup left it
    struct sigaction action {};
    action.sa_handler = EndOnSignal;
    sigemptyset(&action.sa_mask);
    for (const int held : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, held);
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CleanUpOnSignals();
  try {
    std::optional<Options> options = ParseArguments(argc, argv);
    if (!options) return 0;
    return Run(std::move(*options));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "bmpfx-cli: %s\nTry 'bmpfx-cli --help'.\n", e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", FailureText(e).c_str());
    return kExitFailure;
  }
}
