#include "Unit1/TForm1.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include "imaging/Rotate.h"
#include "imaging/Threshold.h"
#include "platform/controls/TFont.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// The layout, in pixels at 96 dpi.
constexpr int kClientWidth = 718;
constexpr int kClientHeight = 383;
constexpr int kFormFontPixels = 12;
constexpr int kLabelFontPixels = 19;
constexpr int kInitialThreshold = 180;

// The arrow on SpeedButton1: pointing left, bright green with a dark green
// shadow along its lower edges, on white (white is transparent on the button).
QImage ArrowGlyph() {
  constexpr int kSize = 33;
  constexpr int kTipX = 2, kMidY = 16, kHeadEndX = 17, kHeadHalf = 14;
  constexpr int kShaftEndX = 30, kShaftTop = 10, kShaftBottom = 22;
  constexpr int kShadowDepth = 2;
  const auto inside = [&](int x, int y) {
    if (x >= kTipX && x <= kHeadEndX) {
      const int half = x - kTipX < kHeadHalf ? x - kTipX : kHeadHalf;
      if (y >= kMidY - half && y <= kMidY + half) return true;
    }
    return x > kHeadEndX && x <= kShaftEndX && y >= kShaftTop && y <= kShaftBottom;
  };
  const QRgb white = qRgb(255, 255, 255), bright = qRgb(0, 255, 0), dark = qRgb(0, 128, 0);
  QImage glyph(kSize, kSize, QImage::Format_RGB32);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      QRgb c = white;
      if (inside(x, y)) {
        c = bright;
        for (int d = 1; d <= kShadowDepth; ++d) {
          if (!inside(x, y + d)) c = dark;
        }
      }
      glyph.setPixel(x, y, c);
    }
  }
  return glyph;
}

}  // namespace

TForm1::TForm1(QWidget* parent) : TForm(parent) {
  setObjectName("Form1");
  SetCaption("Form1");
  SetClientSize(kClientWidth, kClientHeight);
  setFont(MakeFont(QString::fromUtf16(kLayoutFontFamily), kFormFontPixels));

  const auto place = [](QWidget* control, const char* name, int left, int top, int width, int height) {
    control->setObjectName(name);
    control->setGeometry(left, top, width, height);
  };

  Panel3 = new TPanel(this, TPanel::Bevel::Lowered);
  place(Panel3, "Panel3", 0, 0, 320, 320);
  Panel3->SetColor(Qt::white);
  Image1 = new TImage(Panel3);
  place(Image1, "Image1", 1, 1, 318, 318);

  Panel2 = new TPanel(this);
  place(Panel2, "Panel2", 320, 0, 78, 320);
  Button1 = new TButton(Panel2);
  place(Button1, "Button1", 2, 8, 75, 25);
  Button1->SetCaption("Load");
  Button3 = new TButton(Panel2);
  place(Button3, "Button3", 2, 40, 75, 25);
  Button3->SetCaption("Effect");
  Button2 = new TButton(Panel2);
  place(Button2, "Button2", 2, 72, 75, 25);
  Button2->SetCaption("Save");
  Edit1 = new TEdit(Panel2);
  place(Edit1, "Edit1", 8, 104, 65, 20);
  Edit1->SetText("0");
  Button4 = new TButton(Panel2);
  place(Button4, "Button4", 2, 128, 75, 25);
  Button4->SetCaption("Rotate");
  SpeedButton1 = new TSpeedButton(Panel2);
  place(SpeedButton1, "SpeedButton1", 19, 160, 41, 41);
  SpeedButton1->SetGlyph(ArrowGlyph());
  Label1 = new TLabel(Panel2);
  Label1->setObjectName("Label1");
  Label1->move(22, 296);
  Label1->SetFont(MakeFont(QString::fromUtf16(kLayoutFontFamily), kLabelFontPixels));
  Label1->SetCaption("0");

  Panel4 = new TPanel(this, TPanel::Bevel::Lowered);
  place(Panel4, "Panel4", 398, 0, 320, 320);
  Panel4->SetColor(Qt::white);
  Image2 = new TImage(Panel4);
  place(Image2, "Image2", 1, 1, 318, 318);

  Panel1 = new TPanel(this);
  place(Panel1, "Panel1", 0, 320, 718, 63);
  TrackBar1 = new TTrackBar(Panel1);
  place(TrackBar1, "TrackBar1", 0, 0, 718, 45);
  TrackBar1->SetRange(0, 255);
  TrackBar1->SetPosition(kInitialThreshold);
  TrackBar1->SetFrequency(5);
  TrackBar1->SetLineSize(1);
  TrackBar1->SetPageSize(2);
  TrackBar1->SetThumbLength(20);
  ProgressBar1 = new TProgressBar(Panel1);
  place(ProgressBar1, "ProgressBar1", 0, 45, 718, 16);

  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->setObjectName("OpenDialog1");
  OpenDialog1->SetFilter("bitmap (*.bmp)");
  OpenDialog1->SetDefaultExt("bmp");
  SaveDialog1 = new TSaveDialog(this);
  SaveDialog1->setObjectName("SaveDialog1");
  SaveDialog1->SetFilter("bitmap (*.bmp)");
  SaveDialog1->SetDefaultExt("bmp");

  QWidget::setTabOrder(Button1, Button3);
  QWidget::setTabOrder(Button3, Button2);
  QWidget::setTabOrder(Button2, Edit1);
  QWidget::setTabOrder(Edit1, Button4);
  QWidget::setTabOrder(Button4, TrackBar1);
  Button1->setFocus();

  Bind(TrackBar1, &TTrackBar::Change, &TForm1::TrackBar1Change);
  Bind(Button1, &QAbstractButton::clicked, &TForm1::Button1Click);
  Bind(Button2, &QAbstractButton::clicked, &TForm1::Button2Click);
  Bind(Button3, &QAbstractButton::clicked, &TForm1::Button3Click);
  Bind(Button4, &QAbstractButton::clicked, &TForm1::Button4Click);
  Bind(SpeedButton1, &QAbstractButton::clicked, &TForm1::Button5Click);
  BindKey(QKeySequence(Qt::CTRL | Qt::Key_O), &TForm1::Button1Click);
  BindKey(QKeySequence(Qt::CTRL | Qt::Key_S), &TForm1::Button2Click);
  BindKey(QKeySequence(Qt::CTRL | Qt::Key_Q), &TForm1::Close);
  BindKey(QKeySequence(Qt::CTRL | Qt::Key_W), &TForm1::Close);
  OnFileDrop([this](const std::string& fileName) { OpenFile(fileName); });

  Run(&TForm1::FormCreate);
}

TForm1::~TForm1() { Run(&TForm1::FormDestroy); }

void TForm1::FormCreate() {
  TrackBar1->SetPosition(kInitialThreshold);
  Label1->SetCaption(IntToStr(kInitialThreshold));
}

void TForm1::FormDestroy() {
  SourceBitmap.reset();
  ResultBitmap.reset();
}

void TForm1::TrackBar1Change() { Label1->SetCaption(IntToStr(TrackBar1->Position())); }

void TForm1::Button1Click() {
  if (!OpenDialog1->Execute()) return;
  LoadSource(OpenDialog1->FileName());
}

void TForm1::OpenFile(const std::string& fileName) {
  Application->Invoke([&] {
    OpenDialog1->SetFileName(fileName);
    LoadSource(fileName);
  });
}

void TForm1::LoadSource(const std::string& fileName) {
  auto loaded = std::make_unique<TBitmap>();
  loaded->LoadFromFile(fileName);
  SourceBitmap = std::move(loaded);
  Image1->SetPicture(*SourceBitmap);
  ResultBitmap = std::make_unique<TBitmap>();
  ResultBitmap->Assign(SourceBitmap.get());
  Image2->SetPicture(*ResultBitmap);
}

void TForm1::Button2Click() {
  // Before the first Load there is nothing to write.
  if (!ResultBitmap) return;
  if (!SaveDialog1->Execute()) return;
  ResultBitmap->SaveToFile(SaveDialog1->FileName());
}

void TForm1::Button5Click() {
  SourceBitmap = std::make_unique<TBitmap>();
  SourceBitmap->Assign(ResultBitmap.get());
  Image1->SetPicture(*SourceBitmap);
}

void TForm1::Button3Click() {
  if (!SourceBitmap) return;
  if (!ResultBitmap) ResultBitmap = std::make_unique<TBitmap>();
  imaging::PrepareThresholdResult(*ResultBitmap, *SourceBitmap);
  const int threshold = TrackBar1->Position();
  ProgressBar1->SetMax(SourceBitmap->Width() - 1);
  *ResultBitmap = imaging::ApplyThreshold(*SourceBitmap, *ResultBitmap, threshold, *ProgressBar1);
  Image2->SetPicture(*ResultBitmap);
  ProgressBar1->SetPosition(0);
}

void TForm1::Button4Click() {
  if (!SourceBitmap) return;
  // The angle is read before anything changes, so a text that is not a
  // number leaves the result image as it was.
  const int angle = StrToInt(Edit1->Text());
  const imaging::RotatedExtent extent = imaging::RotatedSize(SourceBitmap->Width(), SourceBitmap->Height(), angle);
  // A new colour picture of the turned size in the display format. Setting
  // the size of an empty image would first paint it white; DrawRotated
  // overwrites every pixel, so the fresh (zeroed) pixels are taken as they
  // are and the bytes come out the same.
  ResultBitmap = std::make_unique<TBitmap>();
  *ResultBitmap = TBitmap(extent.width, extent.height, TBitmapFormat::Display());
  TCanvas canvas = ResultBitmap->Canvas();
  DrawRotated(canvas, 0, 0, angle, *SourceBitmap, clBlack);
  Image2->SetPicture(*ResultBitmap);
}

void TForm1::DrawRotated(TCanvas& Canvas, int X, int Y, int Angle, const TBitmap& Src, TColor BkColor) {
  // The rows are rendered on the band threads bmpfx-cli uses; this thread
  // renders too and is the only one to move the progress bar, row by row in
  // order, and the routine returns only when every row is done.
  imaging::DrawRotated(Canvas.Bitmap(), X, Y, Angle, Src, BkColor, *ProgressBar1, imaging::RenderThreads());
  ProgressBar1->SetPosition(0);
}
