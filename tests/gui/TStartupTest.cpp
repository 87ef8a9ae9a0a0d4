// The window program's command line: --help and --version answer without a
// display, unknown options are usage errors, Qt's own options pass.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <string>
#include <vector>

#include "platform/controls/TStartup.h"

// Checks the command line at two levels. TStartup::Parse is called directly with argument lists,
// and its request, file name and error text are compared row by row. The built program is also run
// as a child process without a display, since exit codes and the split between standard output and
// standard error show only there. The request type is registered as a metatype here because the
// data table stores it in a QVariant.
Q_DECLARE_METATYPE(TCommandLine::Request)

namespace {

// exitCode is -1 when the program crashed, which keeps an abort distinct from an ordinary exit 1.
struct Ran {
  int exitCode;
  QByteArray out;
  QByteArray err;
};

// The built program with no display at all.
Ran RunWindowProgram(const QStringList& args) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Only the child's copy of the environment is changed. QT_QPA_PLATFORM must go too: an inherited
  // value such as offscreen would let the window open without a display.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  process.setProcessEnvironment(env);
  process.start(BMPFX_WINDOW_PATH, args);
  // This is also false when the program could not be started. QVERIFY cannot be used here because
  // it returns without a value.
  if (!process.waitForFinished(30000)) qFatal("the window program did not end");
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
          process.readAllStandardError()};
}

}  // namespace

class TStartupTest : public QObject {
  Q_OBJECT

 private slots:
  void parse_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<TCommandLine::Request>("request");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");
    using R = TCommandLine::Request;
    QTest::newRow("nothing") << QStringList{} << R::Run << "" << "";
    QTest::newRow("a file") << QStringList{"a.bmp"} << R::Run << "a.bmp" << "";
    QTest::newRow("help") << QStringList{"--help"} << R::Help << "" << "";
    // Help wins although a file came first, and the file name is still recorded.
    QTest::newRow("-h after a file") << QStringList{"a.bmp", "-h"} << R::Help << "a.bmp" << "";
    QTest::newRow("version") << QStringList{"--version"} << R::Version << "" << "";
    QTest::newRow("unknown") << QStringList{"--frobnicate"} << R::UsageError << "" << "unknown option --frobnicate";
    // The file after the unknown option is not recorded, whereas in the next row the first file is
    // kept beside the error.
    QTest::newRow("unknown short") << QStringList{"-x", "a.bmp"} << R::UsageError << "" << "unknown option -x";
    QTest::newRow("two files") << QStringList{"a.bmp", "b.bmp"} << R::UsageError << "a.bmp"
                               << "only one file may be given";
    QTest::newRow("after --") << QStringList{"--", "--help"} << R::Run << "--help" << "";
    QTest::newRow("a lone dash is a file") << QStringList{"-"} << R::Run << "-" << "";
    // The option's value has to be skipped with it; otherwise offscreen would count as the file
    // and a.bmp as a second one.
    QTest::newRow("Qt's option and value") << QStringList{"-platform", "offscreen", "a.bmp"} << R::Run << "a.bmp"
                                           << "";
    QTest::newRow("Qt's option with =") << QStringList{"--style=fusion", "a.bmp"} << R::Run << "a.bmp" << "";
    QTest::newRow("Qt's flag") << QStringList{"-reverse", "a.bmp"} << R::Run << "a.bmp" << "";
    QTest::newRow("Qt's option without value") << QStringList{"-style"} << R::UsageError << ""
                                               << "-style needs a value";
  }
  void parse() {
    QFETCH(QStringList, args);
    QFETCH(TCommandLine::Request, request);
    QFETCH(QString, file);
    QFETCH(QString, error);
    std::vector<std::string> list;
    for (const QString& a : args) list.push_back(a.toStdString());
    // All three fields are compared in every row, so a normal run must also leave the error empty.
    const TCommandLine line = TStartup::Parse(list);
    QCOMPARE(line.request, request);
    QCOMPARE(QString::fromStdString(line.fileName), file);
    QCOMPARE(QString::fromStdString(line.error), error);
  }

  // Answered on standard output, exit 0, without a display.
  void helpAndVersionNeedNoDisplay() {
    const Ran help = RunWindowProgram({"--help"});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith("Usage: bmpfx [FILE]\n"));
    QVERIFY(help.out.contains("--version"));
    QVERIFY(help.err.isEmpty());

    const Ran version = RunWindowProgram({"--version"});
    QCOMPARE(version.exitCode, 0);
    // The literals are joined at compile time, so BMPFX_VERSION must itself be a string literal.
    QCOMPARE(version.out, QByteArray("bmpfx " BMPFX_VERSION "\n"));
    QVERIFY(version.err.isEmpty());
  }

  void unknownOptionIsAUsageError() {
    const Ran ran = RunWindowProgram({"--frobnicate"});
    // Usage errors exit with 2, a missing display with 1.
    QCOMPARE(ran.exitCode, 2);
    QVERIFY(ran.out.isEmpty());
    QCOMPARE(ran.err, QByteArray("bmpfx: unknown option --frobnicate\nTry 'bmpfx --help'.\n"));
  }

  // Without a display the window cannot open: one line and exit 1, not an
  // abort.
  void noDisplayIsOneLine() {
    // A single file name passes the parser, so the run gets as far as needing a display.
    const Ran ran = RunWindowProgram({"picture.bmp"});
    QCOMPARE(ran.exitCode, 1);
    QVERIFY(ran.out.isEmpty());
    QVERIFY(ran.err.startsWith("bmpfx: no display to open the window on"));
    // The wording after the prefix is left open, but it must stay on one line that ends in a
    // newline.
    QCOMPARE(ran.err.count('\n'), 1);
  }
};

QTEST_MAIN(TStartupTest)
#include "TStartupTest.moc"
