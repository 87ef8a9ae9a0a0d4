#pragma once
// A push button with a caption; its click is QAbstractButton::clicked.

#include <QPushButton>
#include <string>

class TButton : public QPushButton {
 public:
  explicit TButton(QWidget* parent);
  void SetCaption(const std::string& caption);
  [[nodiscard]] std::string Caption() const;
};
