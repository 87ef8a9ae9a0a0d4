/*
 * Runs a newly built Qt file dialog on each call, set up from the name, filter and suffix the
 * object keeps between calls. The choice comes from the hook if one is set, otherwise from the
 * user. Only a confirmed choice replaces the remembered name, which the next call preselects.
 */
#include "platform/controls/TFileDialog.h"

#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QStringList>

namespace {

// Qt's file dialog placed where the file dialogs of this program open.
class FileDialogWindow : public QFileDialog {
 public:
  explicit FileDialogWindow(QWidget* parent) : QFileDialog(parent) {}

 protected:
  void showEvent(QShowEvent* event) override {
    // Spontaneous show events come from the window system, as on restoring a minimised window;
    // skipping them keeps the dialog where the user moved it.
    if (!event->spontaneous()) {
      QScreen* screen = parentWidget() != nullptr ? parentWidget()->window()->screen() : nullptr;
      if (screen == nullptr) screen = QGuiApplication::primaryScreen();
      if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        const QSize frame = frameGeometry().size();
        // An 800 x 500 frame in a 1920 x 1040 area lands 560 across and 180 down from the area's
        // corner.
        move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 3);
      }
    }
    QFileDialog::showEvent(event);
  }
};

}  // namespace

TFileDialog::TFileDialog(QWidget* owner, QFileDialog::AcceptMode mode)
    : QObject(owner), owner_(owner), mode_(mode) {}

bool TFileDialog::Execute() {
  FileDialogWindow dialog(owner_);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setAcceptMode(mode_);
  dialog.setFileMode(QFileDialog::AnyFile);  // no check that the file exists
  if (!filter_.isEmpty()) dialog.setNameFilter(filter_);
  dialog.setDefaultSuffix(defaultExt_);
  dialog.setSizeGripEnabled(true);
  if (!fileName_.empty()) dialog.selectFile(QString::fromStdString(fileName_));

  std::optional<std::string> chosen;
  if (hook_) {
    chosen = hook_(dialog);
  } else if (dialog.exec() == QDialog::Accepted) {
    const QStringList files = dialog.selectedFiles();
    if (!files.isEmpty()) chosen = files.first().toStdString();
  }
  // Still empty after a cancel.
  if (!chosen) return false;
  fileName_ = std::move(*chosen);
  return true;
}
