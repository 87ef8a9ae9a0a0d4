#pragma once
// The progress bar: a sunken bar whose fill shows Position() of 0..Max().
//
// Image operations update it once per column or row on the user-interface
// thread while nothing else is processed. It repaints itself at once (and only
// itself), and only when the width of its fill in pixels changes, so that an
// update which does not move the fill costs a multiplication and a compare.

#include <QWidget>

#include "platform/sysutils/Progress.h"

class TProgressBar : public QWidget, public ProgressSink {
 public:
  explicit TProgressBar(QWidget* parent);

  // Width of the fill in pixels for the current range and position.
  [[nodiscard]] int FillWidth() const { return fill_; }

 protected:
  void Changed() override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  [[nodiscard]] int ComputeFill() const;
  int fill_ = 0;
};
