#pragma once
// A speed button: a raised face with a picture and no caption that never takes
// the focus. While pressed the face is sunken and the picture moves one pixel
// right and down.

#include <QAbstractButton>
#include <QImage>
#include <QPixmap>

class TSpeedButton : public QAbstractButton {
 public:
  explicit TSpeedButton(QWidget* parent);

  // The picture; pixels of the colour of its bottom-left pixel are
  // transparent.
  void SetGlyph(const QImage& glyph);
  [[nodiscard]] const QPixmap& Glyph() const { return glyph_; }
  // Where the picture's top-left corner is painted in the current state.
  [[nodiscard]] QPoint GlyphOrigin() const;

  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap glyph_;
};
