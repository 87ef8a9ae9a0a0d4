// Load, Save and the arrow through the window: the buttons are clicked, the
// file dialogs answered by hooks, failure boxes intercepted.

#include <QDir>
#include <QSignalSpy>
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

// Clicks the buttons of a real TForm1 and checks its two pictures, its two views and the files it
// writes. Before each test, init makes a fresh folder, form and pair of picture files; the
// application object is shared by all tests. Load and Save install their own dialog hook and then
// click, so a test that needs another answer sets the hook and clicks the button itself. Equal
// pointers from TForm1Inspector show that a picture was not replaced, while SharesPixelsWith
// compares the pixels behind two pictures. An empty shown_ means that no failure was reported.
struct Shown {
  std::string caption;
  std::string text;
  QMessageBox::Icon icon;
};

// Red follows x, green follows y and blue their sum, so swapped axes or channels change the
// values. A channel wraps past 255 from x = 7 or y = 3 on, which the 5 x 3 picture does not reach.
fixture::Rgb Colours(int x, int y) {
  return {static_cast<std::uint8_t>(40 * x + 1), static_cast<std::uint8_t>(90 * y + 2),
          static_cast<std::uint8_t>(7 * (x + y) + 3)};
}

fixture::Rgb Grey(int, int) { return {128, 128, 128}; }

}  // namespace

class TForm1FileCommandsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // Replacing the old object also deletes the previous test's folder with its files. This has to
    // come before the Write calls below, which put their files into dir_.
    dir_ = std::make_unique<QTemporaryDir>();
    shown_.clear();
    // Keeps the caption and the icon as well, which the hook set by driver::ShowForm drops; the
    // failure tests compare all three.
    application_.SetMessageBoxHook([this](const std::string& caption, const std::string& text,
                                          QMessageBox::Icon icon) { shown_.push_back({caption, text, icon}); });
    form_ = std::make_unique<TForm1>();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    // A 5 x 3 picture: odd width, so its rows are padded.
    first_ = Write("first.bmp", fixture::Bmp24(5, 3, Colours));
    second_ = Write("second.bmp", fixture::Bmp24(2, 2, Grey));
  }
  // Destroys the form after each test, while the application and the list its hook writes to still
  // exist.
  void cleanup() { form_.reset(); }

  void loadShowsInBothViewsAndSaveWritesTheSameBytes() {
    Load(first_);
    QVERIFY(shown_.empty());
    const TBitmap* source = TForm1Inspector::Source(*form_);
    const TBitmap* result = TForm1Inspector::Result(*form_);
    QVERIFY(source != nullptr && result != nullptr && source != result);
    QCOMPARE(source->Width(), 5);
    QCOMPARE(source->Height(), 3);
    QCOMPARE(source->BitCount(), 24);
    QCOMPARE(result->GetPixel(4, 2), source->GetPixel(4, 2));
    for (TImage* view : {form_->Image1, form_->Image2}) {
      QVERIFY(view->Picture().SharesPixelsWith(*source));
      // The view's size does not depend on the picture: 5 x 3 is stretched to a square without
      // keeping its proportions.
      QCOMPARE(view->Stretched().size(), QSize(318, 318));
      // Top-left and bottom-right source pixels at the view's corners.
      QCOMPARE(view->Stretched().pixel(0, 0), qRgb(1, 2, 3));
      // View pixel 317 of 318 falls on source column 317 * 5 / 318 = 4 and row 317 * 3 / 318 = 2.
      // Colours(4, 2) gives 40 * 4 + 1 = 161, 90 * 2 + 2 = 182 and 7 * 6 + 3 = 45.
      QCOMPARE(view->Stretched().pixel(317, 317), qRgb(161, 182, 45));
    }

    const QString saved = dir_->filePath("saved.bmp");
    Save(saved);
    // A bitmap loaded and saved without the window separates two questions: whether the buttons
    // change anything compared with TBitmap alone, and whether the input's bytes survive the round
    // trip.
    TBitmap reference;
    reference.LoadFromFile(first_.toStdString());
    const QString expected = dir_->filePath("expected.bmp");
    reference.SaveToFile(expected.toStdString());
    QCOMPARE(fixture::ReadFile(saved), fixture::ReadFile(expected));
    QCOMPARE(fixture::ReadFile(saved), fixture::ReadFile(first_));
    QVERIFY(shown_.empty());
  }

  // Saving over an existing file replaces it without a question.
  void saveReplacesAnExistingFile() {
    Load(second_);
    // Much longer than a 2 x 2 bitmap, so old bytes left behind the new ones would make the
    // comparison fail.
    const QString target = Write("target.bmp", QByteArray(1000, 'x'));
    Save(target);
    QCOMPARE(fixture::ReadFile(target), fixture::ReadFile(second_));
  }

  void secondLoadReplacesBoth() {
    Load(first_);
    // The arrow puts a new object in the source's place, so the second Load has to replace that
    // one and not just a picture that came from a file.
    form_->SpeedButton1->click();
    Load(second_);
    QCOMPARE(TForm1Inspector::Source(*form_)->Width(), 2);
    QCOMPARE(TForm1Inspector::Result(*form_)->Width(), 2);
    QCOMPARE(form_->Image1->Picture().Width(), 2);
    QCOMPARE(form_->Image2->Picture().Width(), 2);
  }

  void dialogsAreSetUpAndRememberTheirName() {
    // A copy of the dialog's settings, taken while the hook runs, so that they can be compared
    // after the dialog has closed.
    struct Seen {
      QString selected;
      QStringList filters;
      QString suffix;
      QFileDialog::FileMode mode;
      QFileDialog::AcceptMode accept;
      bool qtDialog, noOverwriteQuestion, resizable;
    };
    std::vector<Seen> seen;
    const QString out = dir_->filePath("out.bmp");
    for (TFileDialog* dialog : std::initializer_list<TFileDialog*>{form_->OpenDialog1, form_->SaveDialog1}) {
      const QString answer = dialog == form_->OpenDialog1 ? first_ : out;
      // The answer is captured by value because it goes out of scope before the clicks below run
      // the hook; seen lives on past them.
      dialog->SetExecuteHook([&seen, answer](QFileDialog& d) {
        seen.push_back({d.selectedFiles().value(0), d.nameFilters(), d.defaultSuffix(), d.fileMode(),
                        d.acceptMode(), d.testOption(QFileDialog::DontUseNativeDialog),
                        d.testOption(QFileDialog::DontConfirmOverwrite), d.isSizeGripEnabled()});
        return std::optional<std::string>(answer.toStdString());
      });
    }
    // Gives four records in the order open, save, open, save, so even indexes belong to the open
    // dialog. Load has to come first, as Save asks for no name while there is no result. The
    // second round shows which names the dialogs kept from the first.
    for (int round = 0; round < 2; ++round) {
      QTest::mouseClick(form_->Button1, Qt::LeftButton);
      QTest::mouseClick(form_->Button2, Qt::LeftButton);
    }
    QCOMPARE(seen.size(), std::size_t{4});
    for (std::size_t i = 0; i < seen.size(); ++i) {
      QCOMPARE(seen[i].filters, QStringList{"bitmap (*.bmp)"});
      QCOMPARE(seen[i].suffix, QString("bmp"));
      QCOMPARE(seen[i].mode, QFileDialog::AnyFile);  // no check that the file exists
      QCOMPARE(seen[i].accept, i % 2 == 0 ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
      QVERIFY(seen[i].qtDialog);
      QVERIFY(seen[i].noOverwriteQuestion);
      QVERIFY(seen[i].resizable);
    }
    // Each dialog opens with the name it returned last.
    QCOMPARE(seen[2].selected, first_);
    QCOMPARE(seen[3].selected, out);
    QVERIFY(shown_.empty());
  }

  void cancelChangesNothing() {
    Load(first_);
    const TBitmap* source = TForm1Inspector::Source(*form_);
    const TBitmap* result = TForm1Inspector::Result(*form_);
    // An empty optional stands for a cancelled dialog.
    form_->OpenDialog1->SetExecuteHook([](QFileDialog&) { return std::optional<std::string>(); });
    form_->SaveDialog1->SetExecuteHook([](QFileDialog&) { return std::optional<std::string>(); });
    QTest::mouseClick(form_->Button1, Qt::LeftButton);
    QTest::mouseClick(form_->Button2, Qt::LeftButton);
    QCOMPARE(TForm1Inspector::Source(*form_), source);
    QCOMPARE(TForm1Inspector::Result(*form_), result);
    QCOMPARE(form_->OpenDialog1->FileName(), first_.toStdString());
    // The two files are those written by init, so the cancelled Save created none.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files).size(), 2);
    QVERIFY(shown_.empty());
  }

  // Each failure is shown in the box with the stop icon and the title; the
  // images and views stay as they were.
  void loadFailures_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    // The null array marks the row without a file. It differs from an empty one, which would mean
    // a file of 0 bytes, and that loads without a failure.
    QTest::newRow("missing file") << QByteArray() << "ファイル %1 は開けません.";
    QTest::newRow("not BM") << fixture::Bmp24(2, 2, Grey).replace(0, 2, "XY") << "ビットマップイメージが不正です.";
    // 30 bytes hold the whole 14-byte file header but just 16 bytes of the information header, so
    // the signature passes and a later read runs short.
    QTest::newRow("ends in the header") << fixture::Bmp24(2, 2, Grey).left(30) << "ストリームからの読み込みエラー.";
  }
  void loadFailures() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    Load(first_);
    const TBitmap* source = TForm1Inspector::Source(*form_);
    const TBitmap* result = TForm1Inspector::Result(*form_);
    const QImage leftShown = form_->Image1->Stretched();

    QString bad = dir_->filePath("bad.bmp");
    // isNull and not isEmpty, to keep a missing file apart from an empty one.
    if (bytes.isNull()) {
      bad = dir_->filePath("missing.bmp");
    } else {
      Write("bad.bmp", bytes);
    }
    Load(bad);
    QCOMPARE(shown_.size(), std::size_t{1});
    // Only the message for a missing file has a place for the name; arg on the others would find
    // no marker and print a warning.
    QCOMPARE(QString::fromStdString(shown_[0].text), message.contains("%1") ? message.arg(bad) : message);
    QCOMPARE(shown_[0].caption, std::string("bmpfx"));
    QCOMPARE(shown_[0].icon, QMessageBox::Critical);

    QCOMPARE(TForm1Inspector::Source(*form_), source);
    QCOMPARE(TForm1Inspector::Result(*form_), result);
    // The old pointer may be read because the comparison above leaves the test if the source was
    // replaced.
    QCOMPARE(source->Width(), 5);
    QVERIFY(form_->Image1->Picture().SharesPixelsWith(*source));
    QVERIFY(form_->Image2->Picture().SharesPixelsWith(*result));
    QCOMPARE(form_->Image1->Stretched(), leftShown);
    // The program goes on.
    Load(second_);
    QCOMPARE(TForm1Inspector::Source(*form_)->Width(), 2);
  }

  void saveFailureIsShown() {
    Load(first_);
    // The folder is absent, so creating the file fails whatever rights the user running the test
    // has.
    const QString target = dir_->filePath("no-such-folder/out.bmp");
    Save(target);
    QCOMPARE(shown_.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(shown_[0].text), QString("ファイル %1 を作成できません.").arg(target));
    QCOMPARE(shown_[0].caption, std::string("bmpfx"));
  }

  void zeroByteFileEmptiesBoth() {
    Load(first_);
    Load(Write("empty.bmp", QByteArray()));
    QVERIFY(shown_.empty());
    QVERIFY(TForm1Inspector::Source(*form_)->Empty());
    QVERIFY(TForm1Inspector::Result(*form_)->Empty());
    for (TImage* view : {form_->Image1, form_->Image2}) {
      // A view given an empty picture still counts as having one, unlike a view that was never
      // given any; it is drawn white.
      QVERIFY(view->HasPicture());
      QCOMPARE(view->Stretched().pixel(100, 100), qRgb(255, 255, 255));
    }
    // The empty result saves as a file of 0 bytes.
    const QString saved = dir_->filePath("saved-empty.bmp");
    Save(saved);
    QVERIFY(QFileInfo::exists(saved));
    QCOMPARE(QFileInfo(saved).size(), 0);
  }

  void saveBeforeLoadDoesNothing() {
    bool asked = false;
    // The flag shows that the dialog was not even opened. driver::Save would install its own hook
    // over this one.
    form_->SaveDialog1->SetExecuteHook([&](QFileDialog&) {
      asked = true;
      return std::optional<std::string>(dir_->filePath("x.bmp").toStdString());
    });
    QTest::mouseClick(form_->Button2, Qt::LeftButton);
    QVERIFY(!asked);
    QVERIFY(!QFileInfo::exists(dir_->filePath("x.bmp")));
    QVERIFY(shown_.empty());
  }

  // With no result to copy, the arrow still creates a source, an empty one, and gives it to the
  // left view. The result stays null and the right view stays without a picture.
  void arrowBeforeLoadGivesAnEmptySource() {
    QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
    QVERIFY(shown_.empty());
    QVERIFY(TForm1Inspector::Source(*form_) != nullptr);
    QVERIFY(TForm1Inspector::Source(*form_)->Empty());
    QVERIFY(TForm1Inspector::Result(*form_) == nullptr);
    QVERIFY(form_->Image1->HasPicture());
    QCOMPARE(form_->Image1->Stretched().pixel(5, 5), qRgb(255, 255, 255));
    QVERIFY(!form_->Image2->HasPicture());
  }

  // The arrow copies the result into the source; the result and the right
  // view stay, and the two images are independent afterwards.
  void arrowCopiesTheResultBack() {
    Load(first_);
    const TBitmap* result = TForm1Inspector::Result(*form_);
    const TBitmap* oldSource = TForm1Inspector::Source(*form_);
    const QImage rightShown = form_->Image2->Stretched();
    QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
    const TBitmap* source = TForm1Inspector::Source(*form_);
    // The source is a new object, neither the loaded one nor the result itself, although its
    // pixels are shared with the result.
    QVERIFY(source != oldSource && source != result);
    QCOMPARE(TForm1Inspector::Result(*form_), result);
    QVERIFY(source->SharesPixelsWith(*result));
    QVERIFY(form_->Image1->Picture().SharesPixelsWith(*result));
    QCOMPARE(form_->Image2->Stretched(), rightShown);
  }

  // A name on the command line is loaded as if chosen in the open dialog.
  void openFileActsLikeTheOpenDialog() {
    form_->OpenFile(first_.toStdString());
    QCOMPARE(TForm1Inspector::Source(*form_)->Width(), 5);
    QCOMPARE(form_->OpenDialog1->FileName(), first_.toStdString());
    const QString missing = dir_->filePath("missing.bmp");
    // The failure arrives as a box and not as an exception in the caller, and the picture loaded
    // before stays.
    form_->OpenFile(missing.toStdString());
    QCOMPARE(shown_.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(shown_[0].text), QString("ファイル %1 は開けません.").arg(missing));
    QCOMPARE(TForm1Inspector::Source(*form_)->Width(), 5);
  }

 private:
  // Stops the whole run if the file cannot be written. QVERIFY would not compile here, as it
  // returns without a value from a function that has to give back the path.
  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_->filePath(name);
    if (!fixture::WriteFile(path, bytes)) qFatal("cannot write the fixture %s", qPrintable(path));
    return path;
  }
  void Load(const QString& path) { driver::Load(*form_, path); }
  void Save(const QString& path) { driver::Save(*form_, path); }

  // Declared before the form and so destroyed after it, even if cleanup has not reset the form.
  TApplication application_{"bmpfx"};
  std::vector<Shown> shown_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<TForm1> form_;
  QString first_;
  QString second_;
};

QTEST_MAIN(TForm1FileCommandsTest)
#include "TForm1FileCommandsTest.moc"
