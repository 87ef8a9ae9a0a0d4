#pragma once
// The application object: its title, the top-level failure handler that every
// event handler runs under, and the message loop.
//
// Qt must never see an exception leave an event handler, so every handler is
// entered through Invoke(), which turns a failure into a modal message box
// and lets the program go on.

#include <QMessageBox>
#include <exception>
#include <functional>
#include <string>
#include <utility>

class TApplication {
 public:
  // The title is built from the program file's name (see TitleFromExeName).
  // The application object registers itself as `Application`; it must outlive
  // every form.
  explicit TApplication(const std::string& exeFileName);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  [[nodiscard]] const std::string& Title() const { return title_; }
  void SetTitle(std::string title) { title_ = std::move(title); }

  // Runs f; a std::exception escaping it is shown by ShowException and goes no
  // further.
  template <class F>
  void Invoke(F&& f) noexcept {
    try {
      std::forward<F>(f)();
    } catch (const std::exception& e) {
      ShowException(e);
    }
  }

  // The failure's text with its closing dot, in a modal box with the stop icon
  // and an OK button, captioned with the title.
  void ShowException(const std::exception& e) noexcept;

  // Replaces the modal box: receives caption, text and icon instead, and the
  // box is not shown. An empty hook restores the box.
  using MessageBoxHook =
      std::function<void(const std::string& caption, const std::string& text, QMessageBox::Icon icon)>;
  void SetMessageBoxHook(MessageBoxHook hook) { messageBoxHook_ = std::move(hook); }

  // The message loop; returns when the main window has been closed.
  int Run();

  // The program file's name without its folder and without everything from its
  // first ".", every character after the first in lower case.
  static std::string TitleFromExeName(const std::string& exeFileName);

  // Why no window can be opened with this environment, or "" when one can:
  // qpaPlatform is QT_QPA_PLATFORM (or a -platform argument), display and
  // waylandDisplay are DISPLAY and WAYLAND_DISPLAY; null means unset.
  static std::string NoDisplayReason(const char* qpaPlatform, const char* display,
                                     const char* waylandDisplay);

 private:
  std::string title_;
  MessageBoxHook messageBoxHook_;
  TApplication* previous_;
};

// The application object in use (the one most recently created and not yet
// destroyed), or null.
extern TApplication* Application;
