// The main window as built: controls in place, fonts, tab order, the slider
// and the number under the arrow, the arrow button.

#include <QFontInfo>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include "Unit1/TForm1.h"
#include "platform/controls/TApplication.h"

// Each test function, and each data row, gets its own freshly built form, so a slider moved in one
// test does not affect the next. The tests reach controls through the form's public pointers or by
// object name. Some only read properties, others send synthetic key and mouse events. The slider
// tests then compare three things that must agree: the track bar's position, the label's text and
// the number of Change signals.
class TForm1LayoutTest : public QObject {
  Q_OBJECT

 private slots:
  // A failed check here makes Qt Test skip the test function, so the tests below can rely on a
  // visible window.
  void init() {
    form_ = std::make_unique<TForm1>();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }
  void cleanup() { form_.reset(); }

  void window() {
    QCOMPARE(form_->Caption(), std::string("Form1"));
    // Equal minimum and maximum sizes fix the window's size. The numbers follow from the panels:
    // 320 + 78 + 320 = 718 across and 320 + 63 = 383 down.
    QCOMPARE(form_->size(), QSize(718, 383));
    QCOMPARE(form_->minimumSize(), QSize(718, 383));
    QCOMPARE(form_->maximumSize(), QSize(718, 383));
    const Qt::WindowFlags flags = form_->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
  }

  // The name serves both as row tag and as the object name to look up. Positions are relative to
  // the parent control, not to the form.
  void controlGeometry_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    const auto row = [](const char* name, const char* parent, int x, int y, int w, int h) {
      QTest::newRow(name) << QString(name) << QString(parent) << QRect(x, y, w, h);
    };
    row("Panel3", "Form1", 0, 0, 320, 320);
    // The view leaves room for the panel's one-pixel frame on each side: 1 + 318 + 1 = 320.
    row("Image1", "Panel3", 1, 1, 318, 318);
    row("Panel2", "Form1", 320, 0, 78, 320);
    row("Button1", "Panel2", 2, 8, 75, 25);
    row("Button3", "Panel2", 2, 40, 75, 25);
    row("Button2", "Panel2", 2, 72, 75, 25);
    row("Edit1", "Panel2", 8, 104, 65, 20);
    row("Button4", "Panel2", 2, 128, 75, 25);
    row("SpeedButton1", "Panel2", 19, 160, 41, 41);
    row("Panel4", "Form1", 398, 0, 320, 320);
    row("Image2", "Panel4", 1, 1, 318, 318);
    row("Panel1", "Form1", 0, 320, 718, 63);
    row("TrackBar1", "Panel1", 0, 0, 718, 45);
    row("ProgressBar1", "Panel1", 0, 45, 718, 16);
  }
  void controlGeometry() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    // findChild searches the whole tree, so a control in the wrong panel would still be found; the
    // direct parent is therefore compared separately. The null check must come before the pointer
    // is used.
    auto* control = form_->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);
    QVERIFY(control->isVisible());
  }

  void captions() {
    QCOMPARE(form_->Button1->Caption(), std::string("Load"));
    QCOMPARE(form_->Button3->Caption(), std::string("Effect"));
    QCOMPARE(form_->Button2->Caption(), std::string("Save"));
    QCOMPARE(form_->Button4->Caption(), std::string("Rotate"));
    QCOMPARE(form_->Edit1->Text(), std::string("0"));
    // Qt's line edit stops at 32767 characters by default, so this fails unless the limit has been
    // raised.
    QVERIFY(form_->Edit1->maxLength() >= 1 << 30);
    QVERIFY(form_->SpeedButton1->text().isEmpty());
  }

  void panelsAndViews() {
    for (TPanel* panel : {form_->Panel3, form_->Panel4}) {
      QCOMPARE(panel->frameShape(), QFrame::Panel);
      QCOMPARE(panel->frameShadow(), QFrame::Sunken);
      QCOMPARE(panel->lineWidth(), 1);
      // The white palette colour is painted only when the panel also fills its own background,
      // hence both checks.
      QCOMPARE(panel->palette().color(QPalette::Window), QColor(Qt::white));
      QVERIFY(panel->autoFillBackground());
    }
    for (TPanel* panel : {form_->Panel1, form_->Panel2}) QCOMPARE(panel->frameShape(), QFrame::NoFrame);
    // Until a picture is loaded the white panel shows through the views.
    QVERIFY(!form_->Image1->HasPicture());
    QVERIFY(!form_->Image2->HasPicture());
    // The grab includes child widgets, and (160, 160) lies under Image1, so a view that painted
    // anything but white there would fail.
    const QImage shot = form_->Panel3->grab().toImage();
    QCOMPARE(shot.pixelColor(160, 160), QColor(Qt::white));
  }

  void fonts() {
    QCOMPARE(form_->font().pixelSize(), 12);
    // QFontInfo tells which font was really matched, while QFont would only repeat the requested
    // name. A machine without this font therefore fails here.
    QCOMPARE(QFontInfo(form_->font()).family(), QString("IPAPGothic"));
    QCOMPARE(QFontInfo(form_->Button1->font()).family(), QString("IPAPGothic"));
    QCOMPARE(form_->Label1->font().pixelSize(), 19);
    QCOMPARE(QFontInfo(form_->Label1->font()).family(), QString("IPAPGothic"));
    // Label1 keeps its top-left corner and is sized to its caption.
    QCOMPARE(form_->Label1->pos(), QPoint(22, 296));
    // The expected size is computed from the label's own font, so it holds whatever the exact
    // glyph widths are.
    const QFontMetrics metrics(form_->Label1->font());
    QCOMPARE(form_->Label1->size(), QSize(metrics.horizontalAdvance("180"), metrics.height()));
  }

  void tabOrderAndInitialFocus() {
    // Qt reports a focus widget only while one of the program's windows is active, so activation
    // has to come first.
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QCOMPARE(QApplication::focusWidget(), form_->Button1);
    // Six Tab presses go once round the ring and end on Button1, where the focus started.
    const QList<QWidget*> order = {form_->Button3, form_->Button2, form_->Edit1,
                                   form_->Button4, form_->TrackBar1, form_->Button1};
    for (QWidget* expected : order) {
      // The key goes to whichever control has the focus now, so each step depends on the one
      // before.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), expected);
    }
    for (QWidget* never : std::initializer_list<QWidget*>{form_->SpeedButton1, form_->ProgressBar1, form_->Image1,
                                                          form_->Panel1, form_->Label1}) {
      QCOMPARE(never->focusPolicy(), Qt::NoFocus);
    }
  }

  void slider() {
    TTrackBar* bar = form_->TrackBar1;
    QCOMPARE(bar->orientation(), Qt::Horizontal);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 255);
    QCOMPARE(bar->Position(), 180);
    QCOMPARE(bar->tickPosition(), QSlider::TicksBelow);
    QCOMPARE(bar->tickInterval(), 5);
    QCOMPARE(bar->singleStep(), 1);
    QCOMPARE(bar->pageStep(), 2);
    QStyleOptionSlider option;
    // initFrom copies only general widget state such as palette and rectangle, which is enough for
    // asking the thumb length.
    option.initFrom(bar);
    QCOMPARE(bar->style()->pixelMetric(QStyle::PM_SliderLength, &option, bar), 20);
    QCOMPARE(form_->ProgressBar1->Max(), 100);
    QCOMPARE(form_->ProgressBar1->Position(), 0);
  }

  void labelAtStart() { QCOMPARE(form_->Label1->Caption(), std::string("180")); }

  // Keys from the start position 180; each key is one movement notification.
  void labelFollowsKeys_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<int>("position");
    // A fresh form starts each row at 180: an arrow key moves by the single step of 1, a page key
    // by 2, and Page Up increases the value.
    QTest::newRow("right") << QList<int>{Qt::Key_Right} << 181;
    QTest::newRow("left") << QList<int>{Qt::Key_Left} << 179;
    QTest::newRow("page up") << QList<int>{Qt::Key_PageUp} << 182;
    QTest::newRow("page down") << QList<int>{Qt::Key_PageDown} << 178;
    QTest::newRow("home") << QList<int>{Qt::Key_Home} << 0;
    QTest::newRow("end") << QList<int>{Qt::Key_End} << 255;
    QTest::newRow("left at 0 stays") << QList<int>{Qt::Key_Home, Qt::Key_Left} << 0;
    QTest::newRow("right at 255 stays") << QList<int>{Qt::Key_End, Qt::Key_Right} << 255;
  }
  void labelFollowsKeys() {
    QFETCH(QList<int>, keys);
    QFETCH(int, position);
    // The spy is created before the first key so that none is missed. For "left at 0 stays", Home
    // moves 180 to 0 and Left changes nothing, yet two signals are expected.
    QSignalSpy changes(form_->TrackBar1, &TTrackBar::Change);
    for (int key : keys) QTest::keyClick(form_->TrackBar1, static_cast<Qt::Key>(key));
    QCOMPARE(form_->TrackBar1->Position(), position);
    QCOMPARE(form_->Label1->Caption(), std::to_string(position));
    // Every key raises the event, also the ones that cannot move the slider.
    QCOMPARE(changes.count(), keys.size());
  }

  void labelFollowsMouse() {
    TTrackBar* bar = form_->TrackBar1;
    // A click on the track right of the thumb steps a page towards it.
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() - 5, 15));
    // Only the direction is checked, not the size of the step.
    QVERIFY(bar->Position() > 180);
    QCOMPARE(form_->Label1->Caption(), std::to_string(bar->Position()));
  }

  // Dragging the thumb: the label follows while the mouse moves, and letting
  // go is one more notification.
  void labelFollowsDrag() {
    TTrackBar* bar = form_->TrackBar1;
    QStyleOptionSlider option;
    option.initFrom(bar);
    // These slider fields are not filled by initFrom. The style places the handle from range and
    // position, so without them the press could miss the thumb.
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = option.sliderValue = bar->Position();
    option.orientation = Qt::Horizontal;
    option.tickPosition = bar->tickPosition();
    const QPoint thumb =
        bar->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, bar).center();
    QSignalSpy changes(bar, &TTrackBar::Change);
    QTest::mousePress(bar, Qt::LeftButton, {}, thumb);
    // The thumb is 20 pixels long, leaving about 698 pixels of travel for 255 values, so 100
    // pixels to the left lower the position by roughly 36.
    QTest::mouseMove(bar, thumb - QPoint(100, 0));
    QVERIFY(bar->Position() < 180);
    QCOMPARE(form_->Label1->Caption(), std::to_string(bar->Position()));
    // Kept from before the release, to show that letting go notifies again without shifting the
    // value.
    const int moved = bar->Position();
    QTest::mouseRelease(bar, Qt::LeftButton, {}, thumb - QPoint(100, 0));
    QCOMPARE(bar->Position(), moved);
    QCOMPARE(form_->Label1->Caption(), std::to_string(moved));
    QVERIFY(changes.count() >= 2);
  }

  void programSetsRaiseOnlyOnChange() {
    QSignalSpy changes(form_->TrackBar1, &TTrackBar::Change);
    // The slider already stands at 180, so this set is silent, unlike a key that cannot move it.
    form_->TrackBar1->SetPosition(180);
    QCOMPARE(changes.count(), 0);
    form_->TrackBar1->SetPosition(0);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(form_->Label1->Caption(), std::string("0"));
  }

  void arrowButton() {
    TSpeedButton* arrow = form_->SpeedButton1;
    const QImage glyph = arrow->Glyph().toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(glyph.size(), QSize(33, 33));
    // White, the colour of the bottom-left pixel, is transparent.
    QCOMPARE(qAlpha(glyph.pixel(0, 32)), 0);
    QCOMPARE(qAlpha(glyph.pixel(32, 0)), 0);
    // Bright green on top, dark green along the lower edge of every column.
    int brightCount = 0;
    // Rows run downwards, so lowest ends as the last opaque row of the column, or stays -1 if the
    // column is fully transparent. Allowing just two exact colours also rules out blended edge
    // pixels.
    for (int x = 0; x < 33; ++x) {
      int lowest = -1;
      for (int y = 0; y < 33; ++y) {
        const QRgb p = glyph.pixel(x, y);
        if (qAlpha(p) == 0) continue;
        QVERIFY(p == qRgb(0, 255, 0) || p == qRgb(0, 128, 0));
        if (p == qRgb(0, 255, 0)) ++brightCount;
        lowest = y;
      }
      if (lowest >= 0) QCOMPARE(glyph.pixel(x, lowest), qRgb(0, 128, 0));
    }
    // Without this count, a fully transparent or entirely dark glyph would pass the loop above.
    QVERIFY(brightCount > 100);
    // The arrow points left: its leftmost column is in the middle row.
    int leftmost = 33, leftmostRow = -1;
    // The strict comparison keeps the first row that reaches the leftmost column. Row 16 is the
    // middle of rows 0 to 32.
    for (int y = 0; y < 33; ++y) {
      for (int x = 0; x < 33; ++x) {
        if (qAlpha(glyph.pixel(x, y)) != 0 && x < leftmost) {
          leftmost = x;
          leftmostRow = y;
        }
      }
    }
    QCOMPARE(leftmostRow, 16);

    // The resting origin is read first, so the test checks only the one-pixel shift of the pressed
    // state, wherever the glyph normally sits.
    const QPoint up = arrow->GlyphOrigin();
    arrow->setDown(true);
    QCOMPARE(arrow->GlyphOrigin(), up + QPoint(1, 1));
    arrow->setDown(false);
    QCOMPARE(arrow->focusPolicy(), Qt::NoFocus);
  }

 private:
  // Declared before form_, so it is built first and destroyed last.
  TApplication application_{"bmpfx"};
  std::unique_ptr<TForm1> form_;
};

QTEST_MAIN(TForm1LayoutTest)
#include "TForm1LayoutTest.moc"
