#pragma once
// Runs the window's file commands with the file dialogs answering by
// themselves, as a user choosing a file would.

#include <QString>
#include <QTest>
#include <optional>
#include <string>

#include "Unit1/TForm1.h"

namespace driver {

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
