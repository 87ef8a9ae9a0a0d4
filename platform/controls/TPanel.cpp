/*
 * Leaves drawing the bevel to QFrame and the colour to the palette's Window role, which a child
 * widget paints only with autofill on.
 */
#include "platform/controls/TPanel.h"

#include <QPalette>

TPanel::TPanel(QWidget* parent, Bevel bevel) : QFrame(parent) {
  if (bevel == Bevel::Lowered) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
  } else {
    setFrameStyle(QFrame::NoFrame);
  }
  setFocusPolicy(Qt::NoFocus);
}

void TPanel::SetColor(const QColor& color) {
  QPalette p = palette();
  p.setColor(QPalette::Window, color);
  setPalette(p);
  setAutoFillBackground(true);
}
