#pragma once
// What the command line asks for, as read from the arguments: before any file
// is looked at.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/Pages.h"
#include "imaging/Pipeline.h"
#include "platform/graphics/TBitmap.h"

// The name that stands for standard input (as INPUT) or output (as OUTPUT).
inline constexpr const char* kStandardStream = "-";

// An operation as given: a rotation's angle stays text until the run converts
// it as the edit box's text is, before any work.
struct OperationArgument {
  imaging::Operation operation;
  std::string angleText;
};

struct Options {
  std::vector<std::string> inputs;
  std::vector<std::string> lists;  // --files-from
  bool nullSeparated = false;      // -0: lists hold NUL-separated names
  std::optional<std::string> output;
  std::optional<std::string> outDir;
  std::string format;  // --format: bmp, png, tiff or pdf; empty: by each output's name
  PageList pages;      // --pages; empty: every page
  std::vector<OperationArgument> operations;
  TColor background = clBlack;
  bool backgroundGiven = false;
  bool skipExisting = false;
  int jobs = 0;  // 0: one per processor
  std::uint64_t maxPixels = 0;  // --max-pixels: 0, no limit but the size bound
  bool quiet = false;
  bool info = false;
  bool json = false;
};

// A command line that cannot be run: exit 2, nothing done.
class UsageError : public std::exception {
 public:
  explicit UsageError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Returns nothing when the command line asked for help or the version (both
// printed here). UsageError for anything it cannot take.
std::optional<Options> ParseArguments(int argc, char** argv);
