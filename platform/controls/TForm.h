#pragma once
// A form: a top-level window with a fixed-size dialog frame and a close box
// only, whose controls are children placed in pixels on its client area.

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>
#include <functional>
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
  // Closes the window, as its close box does.
  void Close() { close(); }

 protected:
  // Connects a control's event to a handler of the form so that the handler
  // runs under the application's failure handler.
  template <class Sender, class Signal, class Form>
  void Bind(Sender* sender, Signal signal, void (Form::*handler)()) {
    Form* form = static_cast<Form*>(this);
    QObject::connect(sender, signal, this, [form, handler] { Application->Invoke([&] { (form->*handler)(); }); });
  }
  // Runs the handler when the keys are pressed anywhere in the form.
  template <class Form>
  void BindKey(const QKeySequence& keys, void (Form::*handler)()) {
    Bind(new QShortcut(keys, this), &QShortcut::activated, handler);
  }
  // Files dropped on the form: the handler gets the first local file's full
  // path. Without a handler the form takes no drops.
  void OnFileDrop(std::function<void(const std::string& fileName)> handler);
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Runs a handler of the form directly, under the failure handler.
  template <class Form>
  void Run(void (Form::*handler)()) {
    Form* form = static_cast<Form*>(this);
    Application->Invoke([&] { (form->*handler)(); });
  }

 private:
  std::function<void(const std::string&)> fileDrop_;
};
