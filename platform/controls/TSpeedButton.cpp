/*
 * Prepares the glyph's transparency once, when it is set, so that a paint only draws the style's
 * button face and then the stored pixmap over it at GlyphOrigin.
 */
#include "platform/controls/TSpeedButton.h"

#include <QStyleOptionButton>
#include <QStylePainter>

TSpeedButton::TSpeedButton(QWidget* parent) : QAbstractButton(parent) { setFocusPolicy(Qt::NoFocus); }

void TSpeedButton::SetGlyph(const QImage& glyph) {
  QImage image = glyph.convertToFormat(QImage::Format_ARGB32);
  if (!image.isNull()) {
    // The key is taken before the loop because the bottom-left pixel is itself cleared; the match
    // is exact, alpha included.
    const QRgb transparent = image.pixel(0, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        if (line[x] == transparent) line[x] = 0;
      }
    }
  }
  glyph_ = QPixmap::fromImage(image);
  update();
}

QPoint TSpeedButton::GlyphOrigin() const {
  const QSize g = glyph_.size() / glyph_.devicePixelRatio();
  // A 16-pixel glyph on a 24-pixel button starts at (24 - 16) / 2 = 4, or at 5 while pressed.
  QPoint origin((width() - g.width()) / 2, (height() - g.height()) / 2);
  if (isDown()) origin += QPoint(1, 1);
  return origin;
}

QSize TSpeedButton::sizeHint() const { return glyph_.size() + QSize(8, 8); }

void TSpeedButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  option.initFrom(this);
  option.features = QStyleOptionButton::None;
  option.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
  painter.drawPrimitive(QStyle::PE_PanelButtonCommand, option);
  if (!glyph_.isNull()) painter.drawPixmap(GlyphOrigin(), glyph_);
}
