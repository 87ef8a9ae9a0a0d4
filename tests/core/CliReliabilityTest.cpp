// bmpfx-cli under hostile conditions: saves that cannot complete, memory the
// system refuses, pictures that claim far more than their files hold, and two
// processes saving to one file at once. Each case runs the real binary in a
// child process so that limits and user changes end with it.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bmptest::BmpLayout;
using bmptest::RandomBytes;
using bmptest::TempDir;
using bytes = std::vector<std::uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;  // reserves terabytes of address space: no RLIMIT_AS
#else
constexpr bool kSanitizer = false;
#endif

constexpr uid_t kNobody = 65534;
// The child could not take the user or limits asked for, or that user may not
// start bmpfx-cli.
constexpr int kCannotSetUp = 125;
constexpr int kCannotExec = 127;

// What the child does to itself before it becomes bmpfx-cli.
struct ChildSetup {
  std::optional<rlim_t> addressSpace;
  std::optional<rlim_t> fileSize;  // with SIGXFSZ ignored, so a write past it fails instead
  bool ordinaryUser = false;       // root ignores permission bits
};

ChildSetup WithFileSizeLimit(rlim_t limit) {
  ChildSetup s;
  s.fileSize = limit;
  return s;
}
ChildSetup WithAddressSpaceLimit(rlim_t limit) {
  ChildSetup s;
  s.addressSpace = limit;
  return s;
}
ChildSetup AsOrdinaryUser() {
  ChildSetup s;
  s.ordinaryUser = true;
  return s;
}

struct CliResult {
  int exitCode = -1;  // -1 when ended by a signal or timed out
  int signal = 0;
  std::string err;
};

class CliProcess {
 public:
  explicit CliProcess(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      if (setup.ordinaryUser && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 ||
           access(BMPFX_CLI_PATH, X_OK) != 0)) {
        _exit(kCannotSetUp);
      }
      if (setup.addressSpace) {
        const rlimit limit{*setup.addressSpace, *setup.addressSpace};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(kCannotSetUp);
      }
      if (setup.fileSize) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*setup.fileSize, *setup.fileSize};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kCannotSetUp);
      }
      std::vector<char*> argv{const_cast<char*>(BMPFX_CLI_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BMPFX_CLI_PATH, argv.data());
      _exit(kCannotExec);
    }
    close(fds[1]);
    err_ = fds[0];
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;
  ~CliProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }

  // Sends the child a signal, unless it has ended.
  void Signal(int signal) {
    siginfo_t info{};
    if (pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0) {
      kill(pid_, signal);
    }
  }
  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] bool Ended() const {
    siginfo_t info{};
    return pid_ <= 0 || waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  }

  // Waits for the end (killing the child after the timeout) and collects its
  // error output.
  CliResult Wait(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    CliResult result;
    if (pid_ <= 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{err_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
        kill(pid_, SIGKILL);
        result.err += "[timed out]";
        break;
      }
      const ssize_t got = read(err_, buffer, sizeof buffer);
      if (got <= 0) break;
      result.err.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

CliResult RunCli(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
  return CliProcess(args, setup).Wait();
}

// What the CLI prints for a failure: the message with the closing dot.
std::string Printed(std::string_view message) { return AddMessageDot(message) + "\n"; }
std::string CreateMessage(const fs::path& file) { return Printed(FormatMessage(msg::FCreateError, file.string())); }
const std::string kWriteMessage = Printed(msg::WriteError);
const std::string kMemoryMessage =
    Printed("Win32 エラー。コード : 8.\nこのコマンドを実行するのに十分な記憶域がありません。");

// Every regular file under root with its bytes, and every folder, so that a
// failed save can be shown to have left the tree exactly as it was.
std::map<std::string, bytes> Snapshot(const fs::path& root) {
  std::map<std::string, bytes> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      tree[name + "/"] = {};
    } else {
      tree[name] = bmptest::ReadAll(e.path());
    }
  }
  return tree;
}

// A 24-bit picture of the given size with pixels from the seed.
BmpLayout Picture(int width, int height, unsigned seed) {
  BmpLayout s;
  s.width = width;
  s.height = height;
  s.pixels = RandomBytes(TBitmap::StrideFor(width, 24) * static_cast<std::size_t>(height), seed);
  return s;
}

// A folder any user may read, holding a small input picture.
struct Workspace {
  TempDir dir;
  fs::path input;
  // 3654 bytes, more than the file size limit below.
  Workspace() : input(dir / "in.bmp") {
    chmod(dir.path().c_str(), 0755);
    bmptest::WriteAll(input, Picture(40, 30, 1).Bytes());
    chmod(input.c_str(), 0644);
  }
};

TEST(CliSave, FailedSavesKeepEverythingAsItWas) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> prepare;  // returns the output name
    ChildSetup setup;
    std::function<std::string(const fs::path& output)> message;
  };
  const bytes old = RandomBytes(3000, 7);
  const auto create = [](const fs::path& out) { return CreateMessage(out); };
  const auto write = [](const fs::path&) { return kWriteMessage; };
  const std::vector<Case> cases = {
      {"a folder",
       [](const fs::path& root) {
         fs::create_directory(root / "folder.bmp");
         bmptest::WriteAll(root / "folder.bmp" / "inside", {1, 2});
         return root / "folder.bmp";
       },
       {}, create},
      {"a full disk over an existing file",
       [&](const fs::path& root) {
         bmptest::WriteAll(root / "old.bmp", old);
         return root / "old.bmp";
       },
       WithFileSizeLimit(2048), write},
      {"a full disk, new file", [](const fs::path& root) { return root / "new.bmp"; }, WithFileSizeLimit(2048), write},
      // Written in place (a new file would part the names, or change the
      // owner) after the old content is copied aside (a limit that lets the
      // copy through): the copy is put back.
      {"a full disk over a file with another name",
       [&](const fs::path& root) {
         bmptest::WriteAll(root / "old.bmp", old);
         fs::create_hard_link(root / "old.bmp", root / "other-name.bmp");
         return root / "old.bmp";
       },
       WithFileSizeLimit(3200), write},
      {"a full disk over another user's file",
       [&](const fs::path& root) {
         fs::create_directory(root / "shared");
         chmod((root / "shared").c_str(), 0777);
         bmptest::WriteAll(root / "shared" / "old.bmp", old);
         chmod((root / "shared" / "old.bmp").c_str(), 0666);
         return root / "shared" / "old.bmp";
       },
       [] {
         ChildSetup s = AsOrdinaryUser();
         s.fileSize = 3200;
         return s;
       }(),
       write},
      {"a read-only file in a read-only folder",
       [&](const fs::path& root) {
         fs::create_directory(root / "locked");
         bmptest::WriteAll(root / "locked" / "old.bmp", old);
         chmod((root / "locked" / "old.bmp").c_str(), 0444);
         chmod((root / "locked").c_str(), 0555);
         return root / "locked" / "old.bmp";
       },
       AsOrdinaryUser(), create},
      {"a read-only file in a writable folder",
       [&](const fs::path& root) {
         fs::create_directory(root / "open");
         chmod((root / "open").c_str(), 0777);
         bmptest::WriteAll(root / "open" / "old.bmp", old);
         chmod((root / "open" / "old.bmp").c_str(), 0444);
         return root / "open" / "old.bmp";
       },
       AsOrdinaryUser(), create},
      {"a new file in a read-only folder",
       [](const fs::path& root) {
         fs::create_directory(root / "locked");
         chmod((root / "locked").c_str(), 0555);
         return root / "locked" / "new.bmp";
       },
       AsOrdinaryUser(), create},
  };
  std::string skipped;
  for (const Case& c : cases) {
    // The loaded picture saved as it is, a turned one, whose rows are
    // written as they are rendered, and both through the PNG and TIFF writers.
    for (const std::vector<std::string>& operation :
         {std::vector<std::string>{}, {"--rotate", "30"}, {"--format", "png"}, {"--format", "tiff"},
          {"--rotate", "30", "--format", "png"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(operation));
      Workspace ws;
      const fs::path output = c.prepare(ws.dir.path());
      const auto before = Snapshot(ws.dir.path());
      std::vector<std::string> args = {ws.input.string()};
      args.insert(args.end(), operation.begin(), operation.end());
      args.insert(args.end(), {"-o", output.string()});
      const CliResult r = RunCli(args, c.setup);
      if (r.exitCode == kCannotSetUp) {
        if (operation.empty()) skipped += std::string(skipped.empty() ? "" : "; ") + c.name;
        continue;
      }
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, c.message(output));
      EXPECT_EQ(Snapshot(ws.dir.path()), before);
      for (const auto& e : fs::recursive_directory_iterator(ws.dir.path())) chmod(e.path().c_str(), 0755);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "not run (no ordinary user, or it cannot start bmpfx-cli): " << skipped;
}

TEST(CliSave, DeviceThatIsFull) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Workspace ws;
  for (const CliResult& r : {RunCli({ws.input.string(), "-o", "/dev/full"}),
                             RunCli({ws.input.string(), "--rotate", "30", "-o", "/dev/full"}),
                             RunCli({ws.input.string(), "--format", "png", "-o", "/dev/full"}),
                             RunCli({ws.input.string(), "--format", "tiff", "-o", "/dev/full"})}) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kWriteMessage);
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(CliSave, TwoProcessesSavingOneFileLeaveOneWholePicture) {
  TempDir dir;
  // Pictures of 1 MB and 360 KB: writes that take a while, and a mix of the
  // two would show in the size or the bytes.
  const bytes a = Picture(700, 500, 11).Bytes();
  const bytes b = Picture(300, 400, 12).Bytes();
  bmptest::WriteAll(dir / "a.bmp", a);
  bmptest::WriteAll(dir / "b.bmp", b);
  const fs::path out = dir / "out.bmp";
  constexpr int kRounds = 20;
  int sawA = 0, sawB = 0;
  for (int round = 0; round < kRounds; ++round) {
    CliProcess first({(dir / "a.bmp").string(), "-o", out.string()});
    CliProcess second({(dir / "b.bmp").string(), "-o", out.string()});
    const CliResult ra = first.Wait();
    const CliResult rb = second.Wait();
    ASSERT_EQ(ra.exitCode, 0) << ra.err;
    ASSERT_EQ(rb.exitCode, 0) << rb.err;
    const bytes got = bmptest::ReadAll(out);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes, neither picture";
    (got == a ? sawA : sawB)++;
    ASSERT_EQ(dir.Names(), (std::vector<std::string>{"a.bmp", "b.bmp", "out.bmp"})) << "round " << round;
  }
  RecordProperty("first_won", sawA);
  RecordProperty("second_won", sawB);
}

// A large old output whose pages are all on the disk is let go of from the
// cache while the new one is made (on a thread of its own): a save that
// fails leaves its bytes as they were, one that succeeds leaves the new bytes
// whole, and nothing else is left either way.
TEST(CliSave, ReplacingALargeOutputOnDisk) {
  TempDir dir;
  const fs::path in = dir / "in.bmp", out = dir / "out.bmp", fresh = dir / "fresh.bmp";
  bmptest::WriteAll(in, Picture(2000, 1500, 13).Bytes());
  ASSERT_EQ(RunCli({in.string(), "--rotate", "30", "-o", fresh.string()}).exitCode, 0);
  const bytes old = RandomBytes(std::size_t{24} << 20, 14);
  bmptest::WriteAll(out, old);
  const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  const std::vector<std::string> names = {"fresh.bmp", "in.bmp", "out.bmp"};
  const CliResult failed = RunCli({in.string(), "--rotate", "30", "-o", out.string()}, WithFileSizeLimit(1 << 20));
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, kWriteMessage);
  EXPECT_TRUE(bmptest::ReadAll(out) == old);
  EXPECT_EQ(dir.Names(), names);
  const CliResult r = RunCli({in.string(), "--rotate", "30", "-o", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(bmptest::ReadAll(out) == bmptest::ReadAll(fresh));
  EXPECT_EQ(dir.Names(), names);
}

// Whether the process has the output or a new file of its folder open: an
// unnamed one (shown as "#..." in /proc) or a hidden one.
bool WritingInto(const CliProcess& cli, const fs::path& out) {
  const fs::path dir = out.parent_path();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(cli.Pid()) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target == out.string() || target.starts_with((dir / "#").string()) ||
        target.starts_with((dir / ".~").string())) {
      return true;
    }
  }
  return false;
}

bool FolderMakesUnnamedFiles(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Interrupted while the turned picture is being written into its new file
// (Ctrl-C, a closed terminal, kill, and kill -9): no new file stays behind,
// the old output stays, and the process ends by the signal. An output with a
// second name is written in place; its old content is put back (not after
// kill -9, which no program can answer), even while other threads are still
// writing rows into it.
TEST(CliSave, InterruptedSaveLeavesNoHiddenFile) {
  TempDir dir;
  bmptest::WriteAll(dir / "in.bmp", Picture(3000, 2000, 5).Bytes());
  const fs::path in = dir / "in.bmp", out = dir / "out.bmp", whole = dir / "whole.bmp", link = dir / "z-link.bmp";
  ASSERT_EQ(RunCli({in.string(), "--rotate", "30", "-o", whole.string()}).exitCode, 0);
  const bytes old = RandomBytes(3000, 9);
  int interrupted = 0;
  for (int attempt = 0; attempt < 32; ++attempt) {
    const bool linked = attempt % 8 >= 4;
    const int signal = std::array{SIGINT, SIGTERM, SIGHUP, SIGKILL}[static_cast<std::size_t>(attempt) % 4];
    // Only a file without a name survives nothing at all.
    if (signal == SIGKILL && (linked || !FolderMakesUnnamedFiles(dir.path()))) continue;
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ", signal " + std::to_string(signal) +
                 (linked ? ", a second name" : ""));
    fs::remove(link);
    bmptest::WriteAll(out, old);
    if (linked) fs::create_hard_link(out, link);
    std::vector<std::string> names = {"in.bmp", "out.bmp", "whole.bmp"};
    if (linked) names.push_back("z-link.bmp");
    CliProcess cli({in.string(), "--rotate", "30", "-o", out.string()});
    bool writing = false;
    while (!writing && !cli.Ended()) {
      writing = WritingInto(cli, out);
      if (!writing) usleep(50);
    }
    // Spread over the write: at its start, and a few milliseconds into it,
    // while the rows are going out from several threads.
    if (writing) usleep(static_cast<useconds_t>(attempt / 8) * 2000);
    if (writing) cli.Signal(signal);
    const CliResult r = cli.Wait();
    if (r.signal == signal) {
      ++interrupted;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;  // done before the signal came
    }
    const bytes now = bmptest::ReadAll(out);
    EXPECT_TRUE(now == old || now == bmptest::ReadAll(whole)) << "a part-written output";
    if (linked) {
      EXPECT_EQ(bmptest::ReadAll(link), now);
    }
    EXPECT_EQ(dir.Names(), names);
  }
  if (interrupted == 0) GTEST_SKIP() << "every run ended before it could be interrupted";
}

// Pictures whose files claim far more than they hold, with at most 512 MiB of
// address space: each ends with the memory message or loads, and never
// crashes.
TEST(CliLimits, HugeClaimsUnderAnAddressSpaceLimit) {
  if (kSanitizer) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
  constexpr rlim_t kLimit = rlim_t{512} << 20;
  struct Case {
    const char* name;
    BmpLayout layout;
    bool loads;
  };
  std::vector<Case> cases;
  {
    BmpLayout s;  // 1.5 GB of 24-bit rows: within the picture bound, beyond the limit
    s.width = 30000;
    s.height = 17000;
    s.pixels = RandomBytes(100, 3);
    cases.push_back({"30000 x 17000, 24 bits", s, false});
  }
  {
    BmpLayout s;  // beyond the picture bound: refused before any allocation
    s.width = 60000;
    s.height = 60000;
    s.bitCount = 1;
    s.table = {0, 0xFFFFFF};
    s.pixels = {0xFF};
    cases.push_back({"60000 x 60000, 1 bit", s, false});
  }
  {
    BmpLayout s;  // 64 MB of run-length rows holding one run: loads as zeros
    s.width = 8000;
    s.height = 8000;
    s.bitCount = 8;
    s.compression = 1;
    s.clrUsed = 2;
    s.table = {0x000000, 0xFFFFFF};
    s.pixels = {200, 1, 0, 1};
    cases.push_back({"8000 x 8000, run-length", s, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    bmptest::WriteAll(ws.input, c.layout.Bytes());
    const fs::path out = ws.dir / "out.bmp";
    const CliResult r = RunCli({ws.input.string(), "--threshold", "100", "-o", out.string()}, WithAddressSpaceLimit(kLimit));
    ASSERT_NE(r.exitCode, kCannotSetUp);
    EXPECT_EQ(r.signal, 0) << r.err;
    if (c.loads) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      const TBitmap saved = ReadBmpFile(out.string());
      EXPECT_EQ(saved.Width(), c.layout.width);
      EXPECT_EQ(saved.Height(), c.layout.height);
      EXPECT_EQ(saved.BitCount(), 1);
      EXPECT_EQ(saved.GetPixel(199, c.layout.height - 1), clWhite);
      EXPECT_EQ(saved.GetPixel(200, c.layout.height - 1), clBlack);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, kMemoryMessage);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// A picture whose turned size passes the bound fails with the memory message
// instead of whitening terabytes.
TEST(CliLimits, TurningAThinPictureBeyondTheBound) {
  Workspace ws;
  BmpLayout s = Picture(1, 200000, 5);
  bmptest::WriteAll(ws.input, s.Bytes());
  const fs::path out = ws.dir / "out.bmp";
  const CliResult r = RunCli({ws.input.string(), "--rotate", "45", "-o", out.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kMemoryMessage);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
