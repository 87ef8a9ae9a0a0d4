/*
 * Reads the command line into Options in one pass, then checks what can only be judged once all of
 * it is known. Each option's text goes through a small parser that returns a value or throws
 * UsageError. Operations are collected in the order given, except that auto-orient goes to the
 * front. The adaptive parameters are held aside during the pass and written into the operations
 * after it, so they may stand before or after the threshold they belong to. The combination check
 * comes last.
 */
#include "cli/Options.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "cli/HelpText.h"
#include "platform/formats/ImageFile.h"

namespace {

constexpr int kMaxJobs = 1024;

// A plain decimal number no greater than max, or nothing.
std::optional<int> ParseDecimal(std::string_view text, int max) {
  // Four digits at most keep value at 9999 or less, so the int cannot overflow. Leading zeros
  // count towards the four: "0050" is 50, "00050" is refused.
  if (text.empty() || text.size() > 4) return std::nullopt;
  int value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

OperationArgument ParseThreshold(std::string_view text) {
  OperationArgument op;
  if (text == "auto") {
    op.operation.automatic = true;
    return op;
  }
  if (text == "adaptive") {
    op.operation.kind = imaging::Operation::Kind::AdaptiveThreshold;
    return op;
  }
  // At most three characters, tighter than ParseDecimal's own four, so "0255" is refused though
  // its value is in range.
  const std::optional<int> value = text.size() <= 3 ? ParseDecimal(text, 255) : std::nullopt;
  if (!value) throw UsageError("--threshold takes an integer from 0 to 255, auto or adaptive");
  op.operation.threshold = *value;
  return op;
}

// --dither, or --dither=METHOD.
OperationArgument ParseDither(std::optional<std::string_view> method) {
  // No method and "fs" give the same operation, with the dither field left at its default. An
  // empty method, as in "--dither=", is refused.
  OperationArgument op;
  op.operation.kind = imaging::Operation::Kind::Dither;
  if (!method || *method == "fs") return op;
  if (*method != "atkinson") throw UsageError("--dither takes fs or atkinson after =, as in --dither=atkinson");
  op.operation.dither = imaging::DitherMethod::Atkinson;
  return op;
}

// --window and --sensitivity, for every --threshold adaptive.
void ApplyAdaptiveParams(Options& options, std::optional<int> window, std::optional<int> sensitivity) {
  // Optionals tell "not given" from a sensitivity of 0, which is a valid value. Where an option
  // was repeated, its last value goes to every adaptive threshold.
  if (!window && !sensitivity) return;
  bool used = false;
  for (OperationArgument& op : options.operations) {
    if (op.operation.kind != imaging::Operation::Kind::AdaptiveThreshold) continue;
    used = true;
    if (window) op.operation.adaptive.window = *window;
    if (sensitivity) op.operation.adaptive.sensitivity = *sensitivity;
  }
  if (!used) throw UsageError("--window and --sensitivity go with --threshold adaptive");
}

// A whole number of pixels, 1 up to the largest picture there can be.
std::uint64_t ParseMaxPixels(std::string_view text) {
  // The byte bound divided by four bytes for each pixel.
  constexpr std::uint64_t kLargest = TBitmap::kMaxBytes32 / 4;
  std::uint64_t value = 0;
  // Twelve digits stay far below what 64 bits hold, so the sum cannot wrap before it is compared
  // with kLargest. Once ok is false no more digits are added.
  bool ok = !text.empty() && text.size() <= 12;
  for (const char ch : text) {
    ok = ok && ch >= '0' && ch <= '9';
    if (ok) value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  // 0 is refused because Options::maxPixels uses it for "no limit".
  if (!ok || value < 1 || value > kLargest) {
    throw UsageError("--max-pixels takes a whole number from 1 to " + std::to_string(kLargest));
  }
  return value;
}

int ParseJobs(std::string_view text) {
  const std::optional<int> value = ParseDecimal(text, kMaxJobs);
  // 0 is refused rather than taken as "one per processor", which is what leaving --jobs out means.
  if (!value || *value < 1) throw UsageError("--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs));
  return *value;
}

// black, white or #RRGGBB, as a colour value (0x00BBGGRR).
TColor ParseBackground(std::string_view text) {
  if (text == "black") return clBlack;
  if (text == "white") return clWhite;
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  if (text.size() == 7 && text[0] == '#') {
    std::uint32_t rgb = 0;
    bool ok = true;
    for (char ch : text.substr(1)) {
      ok = ok && hex(ch) >= 0;
      // A bad digit counts as 0 here, so that -1 does not fill the upper bits; ok already bars the
      // result from use. For "#FF8000" rgb ends as 0xFF8000, red highest, and RowPixelToColor
      // turns it into the colour value's order.
      rgb = rgb << 4 | static_cast<std::uint32_t>(std::max(hex(ch), 0));
    }
    if (ok) return RowPixelToColor(rgb);
  }
  throw UsageError("--background takes black, white or #RRGGBB");
}

// Whether OUTPUT (with --format) is a format that holds several pages.
bool IsDocument(const std::string& output, const std::string& format) {
  try {
    return HoldsPages(FormatForOutput(output, format));
  } catch (const EUnknownFormat&) {
    return false;  // told when the jobs are planned
  }
}

// Checks that need the whole command line.
void CheckCombination(const Options& o) {
  if (o.json && !o.info) throw UsageError("--json goes with --info");
  if (o.info) {
    if (!o.operations.empty() || o.output || o.outDir || o.skipExisting) {
      throw UsageError("--info takes files only: no operation and no output");
    }
  } else {
    if (o.output && o.outDir) throw UsageError("give either -o OUTPUT (one input) or --out-dir DIR, not both");
    if (!o.output && !o.outDir) throw UsageError("no output given (-o OUTPUT, or --out-dir DIR for several inputs)");
    // A list counts as several inputs even if it holds one name, since it has not been read yet.
    if (o.output && (o.inputs.size() > 1 || !o.lists.empty()) && !IsDocument(*o.output, o.format)) {
      throw UsageError("-o takes exactly one input unless OUTPUT is a PDF or TIFF document; give --out-dir DIR for several");
    }
    // Only the explicit name "-" is tested, and only when standard output is a terminal; a pipe or
    // a redirected file passes.
    if (o.output && *o.output == kStandardStream && isatty(STDOUT_FILENO) != 0) {
      throw UsageError("a picture is not written to a terminal: redirect standard output or give -o FILE");
    }
  }
  if (o.inputs.empty() && o.lists.empty()) throw UsageError("no input file given");
  // Inputs and lists are counted together: a picture and a list of names cannot both come from the
  // one stream.
  int stdinUsers = 0;
  for (const std::string& name : o.inputs) stdinUsers += name == kStandardStream;
  for (const std::string& name : o.lists) stdinUsers += name == kStandardStream;
  if (stdinUsers > 1) throw UsageError("standard input (-) can be read only once");
}

}  // namespace

// Arguments are taken from left to right, so an error before --help is reported instead of the
// help, while anything after --help is not looked at. Where an option that holds a single value is
// repeated, the last one wins, except -o and --out-dir, which refuse a second.
std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  std::optional<int> window, sensitivity;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" and an empty argument are inputs, not options. After "--" so is everything else,
    // which lets a file name begin with a dash.
    if (endOfOptions || arg == kStandardStream || arg.empty() || arg[0] != '-') {
      options.inputs.emplace_back(arg);
      continue;
    }
    // --name=value is --name value, and -ofile, -j4 are -o file, -j 4.
    std::optional<std::string_view> attached;
    if (arg.starts_with("--")) {
      // The split is at the first "=", so "--output=a=b.png" names the file a=b.png.
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        attached = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    } else if (arg.size() > 2 && (arg.starts_with("-o") || arg.starts_with("-j"))) {
      attached = arg.substr(2);
      arg = arg.substr(0, 2);
    }
    // Takes the attached text, or else the next argument, moving i past it so that the loop does
    // not read it again. The next argument is taken even if it begins with a dash, which is how
    // "--rotate -90" works. Call it once per option.
    auto value = [&]() -> std::string {
      if (attached) return std::string(*attached);
      if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    // Refuses an attached value, as in "--quiet=no", which would otherwise be dropped unnoticed.
    auto flag = [&]() {
      if (attached) throw UsageError(std::string(arg) + " takes no value");
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      flag();
      std::fputs(kHelpText, stdout);
      return std::nullopt;
    }
    if (arg == "--version") {
      flag();
      std::printf("bmpfx-cli %s\n", BMPFX_VERSION);
      return std::nullopt;
    }
    if (arg == "-o" || arg == "--output") {
      if (options.output) throw UsageError("only one output file may be given");
      options.output = value();
    } else if (arg == "--out-dir") {
      if (options.outDir) throw UsageError("only one output folder may be given");
      options.outDir = value();
      // Joined with a file name, an empty folder would mean the current one.
      if (options.outDir->empty()) throw UsageError("--out-dir needs a folder name");
    } else if (arg == "--format") {
      options.format = value();
      if (!FormatFromName(options.format)) throw UsageError("--format takes bmp, png, tiff or pdf (JPEG is read, not written)");
    } else if (arg == "--pages") {
      options.pages = ParsePageList(value());
    } else if (arg == "--files-from") {
      options.lists.push_back(value());
    } else if (arg == "-0" || arg == "--null") {
      options.nullSeparated = flag();
    } else if (arg == "--skip-existing") {
      options.skipExisting = flag();
    } else if (arg == "-j" || arg == "--jobs") {
      options.jobs = ParseJobs(value());
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = flag();
    } else if (arg == "--threshold") {
      options.operations.push_back(ParseThreshold(value()));
    } else if (arg == "--window") {
      window = ParseDecimal(value(), imaging::kMaxAdaptiveWindow);
      if (!window || *window < imaging::kMinAdaptiveWindow) {
        throw UsageError("--window takes a whole number of pixels from " + std::to_string(imaging::kMinAdaptiveWindow) +
                         " to " + std::to_string(imaging::kMaxAdaptiveWindow));
      }
    } else if (arg == "--sensitivity") {
      sensitivity = ParseDecimal(value(), 100);
      if (!sensitivity) throw UsageError("--sensitivity takes a whole number from 0 to 100");
    } else if (arg == "--dither") {
      // Passes attached, not value(): the method is optional, so in "--dither photo.png" the next
      // argument must stay an input.
      options.operations.push_back(ParseDither(attached));
    } else if (arg == "--rotate") {
      OperationArgument op;
      op.operation.kind = imaging::Operation::Kind::Rotate;
      op.angleText = value();
      options.operations.push_back(std::move(op));
    } else if (arg == "--max-pixels") {
      options.maxPixels = ParseMaxPixels(value());
    } else if (arg == "--deskew") {
      flag();
      OperationArgument op;
      op.operation.kind = imaging::Operation::Kind::Deskew;
      options.operations.push_back(std::move(op));
    } else if (arg == "--auto-orient") {
      // The orientation is that of the stored pixels: it is applied first,
      // wherever the option stands.
      flag();
      OperationArgument op;
      op.operation.kind = imaging::Operation::Kind::AutoOrient;
      // Looking at the front is enough, because auto-orient is inserted there and the other
      // operations are appended. "--rotate 90 --auto-orient --auto-orient" gives auto-orient once,
      // then the rotation.
      const bool given = !options.operations.empty() &&
                         options.operations.front().operation.kind == imaging::Operation::Kind::AutoOrient;
      if (!given) options.operations.insert(options.operations.begin(), std::move(op));
    } else if (arg == "--background") {
      options.background = ParseBackground(value());
      // Tells a black that was asked for from the default black.
      options.backgroundGiven = true;
    } else if (arg == "--info") {
      options.info = flag();
    } else if (arg == "--json") {
      options.json = flag();
    } else if (arg == "--") {
      endOfOptions = flag();
    } else {
      // Names the argument as typed, since arg may have lost its "=value" part.
      throw UsageError("unknown option " + std::string(argv[i]));
    }
  }
  ApplyAdaptiveParams(options, window, sensitivity);
  CheckCombination(options);
  return options;
}
