#include "platform/controls/TProgressBar.h"

#include <QPainter>
#include <QPalette>

namespace {
constexpr int kBorder = 1;
}

TProgressBar::TProgressBar(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

int TProgressBar::ComputeFill() const {
  const int inner = width() - 2 * kBorder;
  if (Max() <= 0 || inner <= 0) return 0;
  return static_cast<int>(static_cast<long long>(inner) * Position() / Max());
}

void TProgressBar::Changed() {
  const int fill = ComputeFill();
  if (fill == fill_) return;
  fill_ = fill;
  // Synchronous: during an operation no event is processed, so a scheduled
  // update would only show when the operation is over.
  repaint();
}

void TProgressBar::resizeEvent(QResizeEvent* event) {
  fill_ = ComputeFill();
  QWidget::resizeEvent(event);
}

void TProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& pal = palette();
  const QRect all = rect();
  // A one-pixel sunken edge: shadow above and left, light below and right.
  painter.fillRect(all, pal.color(QPalette::Base));
  painter.setPen(pal.color(QPalette::Mid));
  painter.drawLine(all.topLeft(), all.topRight());
  painter.drawLine(all.topLeft(), all.bottomLeft());
  painter.setPen(pal.color(QPalette::Light));
  painter.drawLine(all.bottomLeft(), all.bottomRight());
  painter.drawLine(all.topRight(), all.bottomRight());
  if (fill_ > 0) {
    painter.fillRect(QRect(kBorder, kBorder, fill_, height() - 2 * kBorder), pal.color(QPalette::Highlight));
  }
}
