// The application object: its title, the failure handler every event handler
// runs under, and the check for a display.

#include <QMessageBox>
#include <QTest>
#include <new>
#include <string>
#include <vector>

#include "platform/controls/TApplication.h"
#include "platform/sysutils/Exceptions.h"

namespace {

// Exercises the application object through its title function, its failure handler and its display
// check. A slot ending in _data fills a table, and Qt Test then runs the slot of the same name
// once for each row. The failure test hooks the message box, so that failures land in a list of
// Shown records instead of opening a box that would wait for a click. Each test builds the
// TApplication objects it needs on the stack, since the global Application follows their lifetime.
struct Shown {
  std::string caption;
  std::string text;
  QMessageBox::Icon icon;
};

}  // namespace

class TApplicationTest : public QObject {
  Q_OBJECT

 private slots:
  void title_data() {
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "bmpfx" << "bmpfx";
    QTest::newRow("folder dropped") << "/opt/tools/bmpfx" << "bmpfx";
    QTest::newRow("lower after the first") << "/opt/BMPFX" << "Bmpfx";
    QTest::newRow("first kept as is") << "myTool" << "mytool";
    // The folder goes first and the name is cut afterwards: cutting at the first dot of the whole
    // path would stop inside "/a.b" instead of giving "Image".
    QTest::newRow("from the first dot") << "/a.b/Image.Tool.exe" << "Image";
    QTest::newRow("leading dot") << "/x/.hidden" << "";
    QTest::newRow("non-ASCII") << "ÉCRAN.bin" << "Écran";
    QTest::newRow("empty") << "" << "";
  }
  void title() {
    QFETCH(QString, exe);
    QFETCH(QString, title);
    QCOMPARE(QString::fromStdString(TApplication::TitleFromExeName(exe.toStdString())), title);
    TApplication app(exe.toStdString());
    QCOMPARE(QString::fromStdString(app.Title()), title);
  }

  // Whatever a handler throws is shown with its closing dot, the stop icon and
  // the title, and goes no further.
  void failuresAreShown_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("file") << 0 << "ファイル a.bmp は開けません.";
    // No second dot is added here, whereas "vector" below becomes "vector.". The full-width stop
    // in the next row does not replace the ASCII dot.
    QTest::newRow("dot kept") << 1 << "ends with a dot.";
    // The same two lines as the command line prints.
    QTest::newRow("out of memory") << 2 << "Win32 エラー。コード : 8.\nこのコマンドを実行するのに十分な記憶域がありません。.";
    QTest::newRow("standard") << 3 << "vector.";
  }
  void failuresAreShown() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    TApplication app("/usr/bin/bmpfx");
    std::vector<Shown> shown;
    app.SetMessageBoxHook([&](const std::string& caption, const std::string& message, QMessageBox::Icon icon) {
      shown.push_back({caption, message, icon});
    });
    // Stays false if the exception leaves the lambda before its last statement.
    bool after = false;
    app.Invoke([&] {
      switch (kind) {
        case 0: throw EFOpenError(FormatMessage(msg::FOpenError, "a.bmp"));
        case 1: throw EConvertError("ends with a dot.");
        case 2: throw std::bad_alloc();
        default: throw std::out_of_range("vector");
      }
      after = true;
    });
    QVERIFY(!after);
    QCOMPARE(shown.size(), std::size_t{1});
    QCOMPARE(shown[0].caption, std::string("bmpfx"));
    QCOMPARE(QString::fromStdString(shown[0].text), text);
    QCOMPARE(shown[0].icon, QMessageBox::Critical);

    // The same object still runs handlers after a failure, and one that does not throw adds no
    // box, so the count stays at 1.
    app.Invoke([&] { after = true; });
    QVERIFY(after);
    QCOMPARE(shown.size(), std::size_t{1});
  }

  // Application names the innermost living object, and destroying that one puts the previous
  // pointer back. The null checks need every other TApplication to be gone, so this class must not
  // hold one as a member.
  void applicationInUse() {
    QVERIFY(Application == nullptr);
    {
      TApplication outer("outer");
      QCOMPARE(Application, &outer);
      {
        TApplication inner("inner");
        QCOMPARE(Application, &inner);
      }
      QCOMPARE(Application, &outer);
    }
    QVERIFY(Application == nullptr);
  }

  void display_data() {
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<bool>("usable");
    const QByteArray unset;  // null: the variable is not set
    QTest::newRow("nothing") << unset << unset << unset << false;
    QTest::newRow("empty values") << QByteArray("") << QByteArray("") << QByteArray("") << false;
    QTest::newRow("X11") << unset << QByteArray(":0") << unset << true;
    QTest::newRow("Wayland") << unset << unset << QByteArray("wayland-0") << true;
    QTest::newRow("offscreen") << QByteArray("offscreen") << unset << unset << true;
    // A platform named explicitly decides alone: the Wayland display does not help xcb. In a list
    // such as "xcb;offscreen" one usable entry is enough.
    QTest::newRow("xcb without X") << QByteArray("xcb") << unset << QByteArray("wayland-0") << false;
    QTest::newRow("xcb with X") << QByteArray("xcb") << QByteArray(":1") << unset << true;
    QTest::newRow("fallback list") << QByteArray("xcb;offscreen") << unset << unset << true;
    QTest::newRow("options") << QByteArray("offscreen:fontengine=freetype") << unset << unset << true;
  }
  void display() {
    QFETCH(QByteArray, platform);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, wayland);
    QFETCH(bool, usable);
    // constData() on a null QByteArray points to an empty string, so an unset variable has to be
    // turned into nullptr here. Otherwise the first two rows would test the same input.
    const auto arg = [](const QByteArray& v) { return v.isNull() ? nullptr : v.constData(); };
    const std::string reason = TApplication::NoDisplayReason(arg(platform), arg(display), arg(wayland));
    QCOMPARE(reason.empty(), usable);
    QVERIFY(reason.find('\n') == std::string::npos);
  }
};

QTEST_MAIN(TApplicationTest)
#include "TApplicationTest.moc"
