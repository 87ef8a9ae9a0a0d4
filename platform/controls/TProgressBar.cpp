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
  // update would only show when the operation is over. Each repaint reaches
  // the display (about 0.1 ms on an X server, 60 ms for the 716 steps of a
  // full bar), so within one frame only the first move, a full bar and an
  // empty one are painted; the moves in between are left to the next paint.
  // After an empty bar the next move is the first of a new operation.
  const auto now = std::chrono::steady_clock::now();
  if (fill == 0 || Position() == Max() || now - lastPaint_ >= kFrame) {
    lastPaint_ = fill == 0 ? std::chrono::steady_clock::time_point{} : now;
    repaint();
  } else {
    update();  // painted by the next repaint, or when events flow again
  }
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
