/*
 * Sets up a form's window and hands dropped files to its handler. Installing the handler is what
 * switches drops on. A drag is accepted on entry only if it holds a local file, and the drop then
 * looks that file up again.
 */
#include "platform/controls/TForm.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QIcon>
#include <QMimeData>
#include <QString>
#include <QUrl>
#include <utility>

namespace {

// The first local file among the dragged items, or "".
QString FirstLocalFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return {};
  for (const QUrl& url : data->urls()) {
    // Other links are passed over, so a web link followed by a file still yields the file.
    if (url.isLocalFile()) return url.toLocalFile();
  }
  return {};
}

}  // namespace

TForm::TForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  // Bind and Run use Application without a null check, so the form refuses to exist before it.
  if (Application == nullptr) throw std::logic_error("TForm: the application object must exist first");
  setWindowIcon(QIcon());
}

void TForm::SetCaption(const std::string& caption) { setWindowTitle(QString::fromStdString(caption)); }

std::string TForm::Caption() const { return windowTitle().toStdString(); }

void TForm::SetClientSize(int width, int height) { setFixedSize(width, height); }

void TForm::OnFileDrop(std::function<void(const std::string& fileName)> handler) {
  fileDrop_ = std::move(handler);
  // An empty handler converts to false, which turns drops off again.
  setAcceptDrops(static_cast<bool>(fileDrop_));
}

void TForm::dragEnterEvent(QDragEnterEvent* event) {
  if (fileDrop_ && !FirstLocalFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm::dropEvent(QDropEvent* event) {
  const QString file = FirstLocalFile(event->mimeData());
  if (!fileDrop_ || file.isEmpty()) return;
  event->acceptProposedAction();
  fileDrop_(file.toStdString());
}
