// The image view: its own copy of the picture, stretching without smoothing,
// black kept in one-bit pictures, white for an empty picture.

#include <QTest>
#include <vector>

#include "platform/controls/TImage.h"

namespace {

// A colour picture whose pixel (x, y) has red x and green y.
TBitmap Ramp(int width, int height) {
  TBitmap b(width, height, TBitmapFormat::Rgb32());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) b.SetPixel(x, y, static_cast<TColor>(x | (y << 8)));
  }
  return b;
}

// Source coordinate each target pixel shows along one axis.
std::vector<int> Columns(const QImage& image, bool red) {
  std::vector<int> out;
  const int n = red ? image.width() : image.height();
  for (int i = 0; i < n; ++i) {
    const QRgb p = red ? image.pixel(i, 0) : image.pixel(0, i);
    out.push_back(red ? qRed(p) : qGreen(p));
  }
  return out;
}

}  // namespace

class TImageTest : public QObject {
  Q_OBJECT

 private slots:
  // Each target pixel shows the source pixel under its centre: enlarging
  // repeats pixels, reducing drops them.
  void colourRepeatsOrDrops_data() {
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("target");
    QTest::addColumn<std::vector<int>>("shown");
    QTest::newRow("2 -> 4 repeats") << 2 << 4 << std::vector<int>{0, 0, 1, 1};
    QTest::newRow("3 -> 7") << 3 << 7 << std::vector<int>{0, 0, 1, 1, 1, 2, 2};
    QTest::newRow("4 -> 2 drops") << 4 << 2 << std::vector<int>{1, 3};
    QTest::newRow("6 -> 4") << 6 << 4 << std::vector<int>{0, 2, 3, 5};
    QTest::newRow("1 -> 3") << 1 << 3 << std::vector<int>{0, 0, 0};
    QTest::newRow("same size") << 5 << 5 << std::vector<int>{0, 1, 2, 3, 4};
  }
  void colourRepeatsOrDrops() {
    QFETCH(int, source);
    QFETCH(int, target);
    QFETCH(std::vector<int>, shown);
    const QImage across = StretchPicture(Ramp(source, 1), QSize(target, 1));
    QCOMPARE(Columns(across, true), shown);
    const QImage down = StretchPicture(Ramp(1, source), QSize(1, target));
    QCOMPARE(Columns(down, false), shown);
  }

  // Reduced 8:1, a single black pixel anywhere in a block of a one-bit
  // picture blackens the block, whichever table entry is black; in a colour
  // picture it may be dropped.
  void oneBitKeepsBlack_data() {
    QTest::addColumn<bool>("blackFirst");
    QTest::newRow("black, white") << true;
    QTest::newRow("white, black") << false;
  }
  void oneBitKeepsBlack() {
    QFETCH(bool, blackFirst);
    TBitmapFormat format = TBitmapFormat::Monochrome();
    if (!blackFirst) format.palette = {0x00FFFFFF, 0x00000000};
    TBitmap mono(16, 16, format);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) mono.SetPixel(x, y, clWhite);
    }
    mono.SetPixel(13, 2, clBlack);  // in block (1, 0), off its centre
    mono.SetPixel(0, 15, clBlack);  // first bit of the block's first byte
    const QImage shown = StretchPicture(mono, QSize(2, 2));
    QCOMPARE(shown.pixel(1, 0), qRgb(0, 0, 0));
    QCOMPARE(shown.pixel(0, 1), qRgb(0, 0, 0));
    QCOMPARE(shown.pixel(0, 0), qRgb(255, 255, 255));
    QCOMPARE(shown.pixel(1, 1), qRgb(255, 255, 255));

    TBitmap colour = mono;
    colour.SetPixelFormat(TPixelFormat::pf24bit);
    QCOMPARE(StretchPicture(colour, QSize(2, 2)).pixel(1, 0), qRgb(255, 255, 255));

    // Enlarged, a one-bit picture is repeated like any other.
    const QImage big = StretchPicture(mono, QSize(32, 32));
    QCOMPARE(big.pixel(26, 4), qRgb(0, 0, 0));
    QCOMPARE(big.pixel(27, 5), qRgb(0, 0, 0));
    QCOMPARE(big.pixel(28, 4), qRgb(255, 255, 255));
    QCOMPARE(big.pixel(25, 4), qRgb(255, 255, 255));
  }

  // 11 -> 4 across a byte border: target i covers source pixels
  // [2.75 i, 2.75 (i + 1)), a pixel split between two targets counts for both.
  void oneBitBlockEdges_data() {
    QTest::addColumn<int>("black");
    QTest::addColumn<QString>("shown");  // per target pixel: B black, w white
    QTest::newRow("7 inside target 2") << 7 << "wwBw";
    QTest::newRow("8 split by targets 2 and 3") << 8 << "wwBB";
    QTest::newRow("10, last") << 10 << "wwwB";
    QTest::newRow("0, first") << 0 << "Bwww";
  }
  void oneBitBlockEdges() {
    QFETCH(int, black);
    QFETCH(QString, shown);
    TBitmap mono(11, 1, TBitmapFormat::Monochrome());
    for (int x = 0; x < 11; ++x) mono.SetPixel(x, 0, x == black ? clBlack : clWhite);
    const QImage image = StretchPicture(mono, QSize(4, 1));
    QString actual;
    for (int x = 0; x < 4; ++x) actual += image.pixel(x, 0) == qRgb(0, 0, 0) ? u'B' : u'w';
    QCOMPARE(actual, shown);
  }

  void emptyPictureIsWhite() {
    const QImage shown = StretchPicture(TBitmap(), QSize(4, 3));
    QCOMPARE(shown.size(), QSize(4, 3));
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) QCOMPARE(shown.pixel(x, y), qRgb(255, 255, 255));
    }
  }

  // The view keeps the picture it was given: later changes to the image do
  // not show until it is handed over again.
  void viewHoldsItsOwnCopy() {
    QWidget panel;
    TImage view(&panel);
    view.setGeometry(0, 0, 10, 10);
    QVERIFY(!view.HasPicture());
    QVERIFY(view.Stretched().isNull());

    TBitmap picture = Ramp(5, 5);
    view.SetPicture(picture);
    QVERIFY(view.HasPicture());
    QVERIFY(view.Picture().SharesPixelsWith(picture));
    QCOMPARE(view.Stretched().size(), QSize(10, 10));
    const QImage before = view.Stretched();

    picture.SetPixel(0, 0, 0x00FFFFFF);
    QCOMPARE(view.Picture().GetPixel(0, 0), TColor{0});
    QCOMPARE(view.Stretched(), before);
    QCOMPARE(view.grab().toImage().convertToFormat(QImage::Format_RGB32), before);

    view.SetPicture(picture);
    QCOMPARE(view.Stretched().pixel(0, 0), qRgb(255, 255, 255));
  }

  void resizedViewStretchesAgain() {
    TImage view(nullptr);
    view.resize(4, 4);
    view.SetPicture(Ramp(2, 2));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.resize(6, 2);
    QCOMPARE(view.Stretched().size(), QSize(6, 2));
    QCOMPARE(Columns(view.Stretched(), true), (std::vector<int>{0, 0, 0, 1, 1, 1}));
  }
};

QTEST_MAIN(TImageTest)
#include "TImageTest.moc"
