// Rotate through the window: the angle from the edit box, the new result in
// the right view, chaining through the arrow, and the failures.

#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <string>
#include <vector>

#include "BmpFixture.h"
#include "FormDriver.h"
#include "TForm1Inspector.h"
#include "Unit1/TForm1.h"
#include "platform/controls/TApplication.h"

namespace {

// Every pixel of the 4 x 3 source differs: red x, green y.
fixture::Rgb Distinct(int x, int y) {
  return {static_cast<std::uint8_t>(10 + x), static_cast<std::uint8_t>(20 + y), 30};
}

TColor SourceColour(int x, int y) { return static_cast<TColor>((10 + x) | ((20 + y) << 8) | (30 << 16)); }

}  // namespace

class TForm1RotateTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    form_ = driver::ShowForm(application_, shown_);
  }
  void cleanup() { form_.reset(); }

  // Quarter turns: result pixel (u, v) against source pixel.
  void quarterTurns_data() {
    QTest::addColumn<QString>("angle");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("turn");  // 0, 90, 180, 270
    QTest::newRow("0") << "0" << QSize(4, 3) << 0;
    QTest::newRow("90") << "90" << QSize(3, 4) << 90;
    QTest::newRow("180") << "180" << QSize(4, 3) << 180;
    QTest::newRow("-90") << "-90" << QSize(3, 4) << 270;
    QTest::newRow("hex 360") << "$168" << QSize(4, 3) << 0;
  }
  void quarterTurns() {
    QFETCH(QString, angle);
    QFETCH(QSize, size);
    QFETCH(int, turn);
    Load(fixture::Bmp24(4, 3, Distinct));
    form_->Edit1->SetText(angle.toStdString());
    form_->ProgressBar1->SetPosition(50);
    QTest::mouseClick(form_->Button4, Qt::LeftButton);
    QVERIFY(shown_.empty());
    const TBitmap* result = TForm1Inspector::Result(*form_);
    QCOMPARE(QSize(result->Width(), result->Height()), size);
    for (int v = 0; v < size.height(); ++v) {
      for (int u = 0; u < size.width(); ++u) {
        const QPoint from = turn == 0     ? QPoint(u, v)
                            : turn == 90  ? QPoint(v, 2 - u)
                            : turn == 180 ? QPoint(3 - u, 2 - v)
                                          : QPoint(3 - v, u);
        QCOMPARE(result->GetPixel(u, v), SourceColour(from.x(), from.y()));
      }
    }
    QVERIFY(form_->Image2->Picture().SharesPixelsWith(*result));
    QCOMPARE(form_->ProgressBar1->Position(), 0);
  }

  // The arrow makes the turned picture the source: two quarter turns make a
  // half turn.
  void chainedThroughTheArrow() {
    Load(fixture::Bmp24(4, 3, Distinct));
    form_->Edit1->SetText("90");
    QTest::mouseClick(form_->Button4, Qt::LeftButton);
    QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
    QTest::mouseClick(form_->Button4, Qt::LeftButton);
    const TBitmap* result = TForm1Inspector::Result(*form_);
    QCOMPARE(QSize(result->Width(), result->Height()), QSize(4, 3));
    QCOMPARE(result->GetPixel(0, 0), SourceColour(3, 2));
    QCOMPARE(TForm1Inspector::Source(*form_)->Width(), 3);
  }

  // A text that is not a number is reported before anything changes.
  void badAngleChangesNothing_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("letters") << "abc";
    QTest::newRow("decimal point") << "1.5";
    QTest::newRow("trailing space") << "90 ";
    QTest::newRow("empty") << "";
  }
  void badAngleChangesNothing() {
    QFETCH(QString, text);
    Load(fixture::Bmp24(4, 3, Distinct));
    const TBitmap* result = TForm1Inspector::Result(*form_);
    const TBitmap rightShown = form_->Image2->Picture();
    form_->Edit1->SetText(text.toStdString());
    QTest::mouseClick(form_->Button4, Qt::LeftButton);
    QCOMPARE(shown_.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(shown_[0]), QString("'%1' は整数ではありません.").arg(text));
    QCOMPARE(TForm1Inspector::Result(*form_), result);
    QCOMPARE(result->Width(), 4);
    QVERIFY(form_->Image2->Picture().SharesPixelsWith(rightShown));
  }

  void withoutSourceNothingHappens() {
    form_->Edit1->SetText("not a number");
    QTest::mouseClick(form_->Button4, Qt::LeftButton);
    QVERIFY(shown_.empty());
    QVERIFY(TForm1Inspector::Result(*form_) == nullptr);
  }

  // An empty source (a 0-byte file) fails at the progress range; the result
  // is a new empty image and the right view keeps its picture.
  void emptySourceReportsTheRange() {
    Load(QByteArray());
    const TBitmap rightShown = form_->Image2->Picture();
    form_->Edit1->SetText("30");
    QTest::mouseClick(form_->Button4, Qt::LeftButton);
    QCOMPARE(shown_, std::vector<std::string>{"プロパティ TProgressBar の範囲を超えています."});
    QVERIFY(TForm1Inspector::Result(*form_)->Empty());
    QVERIFY(form_->Image2->Picture().SharesPixelsWith(rightShown));
  }

 private:
  void Load(const QByteArray& bytes) {
    const QString path = dir_.filePath(QString("in%1.bmp").arg(loads_++));
    QVERIFY(fixture::WriteFile(path, bytes));
    driver::Load(*form_, path);
  }

  TApplication application_{"bmpfx"};
  std::vector<std::string> shown_;
  QTemporaryDir dir_;
  int loads_ = 0;
  std::unique_ptr<TForm1> form_;
};

QTEST_MAIN(TForm1RotateTest)
#include "TForm1RotateTest.moc"
