// The progress bar: the range rule, and repainting at once only when the fill
// moves by a pixel, at most once a frame.

#include <QElapsedTimer>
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

// A bar of the progress bar's width in a shown window, its paints counted.
struct ShownBar {
  QWidget window;
  TProgressBar* bar = new TProgressBar(&window);
  PaintCounter counter;
  ShownBar() {
    window.resize(718, 16);
    bar->setGeometry(0, 0, 718, 16);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) qFatal("the window was not shown");
    QCoreApplication::processEvents();
    bar->installEventFilter(&counter);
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

  // One update per column of a 6000-pixel-wide picture, as fast as a sweep
  // makes them: the bar paints itself synchronously, without the event loop,
  // only when its fill moves, and no more than once a frame besides its
  // first move, the full bar and the empty one.
  void repaintsOnlyWhenTheFillMoves() {
    ShownBar shown;
    TProgressBar& bar = *shown.bar;
    const PaintCounter& counter = shown.counter;
    const int columns = 6000;
    bar.SetMax(columns - 1);
    int fillChanges = 0;
    int lastFill = bar.FillWidth();
    QElapsedTimer clock;
    clock.start();
    for (int x = 0; x < columns; ++x) {
      const int paintsBefore = counter.paints;
      bar.SetPosition(x);
      if (bar.FillWidth() != lastFill) {
        ++fillChanges;
        lastFill = bar.FillWidth();
        // The first move is painted before SetPosition returns.
        if (fillChanges == 1) QCOMPARE(counter.paints, 1);
      } else {
        QCOMPARE(counter.paints, paintsBefore);
      }
    }
    const qint64 frames = clock.elapsed() / TProgressBar::kFrame.count();
    QCOMPARE(bar.FillWidth(), 718 - 2);
    QCOMPARE(fillChanges, 718 - 2);
    // The first move, the full bar, and one per frame in between.
    QVERIFY(counter.paints >= 2);
    QVERIFY(counter.paints <= 2 + frames + 1);
    QCOMPARE(bar.grab().toImage().pixelColor(700, 8), bar.palette().color(QPalette::Highlight));

    const int before = counter.paints;
    bar.SetPosition(0);
    QCOMPARE(counter.paints, before + 1);
    QCOMPARE(bar.FillWidth(), 0);
    QCOMPARE(bar.grab().toImage().pixelColor(5, 8), bar.palette().color(QPalette::Base));
  }

  // A slow operation: every move of the fill a frame or more after the one
  // before is painted before SetPosition returns.
  void slowMovesAreEachPainted() {
    ShownBar shown;
    constexpr int kSteps = 6;
    shown.bar->SetMax(kSteps - 1);
    for (int x = 1; x < kSteps; ++x) {
      QTest::qSleep(static_cast<int>(TProgressBar::kFrame.count()) + 5);
      shown.bar->SetPosition(x);
      QCOMPARE(shown.counter.paints, x);
    }
  }
};

QTEST_MAIN(TProgressBarTest)
#include "TProgressBarTest.moc"
