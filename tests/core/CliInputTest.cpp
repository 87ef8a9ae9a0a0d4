// What a batch user gives bmpfx-cli, mistakes included: an endless device on
// standard input, an empty file, file names that are not UTF-8, a picture too
// large for memory in a batch, options written as other tools take them, and
// a typo in an angle.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/CliRunner.h"

namespace {

namespace fs = std::filesystem;
using bmptest::TempDir;
using clitest::Quote;

struct Ran {
  int exitCode = -1;
  std::string err, out;
  double seconds = 0;
};

// Runs the CLI through the shell with its standard input redirected from
// `input` (at most 60 s), capturing both outputs.
Ran RunWithInput(const std::vector<std::string>& args, const std::string& input, const TempDir& dir) {
  std::string command = "timeout 60 " + Quote(BMPFX_CLI_PATH);
  for (const std::string& a : args) command += ' ' + Quote(a);
  command += " <" + Quote(input) + " 2>" + Quote((dir / "err.txt").string()) + " >" + Quote((dir / "out.txt").string());
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  Ran r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::vector<std::uint8_t> err = bmptest::ReadAll(dir / "err.txt"), out = bmptest::ReadAll(dir / "out.txt");
  r.err.assign(err.begin(), err.end());
  r.out.assign(out.begin(), out.end());
  return r;
}

std::string Printed(std::string_view message) { return AddMessageDot(message) + "\n"; }

// An endless device on standard input that holds no picture is refused as
// soon as its first bytes are there, with the message a file of its bytes
// gives; before, /dev/zero was read for minutes into gigabytes.
TEST(CliInput, EndlessStandardInputIsRefusedAtOnce) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  TempDir dir;
  const std::string out = (dir / "out.bmp").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-", "-o", out}, {"-", "--threshold", "128", "-o", out}, {"--info", "-"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Ran r = RunWithInput(args, "/dev/zero", dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with(Printed(msg::InvalidBitmap))) << r.err;  // after "-: " with --info
    EXPECT_LT(r.seconds, 10);
    EXPECT_FALSE(fs::exists(out));
  }
}

// An empty input is a read error in the command line, whatever the
// operations and whether it is a file or standard input: exit 1, nothing
// written (not a 0-byte output counted as done, nor the progress bar's range
// message of an operation on an empty picture).
TEST(CliInput, EmptyInputIsAReadError) {
  TempDir dir;
  const fs::path empty = dir / "empty.bmp", out = dir / "out.bmp";
  bmptest::WriteAll(empty, {});
  for (const std::vector<std::string>& operations :
       {std::vector<std::string>{}, {"--threshold", "128"}, {"--threshold", "auto"}, {"--rotate", "30"},
        {"--format", "png"}}) {
    for (const std::string& input : {empty.string(), std::string("-")}) {
      SCOPED_TRACE(input + " " + testing::PrintToString(operations));
      std::vector<std::string> args = {input};
      args.insert(args.end(), operations.begin(), operations.end());
      args.insert(args.end(), {"-o", out.string()});
      const Ran r = RunWithInput(args, empty.string(), dir);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, Printed(msg::ReadError));
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// A file name that is not UTF-8 is escaped in --info --json so that the line
// parses: each stray byte as the lone surrogate U+DC00 + byte (Python's
// surrogateescape gives the bytes back); well-formed UTF-8 stays as it is.
TEST(CliInput, JsonEscapesNamesThatAreNotUtf8) {
  TempDir dir;
  const std::string name = "caf\xc3\xa9 \xff\xfe \xe2\x82 \xc0\xaf \xed\xa0\x80.bmp";
  const std::string escaped = "caf\xc3\xa9 \\udcff\\udcfe \\udce2\\udc82 \\udcc0\\udcaf \\udced\\udca0\\udc80.bmp";
  bmptest::BmpLayout picture;
  picture.width = 3;
  picture.height = 2;
  picture.pixels = bmptest::RandomBytes(12 * 2, 1);
  bmptest::WriteAll(dir / name, picture.Bytes());
  const Ran r = RunWithInput({"--info", "--json", (dir / name).string()}, "/dev/null", dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\"file\":\"" + (dir.path() / "").string() + escaped + "\",")) << r.out;
}

// A picture too large for memory fails in a batch with the memory message on
// the line of its INPUT (the window shows the message on two lines).
TEST(CliInput, MemoryMessageInABatchStaysOnOneLine) {
  TempDir dir;
  bmptest::BmpLayout huge;
  huge.width = 40000;
  huge.height = 40000;  // 4.8 GB of pixels, far past the 2 GiB bound
  std::string expected;
  std::vector<std::string> args = {"--out-dir", (dir / "out").string(), "--quiet", "-j1"};
  for (const std::string name : {"huge1.bmp", "huge2.bmp"}) {
    bmptest::WriteAll(dir / name, huge.Bytes());
    args.push_back((dir / name).string());
    expected += (dir / name).string() + ": Win32 エラー。コード : 8. " + AddMessageDot(msg::OutOfMemoryText) + "\n";
  }
  const Ran r = RunWithInput(args, "/dev/null", dir);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, expected);
}

// Short options take their value attached as the long ones take it after =
// (-ofile, -j4); a --jobs above the cap says so once; an angle that is no
// integer is a usage error with the window's text, before any file is read.
TEST(CliInput, OptionsAsOtherToolsTakeThem) {
  TempDir dir;
  bmptest::BmpLayout picture;
  picture.width = 5;
  picture.height = 4;
  picture.pixels = bmptest::RandomBytes(16 * 4, 2);
  const std::string in = (dir / "in.bmp").string();
  bmptest::WriteAll(in, picture.Bytes());
  const std::string out = (dir / "out.bmp").string();
  EXPECT_EQ(RunWithInput({in, "-j2", "-o" + out}, "/dev/null", dir).exitCode, 0);
  EXPECT_EQ(bmptest::ReadAll(out), picture.Bytes());

  const Ran many = RunWithInput({in, "-j16", "--out-dir", (dir / "many").string()}, "/dev/null", dir);
  EXPECT_EQ(many.exitCode, 0);
  EXPECT_EQ(many.err, "--jobs 16: at most 8 files are worked on at once\n");

  const Ran typo = RunWithInput({(dir / "missing.bmp").string(), "--rotate", "abc", "-o", out}, "/dev/null", dir);
  EXPECT_EQ(typo.exitCode, 2);
  EXPECT_EQ(typo.err, "bmpfx-cli: 'abc' は整数ではありません\nTry 'bmpfx-cli --help'.\n");
}

// --info gives the row order for BMP only: the other formats store their rows
// one way.
TEST(CliInput, InfoGivesTheRowOrderForBmpOnly) {
  TempDir dir;
  bmptest::BmpLayout picture;
  picture.width = 5;
  picture.height = 4;
  picture.pixels = bmptest::RandomBytes(16 * 4, 3);
  const std::string bmp = (dir / "in.bmp").string(), png = (dir / "in.png").string();
  bmptest::WriteAll(bmp, picture.Bytes());
  ASSERT_EQ(RunWithInput({bmp, "-o", png}, "/dev/null", dir).exitCode, 0);
  const Ran line = RunWithInput({"--info", bmp, png}, "/dev/null", dir);
  EXPECT_EQ(line.out, bmp + ": BMP, 5 x 4, 24 bits per pixel, compression none, header 40 bytes, 0 colours in table, "
                            "bottom-up, 0 x 0 pixels per metre, skew not measured (no direction stands out)\n" +
                      png + ": PNG, 5 x 4, 24 bits per pixel, 0 colours in table, 0 x 0 pixels per metre, "
                            "skew not measured (no direction stands out)\n");
  const Ran json = RunWithInput({"--info", "--json", png}, "/dev/null", dir);
  EXPECT_EQ(json.out.find("rowOrder"), std::string::npos) << json.out;
}

}  // namespace

namespace {

// --max-pixels: a picture whose header declares more pixels is refused with
// the memory message before its pixels are read, in every format; one at the
// limit goes through; a limit that is no whole number is a usage error.
TEST(CliInput, MaxPixelsRefusesLargerPictures) {
  TempDir dir;
  bmptest::BmpLayout picture;
  picture.width = 20;
  picture.height = 20;
  picture.pixels = bmptest::RandomBytes(60 * 20, 5);
  const std::string bmp = (dir / "in.bmp").string(), png = (dir / "in.png").string();
  const std::string out = (dir / "out.png").string();
  bmptest::WriteAll(bmp, picture.Bytes());
  ASSERT_EQ(RunWithInput({bmp, "-o", png}, "/dev/null", dir).exitCode, 0);
  for (const std::string& input : {bmp, png}) {
    for (const std::string operation : {"--threshold", "--dither"}) {
      SCOPED_TRACE(input + " " + operation);
      std::vector<std::string> args = {input, "--max-pixels", "399", operation};
      if (operation == "--threshold") args.push_back("128");
      args.insert(args.end(), {"-o", out});
      const Ran refused = RunWithInput(args, "/dev/null", dir);
      EXPECT_EQ(refused.exitCode, 1);
      EXPECT_EQ(refused.err, "Win32 エラー。コード : 8.\n" + AddMessageDot(msg::OutOfMemoryText) + "\n");
      EXPECT_FALSE(fs::exists(out));
      args[2] = "400";
      EXPECT_EQ(RunWithInput(args, "/dev/null", dir).exitCode, 0);
      fs::remove(out);
    }
  }
  for (const char* bad : {"0", "-5", "1e6", "x", "99999999999999"}) {
    EXPECT_EQ(RunWithInput({bmp, "--max-pixels", bad, "-o", out}, "/dev/null", dir).exitCode, 2) << bad;
  }
}

}  // namespace
