#include "platform/controls/TTrackBar.h"

#include <QProxyStyle>

namespace {

// The application's style, with the slider's thumb of a given length.
class ThumbLengthStyle : public QProxyStyle {
 public:
  ThumbLengthStyle(int length, QObject* owner) : length_(length) { setParent(owner); }
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_SliderLength) return length_;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

 private:
  int length_;
};

}  // namespace

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setTickPosition(QSlider::TicksBelow);
  setTracking(true);
  // A user action moves the slider position first and commits the value after
  // actionTriggered; committing it here lets the handler read the new position
  // and report the movement exactly once, changed or not.
  connect(this, &QAbstractSlider::actionTriggered, this, [this](int) {
    inAction_ = true;
    setValue(sliderPosition());
    inAction_ = false;
    emit Change();
  });
  connect(this, &QAbstractSlider::sliderReleased, this, [this] { emit Change(); });
  connect(this, &QAbstractSlider::valueChanged, this, [this](int) {
    if (!inAction_) emit Change();
  });
}

void TTrackBar::SetRange(int min, int max) { setRange(min, max); }

void TTrackBar::SetPosition(int position) { setValue(position); }

void TTrackBar::SetThumbLength(int pixels) {
  thumbLength_ = pixels;
  setStyle(new ThumbLengthStyle(pixels, this));
}
