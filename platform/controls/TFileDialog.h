#pragma once
// The open and save file dialogs: not visible until executed, each remembers
// the full path it returned last and opens with it.
//
// Both take names of files that do not exist, never ask before overwriting,
// add DefaultExt to a name typed without an extension, can be resized, and
// use Qt's own dialog so that they look and behave the same everywhere.
// They centre themselves across, and one third of the way down, the screen of
// the window that opened them.

#include <QFileDialog>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <utility>

class TFileDialog : public QObject {
 public:
  // Shows the dialog modally; true when the user confirmed a name, which is
  // then FileName().
  bool Execute();

  [[nodiscard]] const std::string& FileName() const { return fileName_; }  // UTF-8, full path
  void SetFileName(std::string fileName) { fileName_ = std::move(fileName); }
  // Qt's form: "description (*.ext)".
  void SetFilter(const QString& filter) { filter_ = filter; }
  [[nodiscard]] const QString& Filter() const { return filter_; }
  void SetDefaultExt(const QString& ext) { defaultExt_ = ext; }
  [[nodiscard]] const QString& DefaultExt() const { return defaultExt_; }

  // Replaces showing the dialog: the hook gets the dialog as Execute has set it
  // up and returns the name the user confirmed, or nothing for a cancel. An
  // empty hook restores the dialog.
  using ExecuteHook = std::function<std::optional<std::string>(QFileDialog& dialog)>;
  void SetExecuteHook(ExecuteHook hook) { hook_ = std::move(hook); }

 protected:
  TFileDialog(QWidget* owner, QFileDialog::AcceptMode mode);

 private:
  QWidget* owner_;
  QFileDialog::AcceptMode mode_;
  std::string fileName_;
  QString filter_;
  QString defaultExt_;
  ExecuteHook hook_;
};

class TOpenDialog : public TFileDialog {
 public:
  explicit TOpenDialog(QWidget* owner) : TFileDialog(owner, QFileDialog::AcceptOpen) {}
};

class TSaveDialog : public TFileDialog {
 public:
  explicit TSaveDialog(QWidget* owner) : TFileDialog(owner, QFileDialog::AcceptSave) {}
};
