/*
 * Shows plain text in a label that refits itself whenever its caption or font is set here.
 */
#include "platform/controls/TLabel.h"

#include <QFontMetrics>
#include <QString>

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
  setMargin(0);
  setIndent(0);
  setContentsMargins(0, 0, 0, 0);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setTextFormat(Qt::PlainText);
}

void TLabel::SetCaption(const std::string& caption) {
  setText(QString::fromStdString(caption));
  AutoSize();
}

std::string TLabel::Caption() const { return text().toStdString(); }

void TLabel::SetFont(const QFont& font) {
  setFont(font);
  AutoSize();
}

void TLabel::AutoSize() {
  const QFontMetrics metrics(font());
  // Width follows the text but height only the font, so an empty caption keeps one line's height.
  resize(metrics.horizontalAdvance(text()), metrics.height());
}
