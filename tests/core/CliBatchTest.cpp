// bmpfx-cli on many files: batches, lists, pipes, interruptions. Every output
// of a batch must hold the bytes a single run gives for its input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/AutoThreshold.h"
#include "platform/formats/BmpFile.h"
#include "tests/core/BmpTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bmptest::TempDir;
using bytes = std::vector<std::uint8_t>;

// exitCode and signal exclude each other: Wait sets one of them, and the other keeps its initial
// value.
struct Ran {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  bytes out;
  std::string err;
};

// Runs bmpfx-cli with the arguments, feeding `in` to its standard input a
// little at a time (so that one read never gets it all) and collecting its
// standard output and error.
class Cli {
 public:
  explicit Cli(const std::vector<std::string>& args, const bytes& in = {}) : in_(in) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the program; the copies dup2 makes
    // below survive the exec. Otherwise the child would hold the writing end of its own input and
    // would not see its end. When a pipe fails, pid_ stays -1 and nothing is started.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(inPipe[0], STDIN_FILENO);
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(BMPFX_CLI_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BMPFX_CLI_PATH, argv.data());
      // Reached only when exec fails; 127 is the shell's code for a command not found, and _exit
      // keeps the child from running the parent's test cleanup.
      _exit(127);
    }
    // The parent drops the child's ends: while it held the writing ends of the outputs, read in
    // Wait would not report their end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in_fd_ = inPipe[1];
    out_fd_ = outPipe[0];
    err_fd_ = errPipe[0];
    // With a blocking write both sides could stand still: the child waiting for its output to be
    // read, the test for its input to be taken.
    fcntl(in_fd_, F_SETFL, O_NONBLOCK);
  }
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;
  ~Cli() {
    // Wait resets pid_, so this applies to a child nobody waited for, such as when a test returns
    // early; it is killed and reaped so that it does not outlive the object.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_fd_, out_fd_, err_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  void Signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
  }

  // Serves the three pipes in one loop until both outputs have closed, then collects the status.
  // Reading and writing take turns because a child can block on a full output pipe while input is
  // still to come. Call it once: it closes the descriptors and clears pid_.
  Ran Wait() {
    // A child that stops reading must not end the test.
    signal(SIGPIPE, SIG_IGN);
    Ran r;
    std::size_t sent = 0;
    // With nothing to send, the child must still see the end of its input, or a program reading it
    // would go on waiting.
    if (in_.empty()) CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The killed child is still reaped below, so the result normally carries SIGKILL as its
        // signal and an exit code of -1.
        kill(pid_, SIGKILL);
        r.err += "[timed out]";
        break;
      }
      // poll passes over negative descriptors and leaves their revents at 0, so closed pipes can
      // stay in the array.
      pollfd p[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
      // Wakes after 100 ms even when nothing happens, so that the deadline is looked at.
      poll(p, 3, 100);
      char buffer[65536];
      for (int i = 0; i < 2; ++i) {
        // Looks for any bit in revents: at the end of a pipe poll may report a hang-up without
        // POLLIN, and the read that then returns 0 closes it.
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        const ssize_t got = read(p[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          close(p[i].fd);
          (i == 0 ? out_fd_ : err_fd_) = -1;
        } else if (i == 0) {
          r.out.insert(r.out.end(), buffer, buffer + got);
        } else {
          r.err.append(buffer, static_cast<std::size_t>(got));
        }
      }
      if (in_fd_ >= 0 && (p[2].revents & (POLLOUT | POLLERR)) != 0) {
        // 1000 bytes at a time, with a pause: the reader sees many short reads.
        const std::size_t n = std::min<std::size_t>(1000, in_.size() - sent);
        const ssize_t put = write(in_fd_, in_.data() + sent, n);
        if (put > 0) sent += static_cast<std::size_t>(put);
        // Another error, such as EPIPE from a child that closed its input, counts the rest as
        // sent, so that the next line closes the pipe.
        if (put < 0 && errno != EAGAIN) sent = in_.size();
        if (sent == in_.size()) CloseInput();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    // The input is still open when the child closed its outputs without taking everything.
    CloseInput();
    int status = 0;
    waitpid(pid_, &status, 0);
    // From here the system may give the number to another process, so neither Signal nor the
    // destructor may use it.
    pid_ = -1;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }

 private:
  void CloseInput() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
  }
  bytes in_;
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
};

Ran RunCli(const std::vector<std::string>& args, const bytes& in = {}) { return Cli(args, in).Wait(); }

// "p7.bmp" for 7.
std::string NumberedName(int i) {
  std::string name = "p";
  name += std::to_string(i);
  name += ".bmp";
  return name;
}

bmptest::BmpLayout Picture(int width, int height, unsigned seed) {
  bmptest::BmpLayout s;
  s.width = width;
  s.height = height;
  s.pixels = bmptest::RandomBytes(TBitmap::StrideFor(width, 24) * static_cast<std::size_t>(height), seed);
  return s;
}

// What a single run writes for one input.
bytes SingleRun(const fs::path& input, const std::vector<std::string>& operations, const TempDir& scratch) {
  // Kept outside the batch's out folder, so it does not add to the files counted there; removed
  // after reading, so that a later run that wrote nothing cannot pass with these bytes.
  const fs::path out = scratch / "single-run.bmp";
  std::vector<std::string> args = operations;
  args.insert(args.end(), {input.string(), "-o", out.string()});
  const Ran r = RunCli(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  bytes b = bmptest::ReadAll(out);
  fs::remove(out);
  return b;
}

// Files of every output folder, by name.
std::map<std::string, bytes> Contents(const fs::path& folder) {
  std::map<std::string, bytes> files;
  // A folder not made yet counts as empty; iterating over it would throw.
  if (!fs::is_directory(folder)) return files;
  for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = bmptest::ReadAll(e.path());
  return files;
}

std::string Summary(int done, int failed, int skipped) {
  return std::to_string(done) + " done, " + std::to_string(failed) + " failed, " + std::to_string(skipped) +
         " skipped\n";
}

// A folder of inputs: good pictures of several sizes (names with spaces and
// a newline among them) and a bad one in the middle.
struct Inputs {
  TempDir dir;
  std::vector<fs::path> good;
  fs::path bad;
  Inputs() {
    fs::create_directory(dir / "in");
    const std::vector<std::string> names = {"a.bmp", "with space.bmp", "new\nline.bmp", "d.bmp", "e e.bmp", "f.bmp"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      good.push_back(dir / "in" / names[i]);
      // Sizes and seeds differ per file, 37 x 23, 48 x 28, 59 x 33 and so on, so outputs swapped
      // between two jobs would not compare equal.
      bmptest::WriteAll(good.back(), Picture(37 + 11 * static_cast<int>(i), 23 + 5 * static_cast<int>(i),
                                             static_cast<unsigned>(i + 1))
                                         .Bytes());
    }
    bad = dir / "in" / "bad.bmp";
    bmptest::WriteAll(bad, {'B', 'M', 'n', 'o'});
  }
  [[nodiscard]] std::vector<std::string> All() const {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < good.size(); ++i) {
      all.push_back(good[i].string());
      // The bad file comes fourth, between good ones, so the batch has to go on after a failure.
      if (i == 2) all.push_back(bad.string());
    }
    return all;
  }
};

// The batches a user runs, each output compared with a single run's bytes.
TEST(CliBatch, EveryOutputIsASingleRunsBytes) {
  Inputs inputs;
  const fs::path out = inputs.dir / "out";
  std::string nulList;
  // A zero byte ends each name; a list split at newlines would cut the name that holds one in two.
  for (const std::string& name : inputs.All()) nulList += name + '\0';
  bmptest::WriteAll(inputs.dir / "list0", bytes(nulList.begin(), nulList.end()));
  const std::string badLine = inputs.bad.string() + ": ストリームからの読み込みエラー.\n";

  struct Case {
    std::string name;
    std::vector<std::string> operations;
    std::vector<std::string> args;  // besides the operations and --out-dir
    bytes stdinBytes;
  };
  std::vector<Case> cases;
  // Three job counts, each with four operation lists given as arguments and two NUL lists, make 18
  // cases. The first operation list is empty.
  for (const char* jobs : {"1", "2", "4"}) {
    for (const std::vector<std::string>& ops : std::vector<std::vector<std::string>>{
             {}, {"--threshold", "100"}, {"--rotate", "30"}, {"--rotate", "-45", "--threshold", "90", "--rotate", "10"}}) {
      std::vector<std::string> args = {"--jobs", jobs};
      const std::vector<std::string> all = inputs.All();
      args.insert(args.end(), all.begin(), all.end());
      cases.push_back({std::string("arguments, jobs ") + jobs, ops, args, {}});
    }
    cases.push_back({std::string("NUL list, jobs ") + jobs, {"--rotate", "90"}, {"-0", "--files-from", (inputs.dir / "list0").string(), "-j", jobs}, {}});
    cases.push_back({std::string("NUL list on stdin, jobs=") + jobs, {"--threshold=128"}, {"--null", "--files-from=-", "--jobs=" + std::string(jobs)}, bytes(nulList.begin(), nulList.end())});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + testing::PrintToString(c.operations));
    // Outputs left by the previous case would hide one that this run failed to write.
    fs::remove_all(out);
    std::vector<std::string> args = c.operations;
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--out-dir", out.string()});
    const Ran r = RunCli(args, c.stdinBytes);
    // One failed input makes the code 1 though the other six are written; the summary is the last
    // thing on standard error.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(badLine), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(Summary(6, 1, 0))) << r.err;
    const auto files = Contents(out);
    ASSERT_EQ(files.size(), inputs.good.size());
    for (const fs::path& input : inputs.good) {
      const auto it = files.find(input.filename().string());
      ASSERT_NE(it, files.end()) << input;
      EXPECT_TRUE(it->second == SingleRun(input, c.operations, inputs.dir)) << input;
    }
  }
}

TEST(CliBatch, SkipExistingRedoesOnlyWhatIsMissing) {
  Inputs inputs;
  const fs::path out = inputs.dir / "out";
  fs::create_directory(out);
  // Not a picture at all: the skip goes by the file's existence and not its content, and these
  // bytes show whether it was touched.
  const bytes kept = {'k', 'e', 'e', 'p'};
  bmptest::WriteAll(out / "d.bmp", kept);
  std::vector<std::string> args = {"--rotate", "20", "--skip-existing", "--out-dir", out.string()};
  for (const fs::path& p : inputs.good) args.push_back(p.string());
  const Ran r = RunCli(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, Summary(5, 0, 1));
  EXPECT_EQ(bmptest::ReadAll(out / "d.bmp"), kept);
  EXPECT_EQ(bmptest::ReadAll(out / "a.bmp"), SingleRun(inputs.good[0], {"--rotate", "20"}, inputs.dir));
  // All six outputs exist by now, so this run has nothing to write, and -q takes away the summary
  // that would count 6 skipped.
  args.push_back("-q");
  const Ran again = RunCli(args);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.err, "") << "quiet: no summary";
}

TEST(CliBatch, UsageErrorsDoNoWork) {
  Inputs inputs;
  const fs::path out = inputs.dir / "out";
  fs::create_directory(inputs.dir / "other");
  const fs::path twin = inputs.dir / "other" / "a.bmp";
  // The same file name in another folder: outputs are named after the last part of the input's
  // path, so both would claim one file.
  fs::copy_file(inputs.good[0], twin);
  const std::string a = inputs.good[0].string(), b = inputs.good[1].string();
  const std::vector<std::vector<std::string>> cases = {
      {a, twin.string(), "--out-dir", out.string()},           // both would be out/a.bmp
      {a, b, "-o", (inputs.dir / "x.bmp").string()},           // -o takes one input
      {a, "-o", (inputs.dir / "x.bmp").string(), "--out-dir", out.string()},
      {a},                                                      // no output
      {"-", "--out-dir", out.string()},                         // stdin has no name
      {"-", "--files-from", "-", "-o", "x.bmp"},               // stdin read twice
      {a, "--out-dir", out.string(), "--jobs", "0"},
      {a, "--out-dir", out.string(), "--quiet=yes"},
      {a, "--out-dir", out.string(), "--background", "#12345"},
      {a, "--out-dir", out.string(), "--threshold=autox"},
      {"--info", a, "--threshold", "3"},
      {"--json", a, "-o", "x.bmp"},
  };
  for (const auto& args : cases) {
    const Ran r = RunCli(args);
    // Code 2 is for a bad command line, as against 1 for inputs that failed.
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(args) << r.err;
    EXPECT_NE(r.err.find("bmpfx-cli --help"), std::string::npos) << r.err;
  }
  // The test does not make the out folder, so its absence shows that the arguments were refused
  // before any output was begun.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(inputs.dir / "x.bmp"));
}

// --format names the outputs in a folder and chooses standard output's
// format; the bytes are a single run's into a file of that format.
TEST(CliBatch, FormatOfTheOutputs) {
  Inputs inputs;
  const fs::path out = inputs.dir / "out";
  for (const auto& [format, extension] : std::vector<std::pair<std::string, std::string>>{{"png", ".png"}, {"tiff", ".tif"}}) {
    SCOPED_TRACE(format);
    fs::remove_all(out);
    const std::vector<std::string> ops = {"--threshold", "100", "--format", format};
    std::vector<std::string> args = ops;
    args.insert(args.end(), {"--out-dir", out.string(), "-q", inputs.good[0].string(), inputs.good[1].string()});
    ASSERT_EQ(RunCli(args).exitCode, 0);
    const fs::path single = inputs.dir / ("single" + extension);
    std::vector<std::string> one = ops;
    one.insert(one.end(), {inputs.good[1].string(), "-o", single.string()});
    ASSERT_EQ(RunCli(one).exitCode, 0);
    const bytes expected = bmptest::ReadAll(single);
    // The new extension replaces .bmp: "with space.bmp" comes out as "with space.png" or "with
    // space.tif".
    EXPECT_TRUE(bmptest::ReadAll(out / ("with space" + extension)) == expected);
    std::vector<std::string> piped = ops;
    piped.insert(piped.end(), {"-", "-o", "-"});
    EXPECT_TRUE(RunCli(piped, bmptest::ReadAll(inputs.good[1])).out == expected);
  }
}

// More than a pipe holds, both ways: a reader or writer that stops after one
// read or write gives a short picture.
TEST(CliBatch, StandardInputAndOutput) {
  TempDir dir;
  const fs::path input = dir / "in.bmp";
  const bytes picture = Picture(400, 300, 3).Bytes();
  // 400 * 3 * 300 + 54 = 360054 bytes, against 196608 for three times the 64 KiB a Linux pipe
  // holds by default.
  ASSERT_GT(picture.size(), 3u * 65536);
  bmptest::WriteAll(input, picture);
  for (const std::vector<std::string>& ops :
       std::vector<std::vector<std::string>>{{}, {"--rotate", "33"}, {"--threshold", "auto"}, {"--rotate", "90", "--rotate", "5"}}) {
    SCOPED_TRACE(testing::PrintToString(ops));
    std::vector<std::string> args = ops;
    // -q also silences the line that --threshold auto prints, which is why standard error is
    // expected empty for that case too.
    args.insert(args.end(), {"-", "-o", "-", "-q"});
    const Ran r = RunCli(args, picture);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == SingleRun(input, ops, dir));
  }
  // A picture cut short on standard input fails as a cut file does.
  const Ran shortRead = RunCli({"-", "-o", (dir / "x.bmp").string()}, {'B', 'M'});
  EXPECT_EQ(shortRead.exitCode, 1);
  EXPECT_EQ(shortRead.err, "ストリームからの読み込みエラー.\n");
  EXPECT_FALSE(fs::exists(dir / "x.bmp"));
}

// A picture is never written to a terminal: a usage error, nothing written.
TEST(CliBatch, NoPictureOnATerminal) {
  TempDir dir;
  const fs::path input = dir / "in.bmp";
  bmptest::WriteAll(input, Picture(5, 4, 1).Bytes());
  // A pseudo-terminal pair: what a program writes to terminal can be read from master, so the test
  // sees whether a byte got out.
  int master = -1, terminal = -1;
  if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no terminal to be had";
  const fs::path err = dir / "err";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(terminal, STDOUT_FILENO);
    // Standard error goes to a file and not the terminal, or the error message itself would count
    // as output there.
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(errFd, STDERR_FILENO);
    execl(BMPFX_CLI_PATH, BMPFX_CLI_PATH, input.c_str(), "-o", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  // Nothing is expected to be there, and a blocking read could then hang.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[64];
  const ssize_t shown = read(master, buffer, sizeof buffer);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_LE(shown, 0) << "something was written to the terminal";
  const bytes message = bmptest::ReadAll(err);
  EXPECT_NE(std::string(message.begin(), message.end()).find("not written to a terminal"), std::string::npos);
}

TEST(CliBatch, InfoLinesAndJson) {
  Inputs inputs;
  const std::string a = inputs.good[0].string();
  // The good file's line goes to standard output and the bad one's to standard error, so the
  // failure leaves the lines on standard output whole; the exit code still tells of it.
  const Ran r = RunCli({"--info", a, inputs.bad.string()});
  EXPECT_EQ(r.exitCode, 1);
  const std::string text(r.out.begin(), r.out.end());
  EXPECT_EQ(text, a + ": BMP, 37 x 23, 24 bits per pixel, compression none, header 40 bytes, 0 colours in table, "
                      "bottom-up, 0 x 0 pixels per metre, skew not measured (no direction stands out)\n");
  EXPECT_EQ(r.err, inputs.bad.string() + ": ストリームからの読み込みエラー.\n" + Summary(1, 1, 0));
  const std::string odd = inputs.good[2].string();  // a newline in its name
  const Ran json = RunCli({"--info", "--json", odd});
  EXPECT_EQ(json.exitCode, 0);
  std::string escaped = odd;
  // JSON allows no raw control characters in a string, so the newline must appear as an escape.
  escaped.replace(escaped.find('\n'), 1, "\\u000a");
  EXPECT_EQ(std::string(json.out.begin(), json.out.end()),
            "{\"file\":\"" + escaped + "\",\"format\":\"BMP\",\"width\":59,\"height\":33,\"bitsPerPixel\":24,"
            "\"compression\":\"none\",\"headerSize\":40,\"colors\":0,\"rowOrder\":\"bottom-up\","
            "\"xPixelsPerMeter\":0,\"yPixelsPerMeter\":0,\"orientation\":1,\"pages\":1,\"pageSizes\":[{\"width\":59,\"height\":33}],"
            "\"skew\":0,\"skewConfidence\":null,\"skewReason\":\"no direction stands out\"}\n");
}

// Stopped in the middle: the outputs finished are whole, the file under way
// leaves no hidden file, the process ends by the signal, and a rerun with
// --skip-existing completes the folder with single runs' bytes.
TEST(CliBatch, InterruptedBatchResumes) {
  TempDir dir;
  fs::create_directory(dir / "in");
  std::vector<std::string> args = {"--rotate", "17", "--jobs", "2", "--out-dir", (dir / "out").string()};
  // Forty pictures of 900 * 3 * 700 = 1890000 pixel bytes, turned by two jobs, leave time to hit
  // the batch in the middle.
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = dir / "in" / NumberedName(i);
    bmptest::WriteAll(p, Picture(900, 700, static_cast<unsigned>(i)).Bytes());
    args.push_back(p.string());
  }
  bool interrupted = false;
  // A fast machine may finish the batch before the signal lands, so up to five tries are made,
  // each starting without an out folder.
  for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
    fs::remove_all(dir / "out");
    Cli cli(args);
    // Wait for a few outputs, then stop it.
    for (int spins = 0; spins < 200000; ++spins) {
      std::size_t n = 0;
      if (fs::is_directory(dir / "out")) n = static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "out"), {}));
      if (n >= 4) break;
      usleep(100);
    }
    cli.Signal(SIGINT);
    const Ran r = cli.Wait();
    // Exiting with the shell's 130 would not count: the process has to end by the signal itself.
    interrupted = r.signal == SIGINT;
  }
  if (!interrupted) GTEST_SKIP() << "every batch ended before it could be interrupted";
  const auto partial = Contents(dir / "out");
  EXPECT_LT(partial.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [name, content] : partial) EXPECT_FALSE(name.starts_with(".")) << "a hidden file: " << name;
  std::vector<std::string> rerun = args;
  rerun.push_back("--skip-existing");
  const Ran r = RunCli(rerun);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // With 6 files left by the interrupted run this reads 34 done, 0 failed, 6 skipped.
  EXPECT_EQ(r.err, Summary(kFiles - static_cast<int>(partial.size()), 0, static_cast<int>(partial.size())));
  const auto whole = Contents(dir / "out");
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = NumberedName(i);
    // Covers the skipped files as well, so an output cut short by the signal and then taken for
    // finished would show here.
    EXPECT_TRUE(whole.at(name) == SingleRun(dir / "in" / name, {"--rotate", "17"}, dir)) << name;
  }
}

// --threshold auto gives the bytes of --threshold T for the T that Otsu's
// method picks from the picture, and says which.
TEST(CliBatch, AutoThresholdIsOtsusValue) {
  const fs::path corpus = fs::path(BMPFX_BMPSUITE_DIR) / "g";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "the BMP corpus is not there: " << corpus;
  TempDir dir;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string input = entry.path().string();
    SCOPED_TRACE(input);
    // The expected value is worked out in this process from the same file, then given to a second
    // run as a number; the two outputs must match byte for byte.
    const int t = imaging::OtsuThreshold(imaging::MinChannelHistogram(ReadBmpFile(input)));
    const Ran r = RunCli({input, "--threshold", "auto", "-o", "-"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, input + ": threshold " + std::to_string(t) + "\n");
    EXPECT_TRUE(r.out == SingleRun(input, {"--threshold", std::to_string(t)}, dir));
  }
}

// The corners a rotation uncovers take the background colour; every other
// pixel is what the default black background gives. The uncovered pixels are
// those where a black and a white background differ.
TEST(CliBatch, BackgroundColoursOnlyTheCorners) {
  TempDir dir;
  const fs::path input = dir / "in.bmp";
  bmptest::WriteAll(input, Picture(61, 43, 7).Bytes());
  auto turned = [&](const std::vector<std::string>& ops) {
    std::vector<std::string> args = ops;
    args.insert(args.end(), {input.string(), "-o", (dir / "out.bmp").string()});
    EXPECT_EQ(RunCli(args).exitCode, 0);
    return bmptest::Colors(ReadBmpFile((dir / "out.bmp").string()));
  };
  // The last turn is written as it is rendered; the one before is held whole.
  for (const std::vector<std::string>& ops :
       std::vector<std::vector<std::string>>{{"--rotate", "30"}, {"--rotate", "30", "--rotate", "0"}}) {
    SCOPED_TRACE(testing::PrintToString(ops));
    const auto black = turned(ops);
    auto withWhite = ops;
    withWhite.insert(withWhite.end(), {"--background", "white"});
    const auto white = turned(withWhite);
    ASSERT_EQ(black.size(), white.size());
    for (const char* colour : {"#FF8000", "#0a0b0c", "black"}) {
      auto args = ops;
      args.insert(args.end(), {"--background", colour});
      const auto coloured = turned(args);
      // Skips the # and reads the rest as hexadecimal: "#FF8000" gives 0xFF8000. The name is dealt
      // with first, since stoul would throw on "lack".
      const std::uint32_t rgb = std::string(colour) == "black" ? 0 : std::stoul(colour + 1, nullptr, 16);
      std::size_t corners = 0, wrong = 0;
      for (std::size_t i = 0; i < black.size(); ++i) {
        const bool uncovered = black[i] != white[i];
        corners += uncovered;
        // A covered pixel must equal the black run's, an uncovered one the colour asked for; the
        // comparison adds 1 for a mismatch.
        wrong += coloured[i] != (uncovered ? rgb : black[i]);
      }
      EXPECT_EQ(wrong, 0u) << colour;
      // Were the option ignored, the black and white runs would be equal and wrong would stay 0;
      // asking for more than a tenth of the pixels to be uncovered keeps that from passing.
      EXPECT_GT(corners, black.size() / 10);
    }
  }
}

}  // namespace
