#pragma once
// An image view: shows its own copy of a picture, stretched to fill the view.
//
// The stretched picture is built once, when the view is given the picture (or
// resized), straight from the bitmap's rows at the view's size; painting only
// copies it. Until the view is given a picture it paints nothing, so the
// panel behind it shows; an empty picture shows white.

#include <QImage>
#include <QSize>
#include <QWidget>

#include "platform/graphics/TBitmap.h"

class TImage : public QWidget {
 public:
  explicit TImage(QWidget* parent);

  // Shows a copy of the picture; later changes to `picture` do not show.
  void SetPicture(const TBitmap& picture);
  [[nodiscard]] bool HasPicture() const { return hasPicture_; }
  [[nodiscard]] const TBitmap& Picture() const { return picture_; }
  // What the view paints (null before it has a picture).
  [[nodiscard]] const QImage& Stretched() const { return stretched_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  TBitmap picture_;
  bool hasPicture_ = false;
  QImage stretched_;
};

// The picture at size `size`, without smoothing: a colour picture by repeating
// or dropping pixels (each target pixel takes the source pixel under its
// centre); a one-bit picture the same way, except that a target pixel is black
// when any source pixel it covers is black. An empty picture gives white.
QImage StretchPicture(const TBitmap& picture, QSize size);
