// Effect through the window: the slider's threshold, the one-bit result in the
// right view, the progress bar, and the failure for an empty source.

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

// Row 0: grey 180, grey 181, pure red, white.
fixture::Rgb Samples(int x, int) {
  static const fixture::Rgb samples[] = {{180, 180, 180}, {181, 181, 181}, {255, 0, 0}, {255, 255, 255}};
  return samples[x];
}

}  // namespace

class TForm1EffectTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    form_ = driver::ShowForm(application_, shown_);
  }
  void cleanup() { form_.reset(); }

  void thresholdFromTheSlider_data() {
    QTest::addColumn<int>("threshold");
    QTest::addColumn<QString>("row");  // per pixel: B black, w white
    QTest::newRow("180") << 180 << "BwBw";
    QTest::newRow("0") << 0 << "wwBw";
    QTest::newRow("255") << 255 << "BBBB";
  }
  void thresholdFromTheSlider() {
    QFETCH(int, threshold);
    QFETCH(QString, row);
    Load(fixture::Bmp24(4, 2, Samples));
    form_->TrackBar1->SetPosition(threshold);
    form_->ProgressBar1->SetPosition(50);
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    QVERIFY(shown_.empty());

    const TBitmap* result = TForm1Inspector::Result(*form_);
    QVERIFY(result->Monochrome());
    QString actual;
    for (int x = 0; x < 4; ++x) actual += result->GetPixel(x, 1) == clBlack ? u'B' : u'w';
    QCOMPARE(actual, row);
    QVERIFY(form_->Image2->Picture().SharesPixelsWith(*result));
    QCOMPARE(form_->ProgressBar1->Max(), 3);
    QCOMPARE(form_->ProgressBar1->Position(), 0);
    // The source stays as loaded, so a second Effect gives the same picture.
    QCOMPARE(TForm1Inspector::Source(*form_)->BitCount(), 24);
  }

  void resultSavesAsOneBit() {
    Load(fixture::Bmp24(4, 2, Samples));
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    const QString saved = dir_.filePath("effect.bmp");
    driver::Save(*form_, saved);
    const QByteArray bytes = fixture::ReadFile(saved);
    QCOMPARE(bytes.size(), 62 + 2 * 4);
    QCOMPARE(static_cast<int>(bytes[28]), 1);  // bits per pixel
    QCOMPARE(static_cast<int>(bytes[10]), 62);  // pixel data offset
  }

  void withoutSourceNothingHappens() {
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    QVERIFY(shown_.empty());
    QVERIFY(TForm1Inspector::Result(*form_) == nullptr);
    QVERIFY(!form_->Image2->HasPicture());
  }

  // The arrow before any Load leaves an empty source: the progress range
  // fails and the right view keeps what it showed.
  void emptySourceReportsTheRange() {
    QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    QCOMPARE(shown_, std::vector<std::string>{"プロパティ TProgressBar の範囲を超えています."});
    QVERIFY(!form_->Image2->HasPicture());

    Load(fixture::Bmp24(4, 2, Samples));
    Load(QByteArray());  // a 0-byte file: both pictures empty
    const TBitmap rightShown = form_->Image2->Picture();
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    QCOMPARE(shown_.size(), std::size_t{2});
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

QTEST_MAIN(TForm1EffectTest)
#include "TForm1EffectTest.moc"
