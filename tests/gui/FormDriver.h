#pragma once
// Runs the window's file commands with the file dialogs answering by
// themselves, as a user choosing a file would.

#include <QString>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Unit1/TForm1.h"
#include "platform/controls/TApplication.h"

namespace driver {

// A new main window, shown; the failures it reports are collected in `shown`
// (cleared first) instead of appearing in boxes.
inline std::unique_ptr<TForm1> ShowForm(TApplication& application, std::vector<std::string>& shown) {
  shown.clear();
  application.SetMessageBoxHook(
      [&shown](const std::string&, const std::string& text, QMessageBox::Icon) { shown.push_back(text); });
  auto form = std::make_unique<TForm1>();
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) qFatal("the main window was not shown");
  return form;
}

// From now on, the dialog chooses path whenever it is opened.
inline void Choose(TFileDialog& dialog, const QString& path) {
  dialog.SetExecuteHook([file = path.toStdString()](QFileDialog&) { return std::optional<std::string>(file); });
}

// Load, with path chosen in the open dialog.
inline void Load(TForm1& form, const QString& path) {
  Choose(*form.OpenDialog1, path);
  QTest::mouseClick(form.Button1, Qt::LeftButton);
}

// Save, with path chosen in the save dialog.
inline void Save(TForm1& form, const QString& path) {
  Choose(*form.SaveDialog1, path);
  QTest::mouseClick(form.Button2, Qt::LeftButton);
}

}  // namespace driver
