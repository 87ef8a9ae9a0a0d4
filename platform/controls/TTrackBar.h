#pragma once
// A horizontal slider with ticks below it.
//
// Change is raised when the program sets a new position, and for every
// movement the user makes (a key, a click on the track, dragging the thumb),
// whether or not the position changed, after the position has been taken.

#include <QSlider>

class TTrackBar : public QSlider {
  Q_OBJECT

 public:
  explicit TTrackBar(QWidget* parent);

  void SetRange(int min, int max);
  [[nodiscard]] int Position() const { return value(); }
  // Raises Change only when the position changes.
  void SetPosition(int position);
  void SetFrequency(int ticks) { setTickInterval(ticks); }
  void SetLineSize(int step) { setSingleStep(step); }
  void SetPageSize(int step) { setPageStep(step); }
  // The thumb's length along the track, in pixels.
  void SetThumbLength(int pixels);
  [[nodiscard]] int ThumbLength() const { return thumbLength_; }

 signals:
  void Change();

 private:
  int thumbLength_ = 0;
  bool inAction_ = false;
};
