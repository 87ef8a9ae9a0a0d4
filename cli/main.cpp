// bmpfx-cli: the batch twin of the window. Loads a picture file, applies the
// operations in the order given (each on the previous result, as the arrow
// button chains them in the window) and saves the result.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/FileThreshold.h"
#include "cli/HelpText.h"
#include "imaging/Rotate.h"
#include "imaging/Threshold.h"
#include "platform/formats/ImageFile.h"
#include "platform/graphics/BmpCodec.h"
#include "platform/sysutils/FileReplacement.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/Progress.h"
#include "platform/sysutils/SysUtils.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Operation {
  enum class Kind { Threshold, Rotate } kind;
  int threshold = 0;
  std::string angleText;  // converted as the edit box's text is, before any work
  int angle = 0;
};

struct Options {
  std::string input;
  std::string output;
  ImageFormat outputFormat = ImageFormat::Bmp;
  std::vector<Operation> operations;
};

class UsageError : public std::exception {
 public:
  explicit UsageError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A threshold is a plain decimal 0..255.
int ParseThreshold(std::string_view text) {
  if (text.empty() || text.size() > 3) throw UsageError("--threshold takes an integer from 0 to 255");
  int value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') throw UsageError("--threshold takes an integer from 0 to 255");
    value = value * 10 + (ch - '0');
  }
  if (value > 255) throw UsageError("--threshold takes an integer from 0 to 255");
  return value;
}

// Returns nothing when the command line asked for help or the version.
std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  bool haveOutput = false;
  bool endOfOptions = false;
  std::string format;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::string {
      if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (!endOfOptions && (arg == "-h" || arg == "--help")) {
      std::fputs(kHelpText, stdout);
      return std::nullopt;
    }
    if (!endOfOptions && arg == "--version") {
      std::printf("bmpfx-cli %s\n", BMPFX_VERSION);
      return std::nullopt;
    }
    if (!endOfOptions && (arg == "-o" || arg == "--output")) {
      if (haveOutput) throw UsageError("only one output file may be given");
      options.output = value(arg);
      haveOutput = true;
    } else if (!endOfOptions && arg == "--format") {
      format = value(arg);
      if (format.empty()) throw UsageError("--format takes bmp, png or tiff");
    } else if (!endOfOptions && arg == "--threshold") {
      options.operations.push_back({Operation::Kind::Threshold, ParseThreshold(value(arg)), {}});
    } else if (!endOfOptions && arg == "--rotate") {
      options.operations.push_back({Operation::Kind::Rotate, 0, value(arg)});
    } else if (!endOfOptions && arg == "--") {
      endOfOptions = true;
    } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option " + std::string(arg));
    } else {
      if (!options.input.empty()) throw UsageError("only one input file may be given");
      options.input = arg;
    }
  }
  if (options.input.empty()) throw UsageError("no input file given");
  if (!haveOutput) throw UsageError("no output file given (-o OUTPUT)");
  try {
    options.outputFormat = FormatForOutput(options.output, format);
  } catch (const EUnknownFormat& e) {
    throw UsageError(e.what());
  }
  return options;
}

// Progress on the terminal, only when stderr is one.
class TerminalProgress : public ProgressSink {
 public:
  explicit TerminalProgress(bool enabled) : enabled_(enabled) {}
  ~TerminalProgress() override {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 protected:
  void Changed() override {
    if (!enabled_ || Max() <= 0) return;
    const int percent = static_cast<int>(static_cast<long long>(Position()) * 100 / Max());
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    shown_ = true;
    std::fprintf(stderr, "\r%3d%%", percent);
    std::fflush(stderr);
  }

 private:
  bool enabled_;
  bool shown_ = false;
  int lastPercent_ = -1;
};

// The Rotate command followed by saving its result: the same file, written
// band by band as the rows are rendered, so that the turned picture is never
// held whole. False, with nothing done, where the file cannot be made that
// way (WriteBmpFile then says what happens) or the source is empty.
bool RotateIntoFile(const TBitmap& source, int angle, const std::string& output, ProgressSink& progress) {
  if (source.Empty()) return false;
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
  imaging::StreamRotated(angle, source, clBlack, progress, sink, imaging::RenderThreads());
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

int Run(Options options) {
  // Angles are converted before any work so that a typo costs nothing.
  for (Operation& op : options.operations) {
    if (op.kind == Operation::Kind::Rotate) op.angle = StrToInt(op.angleText);
  }
  TerminalProgress progress(isatty(STDERR_FILENO) != 0);
  // A BMP file saved as a BMP file takes the quicker ways: a threshold reads
  // the source a band at a time, and rows only written out again are mapped
  // from the input rather than read, the save copying them file to file.
  const bool bmpToBmp = options.outputFormat == ImageFormat::Bmp && IsBmpFile(options.input);
  if (bmpToBmp && options.operations.size() == 1 && options.operations[0].kind == Operation::Kind::Threshold &&
      ThresholdFile(options.input, options.operations[0].threshold, options.output, progress)) {
    return 0;
  }
  TBitmap source = bmpToBmp && options.operations.empty() ? MapBmpFile(options.input, options.output)
                                                          : LoadImage(options.input);
  TBitmap result = source;
  const std::vector<Operation>& operations = options.operations;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    if (i > 0) source = result;  // the arrow: the result becomes the next source
    if (op.kind == Operation::Kind::Threshold) {
      imaging::Effect(source, result, op.threshold, progress);
    } else if (i + 1 == operations.size() && options.outputFormat == ImageFormat::Bmp &&
               RotateIntoFile(source, op.angle, options.output, progress)) {
      return 0;  // the last step, saved as it was rendered
    } else {
      imaging::Rotate(source, result, op.angle, progress, imaging::RenderThreads());
    }
  }
  SaveImage(result, options.output, options.outputFormat);
  return 0;
}

// Interrupted (Ctrl-C, a terminal closed, kill): the hidden file of a save
// under way goes, then the process ends as the signal would have ended it.
// The three signals are held back while it runs, so that a second one cannot
// cut the restore of an old content short; the signal raised again arrives
// as the handler returns.
extern "C" void EndOnSignal(int signal) {
  RemoveUnfinishedFiles();
  ::raise(signal);  // the default action is back (SA_RESETHAND)
}

void CleanUpOnSignals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // as nohup left it
    struct sigaction action {};
    action.sa_handler = EndOnSignal;
    sigemptyset(&action.sa_mask);
    for (const int held : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, held);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CleanUpOnSignals();
  std::optional<Options> options;
  try {
    options = ParseArguments(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "bmpfx-cli: %s\nTry 'bmpfx-cli --help'.\n", e.what());
    return kExitUsage;
  }
  if (!options) return 0;
  try {
    return Run(std::move(*options));
  } catch (const std::bad_alloc&) {
    // Memory refused outside the pixel buffers: the same text as theirs.
    const std::string text = FormatMessage(msg::Win32Error, 8, msg::OutOfMemoryText);
    std::fprintf(stderr, "%s\n", AddMessageDot(text).c_str());
    return kExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", AddMessageDot(e.what()).c_str());
    return kExitFailure;
  }
}
