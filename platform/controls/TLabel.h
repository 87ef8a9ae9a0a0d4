#pragma once
// A label that sizes itself to its caption: the caption's advance wide and
// the font's height high, its top-left corner staying where it was placed.

#include <QLabel>
#include <string>

class TLabel : public QLabel {
 public:
  explicit TLabel(QWidget* parent);
  void SetCaption(const std::string& caption);
  [[nodiscard]] std::string Caption() const;
  void SetFont(const QFont& font);

 private:
  void AutoSize();
};
