#include "platform/controls/TEdit.h"

#include <QString>
#include <limits>

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {
  setMaxLength(std::numeric_limits<int>::max());
  // Dragged items go to the form (a file dropped anywhere on it is loaded),
  // never into the text.
  setAcceptDrops(false);
}

void TEdit::SetText(const std::string& text) { setText(QString::fromStdString(text)); }

std::string TEdit::Text() const { return text().toStdString(); }
