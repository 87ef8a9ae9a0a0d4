#pragma once
// A one-line edit box taking any characters, without a length limit.

#include <QLineEdit>
#include <string>

class TEdit : public QLineEdit {
 public:
  explicit TEdit(QWidget* parent);
  void SetText(const std::string& text);
  [[nodiscard]] std::string Text() const;  // UTF-8
};
