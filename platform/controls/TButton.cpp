#include "platform/controls/TButton.h"

#include <QString>

TButton::TButton(QWidget* parent) : QPushButton(parent) {
  // Enter in a form does not press a button by itself.
  setAutoDefault(false);
}

void TButton::SetCaption(const std::string& caption) { setText(QString::fromStdString(caption)); }

std::string TButton::Caption() const { return text().toStdString(); }
