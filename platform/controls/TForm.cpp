#include "platform/controls/TForm.h"

#include <QIcon>
#include <QString>

TForm::TForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  if (Application == nullptr) throw std::logic_error("TForm: the application object must exist first");
  setWindowIcon(QIcon());
}

void TForm::SetCaption(const std::string& caption) { setWindowTitle(QString::fromStdString(caption)); }

std::string TForm::Caption() const { return windowTitle().toStdString(); }

void TForm::SetClientSize(int width, int height) { setFixedSize(width, height); }
