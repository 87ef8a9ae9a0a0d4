#pragma once
// The start of a window program, before its first window: the command line
// and the connection to the display.
//
// --help and --version are answered on standard output without a display; an
// option the program does not know is a usage error on standard error. The
// options of Qt itself (-platform, -style ...) are left to Qt. Then the
// display is checked and connected to; a program that cannot open a window
// ends with one line saying why instead of Qt's abort.

#include <QApplication>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TCommandLine {
  enum class Request { Run, Help, Version, UsageError };
  Request request = Request::Run;
  std::string fileName;  // the file to open, as given; "" for none
  std::string error;     // for UsageError: what is wrong
};

class TStartup {
 public:
  // What the program answers for --help (its whole text) and --version.
  struct Texts {
    const char* help;
    const char* version;
  };

  // Ends the process for --help and --version (exit 0), a usage error
  // (exit 2) and a missing display (exit 1); otherwise the Qt application
  // exists afterwards.
  TStartup(int& argc, char** argv, const Texts& texts);
  ~TStartup();
  TStartup(const TStartup&) = delete;
  TStartup& operator=(const TStartup&) = delete;

  // The program file's full path.
  [[nodiscard]] std::string ExeFileName() const;
  // The file named on the command line as an absolute path, or "".
  [[nodiscard]] const std::string& FileName() const { return fileName_; }

  // The arguments without the program's name, read as the program reads them.
  static TCommandLine Parse(const std::vector<std::string>& args);

 private:
  std::unique_ptr<QApplication> qt_;
  std::string fileName_;
};
