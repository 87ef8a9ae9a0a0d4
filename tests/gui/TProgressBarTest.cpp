// The progress bar: the range rule, and repainting at once only when the fill
// moves by a pixel.

#include <QPaintEvent>
#include <QTest>
#include <string>

#include "platform/controls/TProgressBar.h"
#include "platform/sysutils/Exceptions.h"

namespace {

class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

}  // namespace

class TProgressBarTest : public QObject {
  Q_OBJECT

 private slots:
  void rangeBelowZeroIsRefused() {
    TProgressBar bar(nullptr);
    bar.SetMax(10);
    bar.SetPosition(7);
    try {
      bar.SetMax(-1);
      QFAIL("SetMax(-1) was accepted");
    } catch (const EPropertyError& e) {
      QCOMPARE(std::string(e.what()), std::string("プロパティ TProgressBar の範囲を超えています"));
    }
    QCOMPARE(bar.Max(), 10);
    QCOMPARE(bar.Position(), 7);
    bar.SetMax(0);  // a one-column picture
    QCOMPARE(bar.Position(), 0);
  }

  // One update per column of a 6000-pixel-wide picture: the bar paints itself
  // synchronously, without the event loop, once per pixel of fill.
  void repaintsOnlyWhenTheFillMoves() {
    QWidget window;
    window.resize(718, 16);
    TProgressBar bar(&window);
    bar.setGeometry(0, 0, 718, 16);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();

    PaintCounter counter;
    bar.installEventFilter(&counter);
    const int columns = 6000;
    bar.SetMax(columns - 1);
    int fillChanges = 0;
    int lastFill = bar.FillWidth();
    for (int x = 0; x < columns; ++x) {
      bar.SetPosition(x);
      if (bar.FillWidth() != lastFill) {
        ++fillChanges;
        lastFill = bar.FillWidth();
        // Painted before SetPosition returned.
        QCOMPARE(counter.paints, fillChanges);
      }
    }
    QCOMPARE(bar.FillWidth(), 718 - 2);
    QCOMPARE(fillChanges, 718 - 2);
    QCOMPARE(counter.paints, fillChanges);

    bar.SetPosition(0);
    QCOMPARE(counter.paints, fillChanges + 1);
    QCOMPARE(bar.FillWidth(), 0);
    QCOMPARE(bar.grab().toImage().pixelColor(5, 8), bar.palette().color(QPalette::Base));
  }
};

QTEST_MAIN(TProgressBarTest)
#include "TProgressBarTest.moc"
