#pragma once
// A panel: a rectangle that groups controls, with or without a one-pixel
// lowered bevel around its client area.

#include <QColor>
#include <QFrame>

class TPanel : public QFrame {
 public:
  enum class Bevel { None, Lowered };

  explicit TPanel(QWidget* parent, Bevel bevel = Bevel::None);
  // Fills the panel with the colour instead of the form's background.
  void SetColor(const QColor& color);
};
