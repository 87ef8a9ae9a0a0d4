#pragma once
// A form: a top-level window with a fixed-size dialog frame and a close box
// only, whose controls are children placed in pixels on its client area.

#include <QWidget>
#include <stdexcept>
#include <string>

#include "platform/controls/TApplication.h"

class TForm : public QWidget {
 public:
  // Needs the application object: every handler runs under its failure
  // handler.
  explicit TForm(QWidget* parent = nullptr);

  void SetCaption(const std::string& caption);
  [[nodiscard]] std::string Caption() const;
  // The client area's size; the window cannot be resized.
  void SetClientSize(int width, int height);

 protected:
  // Connects a control's event to a handler of the form so that the handler
  // runs under the application's failure handler.
  template <class Sender, class Signal, class Form>
  void Bind(Sender* sender, Signal signal, void (Form::*handler)()) {
    Form* form = static_cast<Form*>(this);
    QObject::connect(sender, signal, this, [form, handler] { Application->Invoke([&] { (form->*handler)(); }); });
  }
  // Runs a handler of the form directly, under the failure handler.
  template <class Form>
  void Run(void (Form::*handler)()) {
    Form* form = static_cast<Form*>(this);
    Application->Invoke([&] { (form->*handler)(); });
  }
};
