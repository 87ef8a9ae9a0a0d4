// The window and bmpfx-cli give the same bytes: the same pictures through the
// same chains of Load, Effect, Rotate, the arrow and Save. One field apart:
// the window's commands make pictures without a resolution, where the command
// line keeps the input's through its operations (a quarter turn swapping the
// axes), so that a scan keeps its page size.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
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

class TForm1CliParityTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    shown_.clear();
    application_.SetMessageBoxHook(
        [this](const std::string&, const std::string& text, QMessageBox::Icon) { shown_.push_back(text); });
    form_ = std::make_unique<TForm1>();
  }
  void cleanup() { form_.reset(); }

  void sameBytesAsTheCli_data() {
    QTest::addColumn<QString>("picture");  // in the corpus
    QTest::addColumn<QString>("chain");    // CLI operations, space separated
    const char* pictures[] = {"g/rgb24.bmp",    "g/pal8.bmp",      "g/pal4rle.bmp", "g/pal1bg.bmp",
                              "g/rgb16-565.bmp", "g/rgb32bf.bmp",  "g/pal8os2.bmp", "g/pal8topdown.bmp"};
    const char* chains[] = {"", "--threshold 180", "--rotate 30", "--rotate 90 --threshold 128 --rotate -45"};
    for (const char* picture : pictures) {
      for (const char* chain : chains) {
        QTest::newRow(qPrintable(QString("%1 [%2]").arg(picture, chain))) << picture << chain;
      }
    }
  }
  void sameBytesAsTheCli() {
    QFETCH(QString, picture);
    QFETCH(QString, chain);
    const QString input = QDir(BMPFX_BMPSUITE_DIR).filePath(picture);
    if (!QFileInfo::exists(input)) QSKIP("the BMP corpus is not there (BMPFX_BMPSUITE_DIR)");
    const QStringList operations = chain.split(' ', Qt::SkipEmptyParts);

    const QString fromCli = dir_.filePath("cli.bmp");
    QProcess cli;
    cli.start(BMPFX_CLI_PATH, QStringList{input} + operations + QStringList{"-o", fromCli});
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);

    driver::Load(*form_, input);
    for (int i = 0; i < operations.size(); i += 2) {
      if (i > 0) QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
      if (operations[i] == "--threshold") {
        form_->TrackBar1->SetPosition(operations[i + 1].toInt());
        QTest::mouseClick(form_->Button3, Qt::LeftButton);
      } else {
        form_->Edit1->SetText(operations[i + 1].toStdString());
        QTest::mouseClick(form_->Button4, Qt::LeftButton);
      }
    }
    const QString fromWindow = dir_.filePath("window.bmp");
    driver::Save(*form_, fromWindow);
    QVERIFY(shown_.empty());

    QByteArray windowBytes = fixture::ReadFile(fromWindow);
    QVERIFY(!windowBytes.isEmpty());
    const QByteArray cliBytes = fixture::ReadFile(fromCli);
    const QByteArray inputBytes = fixture::ReadFile(input);
    if (HasResolution(cliBytes)) {
      // The input's resolution, or its axes swapped by the chain's quarter turn.
      const QByteArray kept = HasResolution(inputBytes) ? inputBytes.mid(kResolutionAt, 8) : QByteArray(8, 0);
      const QByteArray swapped = kept.mid(4, 4) + kept.mid(0, 4);
      const QByteArray given = cliBytes.mid(kResolutionAt, 8);
      QVERIFY(given == (chain.contains("--rotate 90") ? swapped : kept));
      if (!operations.isEmpty()) windowBytes.replace(kResolutionAt, 8, given);
    }
    QVERIFY(windowBytes == cliBytes);
  }

 private:
  // Where a BMP file with an information header of 40 bytes or more keeps its
  // horizontal and vertical pixels per metre.
  static constexpr int kResolutionAt = 38;
  static bool HasResolution(const QByteArray& bmp) {
    return bmp.size() >= kResolutionAt + 8 && static_cast<unsigned char>(bmp[14]) >= 40;
  }

  TApplication application_{"bmpfx"};
  std::vector<std::string> shown_;
  QTemporaryDir dir_;
  std::unique_ptr<TForm1> form_;
};

QTEST_MAIN(TForm1CliParityTest)
#include "TForm1CliParityTest.moc"
