#pragma once
// The main window: the source view on the left, the command column, the result
// view on the right, and the threshold slider with the progress bar below.
// It owns the source and result images; each command replaces or rewrites them
// and hands a view a copy when the view is to show the change.

#include <memory>
#include <string>

#include "platform/controls/TButton.h"
#include "platform/controls/TEdit.h"
#include "platform/controls/TFileDialog.h"
#include "platform/controls/TForm.h"
#include "platform/controls/TImage.h"
#include "platform/controls/TLabel.h"
#include "platform/controls/TPanel.h"
#include "platform/controls/TProgressBar.h"
#include "platform/controls/TSpeedButton.h"
#include "platform/controls/TTrackBar.h"
#include "platform/graphics/TBitmap.h"

class TForm1 : public TForm {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The controls, owned by the form (parents before children).
  TPanel* Panel3;
  TImage* Image1;
  TPanel* Panel2;
  TButton* Button1;
  TButton* Button3;
  TButton* Button2;
  TEdit* Edit1;
  TButton* Button4;
  TSpeedButton* SpeedButton1;
  TLabel* Label1;
  TPanel* Panel4;
  TImage* Image2;
  TPanel* Panel1;
  TTrackBar* TrackBar1;
  TProgressBar* ProgressBar1;
  TOpenDialog* OpenDialog1;
  TSaveDialog* SaveDialog1;

  // Event handlers. Each runs under the application's failure handler when
  // its event fires.
  void FormCreate();
  void FormDestroy();
  void TrackBar1Change();
  void Button1Click();  // Load
  void Button2Click();  // Save
  void Button3Click();  // Effect
  void Button4Click();  // Rotate
  void Button5Click();  // the arrow: the result becomes the source

  // Loads the file as if it had been chosen in the open dialog (the program's
  // command line, a file dropped on the window); a failure is shown like any
  // other.
  void OpenFile(const std::string& fileName);

 private:
  friend struct TForm1Inspector;  // tests read the two images

  // Load, once the file name is known. The file is read into a new image, so
  // a file that cannot be read leaves both images and views as they were.
  void LoadSource(const std::string& fileName);
  // Turns Src by Angle degrees and draws it onto Canvas at (X, Y); parts it does
  // not cover take BkColor.
  void DrawRotated(TCanvas& Canvas, int X, int Y, int Angle, const TBitmap& Src, TColor BkColor);

  std::unique_ptr<TBitmap> SourceBitmap;  // null until the first Load
  std::unique_ptr<TBitmap> ResultBitmap;
};
