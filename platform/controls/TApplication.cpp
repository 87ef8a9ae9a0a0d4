#include "platform/controls/TApplication.h"

#include <QApplication>
#include <QString>
#include <QStringList>
#include <new>

#include "platform/sysutils/Exceptions.h"

TApplication* Application = nullptr;

TApplication::TApplication(const std::string& exeFileName)
    : title_(TitleFromExeName(exeFileName)), previous_(Application) {
  Application = this;
}

TApplication::~TApplication() { Application = previous_; }

void TApplication::ShowException(const std::exception& e) noexcept {
  try {
    // Running out of memory is reported in the platform's words, the same
    // two lines as when a picture's memory is refused.
    const std::string text = dynamic_cast<const std::bad_alloc*>(&e) != nullptr
                                 ? AddMessageDot(OutOfMemoryMessage())
                                 : AddMessageDot(e.what());
    if (messageBoxHook_) {
      messageBoxHook_(title_, text, QMessageBox::Critical);
      return;
    }
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title_), QString::fromStdString(text),
                    QMessageBox::Ok, QApplication::activeWindow());
    // Every window of the program stays disabled while the box is up.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  } catch (...) {
    // Nothing may leave the handler; a box that cannot be shown is dropped.
  }
}

int TApplication::Run() { return QApplication::exec(); }

std::string TApplication::TitleFromExeName(const std::string& exeFileName) {
  QString name = QString::fromStdString(exeFileName);
  name = name.mid(name.lastIndexOf(u'/') + 1);
  name = name.left(name.indexOf(u'.'));  // indexOf gives -1 without a dot: all of it
  if (name.isEmpty()) return {};
  const qsizetype first = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
  return (name.left(first) + name.mid(first).toLower()).toStdString();
}

std::string TApplication::NoDisplayReason(const char* qpaPlatform, const char* display,
                                          const char* waylandDisplay) {
  const bool hasX = display != nullptr && *display != '\0';
  const bool hasWayland = waylandDisplay != nullptr && *waylandDisplay != '\0';
  const QString platforms = QString::fromLocal8Bit(qpaPlatform != nullptr ? qpaPlatform : "");
  if (platforms.trimmed().isEmpty()) {
    if (hasX || hasWayland) return {};
    return "no display to open the window on: DISPLAY and WAYLAND_DISPLAY are not set";
  }
  // A list of platforms separated by ";" is tried in order; options follow a ":".
  for (const QString& entry : platforms.split(u';', Qt::SkipEmptyParts)) {
    const QString name = entry.section(u':', 0, 0).trimmed();
    if (name == u"xcb" && !hasX) continue;
    if (!name.isEmpty()) return {};
  }
  return "no display to open the window on: QT_QPA_PLATFORM asks for X11 but DISPLAY is not set";
}
