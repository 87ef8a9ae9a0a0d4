// The window's commands timed from the click to the repainted view, beside
// bmpfx-cli doing the same job as a whole process, in one run. Run by hand
// under a display (bench/window starts Xvfb for it):
//
//   window_timing --cli PATH [--rounds N] [--size WxH] [--dir DIR]
//   window_timing --memory FILE     peak memory after Load, Rotate 30, arrow, Effect
//   window_timing --make-only       writes the picture the timings use, and ends
//
// A click is a mouse press and release posted to the window, so it travels the
// event loop as input from the display does: the window routes it to the
// button, the handler runs, the views ask for a repaint, and the repaint is
// flushed to the display. A command ends when the dispatch that painted its
// view has returned (Save, which changes no view: when its handler has
// returned). The file dialogs answer at once with the benchmark's file.
//
// Each round runs every window command once and every command-line job once,
// interleaved; the report gives medians and the ratio of each command to its
// command-line job measured in the same rounds.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMouseEvent>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Unit1/TForm1.h"
#include "imaging/Rotate.h"
#include "imaging/Threshold.h"
#include "platform/controls/TApplication.h"
#include "platform/formats/BmpFile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double CpuMs(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of this process so far (every thread), in ms.
double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuMs(u);
}

// CPU time of the last process run by RunProcess.
double lastChildCpuMs = 0;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Kilobytes of VmHWM or VmRSS from /proc/self/status.
long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  }
  return -1;
}

// Watches the dispatch of every event: when a paint of a view or a repaint of
// the progress bar happened inside an event, and when that event's dispatch
// (which flushes the repaint to the display) returned.
class BenchApplication : public QApplication {
 public:
  using QApplication::QApplication;

  QWidget* view = nullptr;            // the view whose repaint ends the command
  TProgressBar* progressBar = nullptr;
  std::optional<Clock::time_point> viewDone;
  std::optional<Clock::time_point> progressMoved;
  double paintMs = 0;  // time spent in paint events of the two views

  bool notify(QObject* receiver, QEvent* event) override {
    const bool paint = event->type() == QEvent::Paint;
    const bool isView = paint && receiver == view;
    const bool isBar = paint && progressBar != nullptr && receiver == progressBar && progressBar->FillWidth() > 0;
    ++depth_;
    const Clock::time_point t0 = Clock::now();
    const bool result = QApplication::notify(receiver, event);
    if (paint && (receiver == views_[0] || receiver == views_[1])) paintMs += MsSince(t0);
    if (isView) viewPainted_ = true;
    if (isBar && !progressMoved) progressMoved = Clock::now();
    --depth_;
    if (depth_ == 0 && viewPainted_ && !viewDone) viewDone = Clock::now();
    return result;
  }

  void Watch(QWidget* v, TProgressBar* bar, QWidget* view1, QWidget* view2) {
    view = v;
    progressBar = bar;
    views_[0] = view1;
    views_[1] = view2;
    viewDone.reset();
    progressMoved.reset();
    viewPainted_ = false;
    paintMs = 0;
  }

 private:
  int depth_ = 0;
  bool viewPainted_ = false;
  QWidget* views_[2] = {nullptr, nullptr};
};

BenchApplication* app = nullptr;

// Lets the window settle: pending repaints done, nothing left in the queue.
void Settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

// A press and a release on the control, posted to the window as the display
// would send them.
void PostClick(QWidget* control) {
  QWindow* window = control->window()->windowHandle();
  const QPointF inWindow = QPointF(control->mapTo(control->window(), control->rect().center()));
  const QPointF global = QPointF(control->mapToGlobal(control->rect().center()));
  QCoreApplication::postEvent(window, new QMouseEvent(QEvent::MouseButtonPress, inWindow, inWindow, global,
                                                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(window, new QMouseEvent(QEvent::MouseButtonRelease, inWindow, inWindow, global,
                                                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

struct Timing {
  double ms = 0;        // click to repainted view
  double progress = -1;  // click to the first move of the progress bar
  double paint = 0;     // of which painting the views
  double cpu = 0;       // CPU time of the window's process (the X server's not counted)
};

// Clicks `control` and waits until `view` has been repainted (or, without a
// view, until the click handler has returned).
Timing Click(TForm1& form, QWidget* control, QWidget* view) {
  Settle();
  bool handled = false;
  auto* button = qobject_cast<QAbstractButton*>(control);
  // Connected after the form's own handler, so it runs when that one returns.
  const QMetaObject::Connection c =
      QObject::connect(button, &QAbstractButton::clicked, [&handled] { handled = true; });
  app->Watch(view, form.ProgressBar1, form.Image1, form.Image2);
  const double cpu0 = ProcessCpuMs();
  const Clock::time_point t0 = Clock::now();
  PostClick(control);
  QElapsedTimer guard;
  guard.start();
  while ((view != nullptr ? !app->viewDone.has_value() : !handled) && guard.elapsed() < 60000) {
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  Timing t;
  t.ms = view != nullptr ? std::chrono::duration<double, std::milli>(*app->viewDone - t0).count() : MsSince(t0);
  if (app->progressMoved) t.progress = std::chrono::duration<double, std::milli>(*app->progressMoved - t0).count();
  t.paint = app->paintMs;
  t.cpu = ProcessCpuMs() - cpu0;
  QObject::disconnect(c);
  return t;
}

// Wall time of a whole process, from the spawn to the end of the wait.
double RunProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const Clock::time_point t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double ms = MsSince(t0);
  lastChildCpuMs = CpuMs(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return ms;
}

// A picture with gradients, rings and noise, so that every command has real
// work and nothing compresses to a pattern.
void MakePicture(const std::string& path, int width, int height) {
  TBitmap picture(width, height, TBitmapFormat::Display());
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture.ScanLine(y);
    for (int x = 0; x < width; ++x) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      const int dx = x - width / 2, dy = y - height / 2;
      const int ring = ((dx * dx + dy * dy) / 4096) & 0xFF;
      row[3 * x + 0] = static_cast<std::uint8_t>(x * 255 / width);
      row[3 * x + 1] = static_cast<std::uint8_t>(ring ^ (seed & 0x1F));
      row[3 * x + 2] = static_cast<std::uint8_t>(y * 255 / height + (seed >> 29));
    }
  }
  WriteBmpFile(picture, path);
}

struct Options {
  std::string cli;
  std::string dir = "/tmp";
  int rounds = 5;
  int width = 6000, height = 4000;
  std::string memoryFile;
  bool makeOnly = false;
};

void Usage() {
  std::fputs(
      "usage: window_timing --cli PATH [--rounds N] [--size WxH] [--dir DIR]\n"
      "       window_timing --memory FILE\n"
      "       window_timing --make-only [--size WxH] [--dir DIR]   only writes DIR/window_timing_in.bmp\n",
      stderr);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--cli") {
      o.cli = next();
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--size") {
      if (std::sscanf(next().c_str(), "%dx%d", &o.width, &o.height) != 2) Usage();
    } else if (a == "--make-only") {
      o.makeOnly = true;
    } else if (a == "--memory") {
      o.memoryFile = next();
    } else {
      Usage();
    }
  }
  if (o.cli.empty() && o.memoryFile.empty() && !o.makeOnly) Usage();
  return o;
}

void SetAngle(TForm1& form, const char* text) { form.Edit1->SetText(text); }

// Load, Rotate 30, arrow, Effect in a fresh process: the peak resident size.
int MeasureMemory(TForm1& form, const std::string& file) {
  form.OpenDialog1->SetExecuteHook([file](QFileDialog&) { return std::optional<std::string>(file); });
  Settle();
  const long shown = StatusKb("VmHWM:");
  Click(form, form.Button1, form.Image2);
  SetAngle(form, "30");
  Click(form, form.Button4, form.Image2);
  Click(form, form.SpeedButton1, form.Image1);
  Click(form, form.Button3, form.Image2);
  const long peak = StatusKb("VmHWM:");
  std::printf("memory: peak %.1f MB after Load + Rotate 30 + arrow + Effect (window shown, nothing loaded: %.1f MB); "
              "now resident %.1f MB\n",
              peak / 1024.0, shown / 1024.0, StatusKb("VmRSS:") / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (o.makeOnly) {
    MakePicture(o.dir + "/window_timing_in.bmp", o.width, o.height);
    return 0;
  }
  BenchApplication qtApp(argc, argv);
  app = &qtApp;
  TApplication application("bmpfx");
  application.SetMessageBoxHook([](const std::string&, const std::string& text, QMessageBox::Icon) {
    std::fprintf(stderr, "failure: %s\n", text.c_str());
    std::exit(1);
  });
  TForm1 form;
  form.show();
  Settle();

  if (!o.memoryFile.empty()) return MeasureMemory(form, o.memoryFile);

  const std::string in = o.dir + "/window_timing_in.bmp";
  const std::string out = o.dir + "/window_timing_out.bmp";
  const std::string saved = o.dir + "/window_timing_saved.bmp";
  MakePicture(in, o.width, o.height);
  form.OpenDialog1->SetExecuteHook([in](QFileDialog&) { return std::optional<std::string>(in); });
  form.SaveDialog1->SetExecuteHook([saved](QFileDialog&) { return std::optional<std::string>(saved); });

  std::map<std::string, std::vector<double>> ms, progress, paint, cpu;
  auto record = [&](const std::string& name, const Timing& t) {
    ms[name].push_back(t.ms);
    cpu[name].push_back(t.cpu);
    if (t.progress >= 0) progress[name].push_back(t.progress);
    paint[name].push_back(t.paint);
  };
  auto cli = [&](const std::string& name, std::vector<std::string> args) {
    std::remove(out.c_str());
    args.insert(args.begin(), o.cli);
    args.push_back(in);
    args.push_back("-o");
    args.push_back(out);
    ms[name].push_back(RunProcess(args));
    cpu[name].push_back(lastChildCpuMs);
  };
  auto cat = [&] {
    std::remove(out.c_str());
    ms["cat IN > OUT"].push_back(RunProcess({"/bin/sh", "-c", "cat '" + in + "' > '" + out + "'"}));
  };

  // In-process pieces of the same work, for the breakdown.
  auto piece = [&](const std::string& name, const std::function<void()>& f) {
    const Clock::time_point t0 = Clock::now();
    f();
    ms[name].push_back(MsSince(t0));
  };

  for (int r = 0; r < o.rounds; ++r) {
    cat();
    cli("cli roundtrip", {});
    std::remove(saved.c_str());
    record("Load", Click(form, form.Button1, form.Image2));
    record("Save", Click(form, form.Button2, nullptr));
    cli("cli --threshold 180", {"--threshold", "180"});
    record("Effect", Click(form, form.Button3, form.Image2));
    cli("cli --rotate 30", {"--rotate", "30"});
    SetAngle(form, "30");
    record("Rotate 30", Click(form, form.Button4, form.Image2));
    cli("cli --rotate 90", {"--rotate", "90"});
    SetAngle(form, "90");
    record("Rotate 90", Click(form, form.Button4, form.Image2));
    record("arrow", Click(form, form.SpeedButton1, form.Image1));

    Settle();
    TBitmap decoded;
    piece("decode (ReadBmpFile)", [&] { decoded = ReadBmpFile(in); });
    piece("view scaling 24-bit 6000x4000 to 318x318", [&] { (void)StretchPicture(decoded, QSize(318, 318)); });
    piece("full copy of the 24-bit picture", [&] {
      TBitmap copy = decoded;
      (void)copy.MutableBits();
    });
    TBitmap turned;
    ProgressSink none;  // counts nothing
    piece("rotate 30 kernel, band threads", [&] { imaging::Rotate(decoded, turned, 30, none, imaging::RenderThreads()); });
    piece("rotate 30 kernel, one thread", [&] { imaging::Rotate(decoded, turned, 30, none, 1); });
    piece("whitening a new 30-degree result", [&] {
      TBitmap white;
      white.SetWidth(turned.Width());
      white.SetHeight(turned.Height());
    });
    TBitmap thresholded = decoded;
    piece("threshold kernel", [&] { imaging::Effect(decoded, thresholded, 180, none); });
    piece("view scaling 1-bit 6000x4000 to 318x318", [&] { (void)StretchPicture(thresholded, QSize(318, 318)); });
    piece("view scaling turned 30 to 318x318", [&] { (void)StretchPicture(turned, QSize(318, 318)); });
    piece("encode + write the 24-bit picture", [&] { WriteBmpFile(decoded, out); });
    piece("progress bar: 6000 positions on screen", [&] {
      form.ProgressBar1->SetMax(5999);
      for (int x = 0; x < 6000; ++x) form.ProgressBar1->SetPosition(x);
      form.ProgressBar1->SetPosition(0);
    });
    std::fprintf(stderr, "round %d of %d done\n", r + 1, o.rounds);
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(saved.c_str());

  const double catMs = Median(ms["cat IN > OUT"]);
  std::printf("%dx%d 24-bit, %d rounds, medians; load average %s\n", o.width, o.height, o.rounds,
              [] {
                std::ifstream l("/proc/loadavg");
                std::string s;
                std::getline(l, s);
                return s;
              }()
                  .c_str());
  std::printf("\n| command | window ms | first progress ms | painting views ms | bmpfx-cli job | cli ms | window/cli "
              "| window cpu ms | cli cpu ms |\n");
  std::printf("|---|---:|---:|---:|---|---:|---:|---:|---:|\n");
  const struct {
    const char* command;
    const char* job;
  } pairs[] = {{"Load", "cli roundtrip"},         {"Save", "cli roundtrip"},
               {"Effect", "cli --threshold 180"}, {"Rotate 30", "cli --rotate 30"},
               {"Rotate 90", "cli --rotate 90"},  {"arrow", nullptr}};
  for (const auto& p : pairs) {
    const double w = Median(ms[p.command]);
    const std::string first = progress.count(p.command) != 0 ? std::to_string(Median(progress[p.command])) : "-";
    if (p.job != nullptr) {
      const double c = Median(ms[p.job]);
      std::printf("| %s | %.1f | %.5s | %.1f | %s | %.1f | %.2f | %.1f | %.1f |\n", p.command, w, first.c_str(),
                  Median(paint[p.command]), p.job, c, w / c, Median(cpu[p.command]), Median(cpu[p.job]));
    } else {
      std::printf("| %s | %.1f | %.5s | %.1f | - | - | - | %.1f | - |\n", p.command, w, first.c_str(),
                  Median(paint[p.command]), Median(cpu[p.command]));
    }
  }
  std::printf("\n`cat IN > OUT`: %.1f ms\n\n| piece (in process) | ms |\n|---|---:|\n", catMs);
  for (const auto& [name, v] : ms) {
    if (name.rfind("cli", 0) == 0 || name == "cat IN > OUT" || name == "Load" || name == "Save" ||
        name == "Effect" || name == "Rotate 30" || name == "Rotate 90" || name == "arrow") {
      continue;
    }
    std::printf("| %s | %.1f |\n", name.c_str(), Median(v));
  }
  std::printf("\nruns (ms):\n");
  for (const auto& [name, v] : ms) {
    std::printf("  %-42s", name.c_str());
    for (double x : v) std::printf(" %7.1f", x);
    std::printf("\n");
  }
  return 0;
}
