// The window program: checks that there is a display, creates the application
// object and the main window, loads the file named on the command line if
// there is one, and runs the message loop.

#include <QApplication>
#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Unit1/TForm1.h"
#include "platform/controls/TApplication.h"

namespace {

const char* PlatformArgument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return argv[i + 1];
  }
  return nullptr;
}

// While Qt connects to the window system, its messages are held back; if it
// cannot connect it ends the process through a fatal message, which is turned
// into one line on stderr and a plain exit instead of an abort.
std::vector<std::pair<QtMsgType, QString>>* heldMessages = nullptr;
QtMessageHandler previousHandler = nullptr;
const char* programName = "bmpfx";

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    QString reason = text.section(u'\n', 0, 0);
    if (heldMessages != nullptr) {
      for (const auto& [heldType, held] : *heldMessages) {
        if (heldType != QtDebugMsg && held.contains(u"display", Qt::CaseInsensitive)) {
          reason = held.section(u'\n', 0, 0);
          break;
        }
      }
    }
    std::fprintf(stderr, "%s: cannot open the window: %s\n", programName, reason.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (heldMessages != nullptr) {
    heldMessages->emplace_back(type, text);
  } else if (previousHandler != nullptr) {
    previousHandler(type, context, text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') {
    const char* slash = std::strrchr(argv[0], '/');
    programName = slash != nullptr ? slash + 1 : argv[0];
  }
  const char* platform = PlatformArgument(argc, argv);
  if (platform == nullptr) platform = std::getenv("QT_QPA_PLATFORM");
  const std::string noDisplay =
      TApplication::NoDisplayReason(platform, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  if (!noDisplay.empty()) {
    std::fprintf(stderr, "%s: %s\n", programName, noDisplay.c_str());
    return 1;
  }

  std::vector<std::pair<QtMsgType, QString>> held;
  heldMessages = &held;
  previousHandler = qInstallMessageHandler(StartupMessageHandler);
  QApplication qtApplication(argc, argv);
  heldMessages = nullptr;
  qInstallMessageHandler(previousHandler);
  for (const auto& [type, text] : held) {
    if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }

  TApplication application(QCoreApplication::applicationFilePath().toStdString());
  TForm1 form;
  form.show();
  // QApplication has taken its own arguments out of argv; what is left is the
  // file to open.
  if (argc > 1 && *argv[1] != '\0') {
    form.OpenFile(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath().toStdString());
  }
  return application.Run();
}
