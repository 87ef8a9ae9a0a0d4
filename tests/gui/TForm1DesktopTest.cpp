// What a desktop program is expected to do besides its buttons: a file dropped
// on the window is loaded as Load loads it, and the usual keys load, save and
// close.

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BmpFixture.h"
#include "FormDriver.h"
#include "TForm1Inspector.h"
#include "Unit1/TForm1.h"
#include "platform/controls/TApplication.h"

namespace {

fixture::Rgb Colours(int x, int y) {
  return {static_cast<std::uint8_t>(40 * x + 1), static_cast<std::uint8_t>(90 * y + 2), 3};
}

// Drags the data onto the widget and drops it there, as the window system
// reports a drag from a file manager: an enter, then the drop. Returns
// whether the drop was taken.
bool DragAndDrop(QWidget* target, const QMimeData& data) {
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

std::unique_ptr<QMimeData> Files(const QStringList& paths) {
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
  data->setUrls(urls);
  return data;
}

}  // namespace

class TForm1DesktopTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    form_ = driver::ShowForm(application_, shown_);
    picture_ = dir_->filePath("picture.bmp");
    QVERIFY(fixture::WriteFile(picture_, fixture::Bmp24(5, 3, Colours)));
  }
  void cleanup() { form_.reset(); }

  // Loaded as Load loads it: both views, and the open dialog opens with it.
  void droppedFileIsLoaded() {
    QVERIFY(DragAndDrop(form_.get(), *Files({picture_})));
    QVERIFY(shown_.empty());
    const TBitmap* source = TForm1Inspector::Source(*form_);
    QVERIFY(source != nullptr);
    QCOMPARE(source->Width(), 5);
    QVERIFY(TForm1Inspector::Result(*form_)->SharesPixelsWith(*source));
    QVERIFY(form_->Image1->Picture().SharesPixelsWith(*source));
    QVERIFY(form_->Image2->Picture().SharesPixelsWith(*source));
    QCOMPARE(form_->Image2->Stretched().pixel(0, 0), qRgb(1, 2, 3));
    QCOMPARE(form_->OpenDialog1->FileName(), picture_.toStdString());
  }

  // The same failure box as Load, and the pictures stay as they were.
  void droppedFileThatCannotBeReadFailsAsLoadDoes() {
    driver::Load(*form_, picture_);
    const TBitmap* before = TForm1Inspector::Source(*form_);
    const QString missing = dir_->filePath("missing.bmp");
    QVERIFY(DragAndDrop(form_.get(), *Files({missing})));
    QCOMPARE(shown_.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(shown_[0]), QString("ファイル %1 は開けません.").arg(missing));
    QCOMPARE(TForm1Inspector::Source(*form_), before);

    const QString bad = dir_->filePath("bad.bmp");
    QVERIFY(fixture::WriteFile(bad, QByteArray("XX not a bitmap at all, but long enough")));
    QVERIFY(DragAndDrop(form_.get(), *Files({bad})));
    QCOMPARE(shown_.size(), std::size_t{2});
    QCOMPARE(QString::fromStdString(shown_[1]), QString("ビットマップイメージが不正です."));
  }

  // Several files: the first is loaded. Text and web addresses are refused.
  void onlyLocalFilesAreTaken() {
    const QString second = dir_->filePath("second.bmp");
    QVERIFY(fixture::WriteFile(second, fixture::Bmp24(2, 2, Colours)));
    QVERIFY(DragAndDrop(form_.get(), *Files({picture_, second})));
    QCOMPARE(TForm1Inspector::Source(*form_)->Width(), 5);

    QMimeData text;
    text.setText(second);
    QVERIFY(!DragAndDrop(form_.get(), text));
    QMimeData web;
    web.setUrls({QUrl("https://example.org/picture.bmp")});
    QVERIFY(!DragAndDrop(form_.get(), web));
    QCOMPARE(TForm1Inspector::Source(*form_)->Width(), 5);
    QVERIFY(shown_.empty());
    // The edit box keeps the angle: nothing dragged goes into its text.
    QVERIFY(!form_->Edit1->acceptDrops());
  }

  void keysLoadAndSave() {
    Activate();
    form_->Edit1->setFocus();
    driver::Choose(*form_->OpenDialog1, picture_);
    QTest::keyClick(form_.get(), Qt::Key_O, Qt::ControlModifier);
    QVERIFY(TForm1Inspector::Source(*form_) != nullptr);
    QCOMPARE(TForm1Inspector::Source(*form_)->Width(), 5);

    const QString saved = dir_->filePath("saved.bmp");
    driver::Choose(*form_->SaveDialog1, saved);
    QTest::keyClick(form_.get(), Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(fixture::ReadFile(saved), fixture::ReadFile(picture_));
    QCOMPARE(form_->Edit1->text(), QString("0"));
    QVERIFY(shown_.empty());
  }

  void keysClose_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q);
    QTest::newRow("Ctrl+W") << int(Qt::Key_W);
  }
  void keysClose() {
    QFETCH(int, key);
    Activate();
    QTest::keyClick(form_.get(), static_cast<Qt::Key>(key), Qt::ControlModifier);
    QVERIFY(!form_->isVisible());
    QVERIFY(shown_.empty());
  }

 private:
  // Keys go to the active window. On an X server without a window manager
  // nothing activates a new window, so the test does, as a click on it would.
  void Activate() {
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
  }

  TApplication application_{"bmpfx"};
  std::vector<std::string> shown_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<TForm1> form_;
  QString picture_;
};

QTEST_MAIN(TForm1DesktopTest)
#include "TForm1DesktopTest.moc"
