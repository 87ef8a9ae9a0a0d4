/*
 * Settles everything that needs no display before Qt is started: the arguments are parsed into a
 * request, and help, version, usage errors and a missing display end the process there. Parse
 * works on a copy, so argc and argv reach Qt whole, and Qt's own options are merely stepped over.
 * While the QApplication is made, a message handler collects what Qt logs in a list on the
 * constructor's stack, reached through a file-wide pointer; both are undone before the list is
 * printed.
 */
#include "platform/controls/TStartup.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/controls/TApplication.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Qt's own options, taken with one dash or two; Qt removes them from the
// arguments when the application is made.
constexpr std::array<std::string_view, 14> kQtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "session",  "style",              "stylesheet",    "display", "name",            "title",       "geometry"};
constexpr std::array<std::string_view, 6> kQtFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync",
                                                      "qmljsdebugger"};

// The option's name without its dashes and without "=value".
std::string_view OptionName(std::string_view arg) {
  // The caller passes only arguments of two or more characters that start with a dash. "--style=x"
  // loses two characters and is cut at the '=' to "style"; without an '=' find gives npos and
  // substr keeps the whole rest.
  arg.remove_prefix(arg.size() > 1 && arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

bool Contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string ProgramName(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "bmpfx";
  const char* slash = std::strrchr(argv[0], '/');
  return slash != nullptr ? slash + 1 : argv[0];
}

// While Qt connects to the display its messages are held back; if it cannot
// connect it ends the process through a fatal message, which becomes one line
// on stderr and a plain exit instead of an abort.
struct HeldMessages {
  std::vector<std::pair<QtMsgType, QString>> messages;
  QtMessageHandler previous = nullptr;
  std::string programName;
};
// A Qt message handler is a plain function without a user argument, so it finds its state here.
// Set only while the QApplication is being made.
HeldMessages* held = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
  if (held == nullptr) return;
  if (type != QtFatalMsg) {
    held->messages.emplace_back(type, text);
    return;
  }
  // The fatal text is the fallback; the first held message above debug level that mentions the
  // display replaces it. Either is cut to its first line.
  QString reason = text.section(u'\n', 0, 0);
  for (const auto& [heldType, message] : held->messages) {
    if (heldType != QtDebugMsg && message.contains(u"display", Qt::CaseInsensitive)) {
      reason = message.section(u'\n', 0, 0);
      break;
    }
  }
  std::fprintf(stderr, "%s: cannot open the window: %s\n", held->programName.c_str(), reason.toLocal8Bit().constData());
  std::fflush(stderr);
  // This runs inside the QApplication constructor, so destructors and exit handlers are skipped;
  // stderr is flushed by hand because _Exit need not do it.
  std::_Exit(kExitFailure);
}

const char* PlatformArgument(int argc, char** argv) {
  // Stops one short of the end, so a trailing "-platform" never leads to a read past the last
  // argument.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return argv[i + 1];
  }
  return nullptr;
}

}  // namespace

TCommandLine TStartup::Parse(const std::vector<std::string>& args) {
  TCommandLine line;
  auto fail = [&line](std::string error) {
    line.request = TCommandLine::Request::UsageError;
    line.error = std::move(error);
    return line;
  };
  bool endOfOptions = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a file name, and so does anything after "--": the arguments "--" and
    // "-x.bmp" open "-x.bmp".
    const bool option = !endOfOptions && arg.size() > 1 && arg[0] == '-';
    if (!option) {
      if (!line.fileName.empty()) return fail("only one file may be given");
      line.fileName = arg;
    } else if (arg == "--") {
      endOfOptions = true;
    } else if (arg == "-h" || arg == "--help") {
      // The first decisive argument wins: "--help --bogus" shows the help, "--bogus --help" is a
      // usage error.
      line.request = TCommandLine::Request::Help;
      return line;
    } else if (arg == "--version") {
      line.request = TCommandLine::Request::Version;
      return line;
    } else if (const std::string_view name = OptionName(arg); Contains(kQtOptionsWithValue, name)) {
      // The index moves only when there is no '=': for "-style fusion a.bmp" it steps onto
      // "fusion" and the loop goes on with "a.bmp". arg still refers to the option, which the
      // error text needs.
      if (arg.find('=') == std::string::npos && ++i >= args.size()) return fail(arg + " needs a value");
    } else if (!Contains(kQtFlags, name)) {
      return fail("unknown option " + arg);
    }
  }
  return line;
}

TStartup::TStartup(int& argc, char** argv, const Texts& texts) {
  const std::string program = ProgramName(argc, argv);
  // With argc 0 the range is empty instead of starting past its end.
  const TCommandLine line = Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  switch (line.request) {
    case TCommandLine::Request::Help:
      std::fputs(texts.help, stdout);
      // The flush brings out a failed write, such as one to a full disk, while the exit code can
      // still report it.
      std::exit(std::fflush(stdout) == 0 ? 0 : kExitFailure);
    case TCommandLine::Request::Version:
      std::printf("%s\n", texts.version);
      std::exit(std::fflush(stdout) == 0 ? 0 : kExitFailure);
    case TCommandLine::Request::UsageError:
      std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), line.error.c_str(), program.c_str());
      std::exit(kExitUsage);
    case TCommandLine::Request::Run:
      break;
  }

  // The command line goes before the environment, the same precedence Qt applies.
  const char* platform = PlatformArgument(argc, argv);
  if (platform == nullptr) platform = std::getenv("QT_QPA_PLATFORM");
  const std::string noDisplay =
      TApplication::NoDisplayReason(platform, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  if (!noDisplay.empty()) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), noDisplay.c_str());
    std::exit(kExitFailure);
  }

  HeldMessages messages;
  messages.programName = program;
  held = &messages;
  messages.previous = qInstallMessageHandler(HoldMessage);
  // QApplication keeps the reference to argc, so the caller's argc and argv must outlive this
  // object.
  qt_ = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(messages.previous);
  held = nullptr;
  for (const auto& [type, text] : messages.messages) {
    if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }

  if (!line.fileName.empty()) {
    // Resolved against the current directory now, so a later change of directory does not alter
    // which file is meant.
    fileName_ = QFileInfo(QString::fromLocal8Bit(line.fileName.c_str())).absoluteFilePath().toStdString();
  }
}

TStartup::~TStartup() = default;

std::string TStartup::ExeFileName() const { return QCoreApplication::applicationFilePath().toStdString(); }
