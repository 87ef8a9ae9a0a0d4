#pragma once
// The progress bar: a sunken bar whose fill shows Position() of 0..Max().
//
// Image operations update it once per column or row on the user-interface
// thread while nothing else is processed. It repaints itself at once (and only
// itself), only when the width of its fill in pixels changes, and at most once
// a frame besides the full and the empty bar, so that an update costs a
// multiplication and a compare and a whole sweep a few repaints.

#include <QWidget>
#include <chrono>

#include "platform/sysutils/Progress.h"

class TProgressBar : public QWidget, public ProgressSink {
 public:
  explicit TProgressBar(QWidget* parent);

  // Width of the fill in pixels for the current range and position.
  [[nodiscard]] int FillWidth() const { return fill_; }

  // The shortest time between two repaints while the fill moves.
  static constexpr std::chrono::milliseconds kFrame{15};

 protected:
  void Changed() override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  [[nodiscard]] int ComputeFill() const;
  int fill_ = 0;
  std::chrono::steady_clock::time_point lastPaint_{};
};
