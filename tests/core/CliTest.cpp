// bmpfx-cli as a user runs it: exit codes, messages, and the files it writes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "BmpTestUtil.h"
#include "CliRunner.h"
#include "imaging/Rotate.h"
#include "imaging/RotateReference.h"
#include "imaging/Threshold.h"
#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Progress.h"

namespace {

using clitest::Outcome;
using clitest::Quote;
using clitest::RunCli;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path Corpus() { return BMPFX_BMPSUITE_DIR; }

TEST(Cli, UsageErrorsExitTwo) {
  bmptest::TempDir dir;
  const auto err = dir / "err";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"in.bmp"},
      {"-o", "out.bmp"},
      {"in.bmp", "-o", "out.bmp", "--threshold", "256"},
      {"in.bmp", "-o", "out.bmp", "--threshold", "-1"},
      {"in.bmp", "-o", "out.bmp", "--threshold", "12a"},
      {"in.bmp", "-o", "out.bmp", "--rotate"},
      {"in.bmp", "-o", "out.bmp", "--bogus"},
      {"a.bmp", "b.bmp", "-o", "out.bmp"},
  };
  for (const auto& args : cases) {
    const Outcome o = RunCli(args, err);
    EXPECT_EQ(o.exitCode, 2) << testing::PrintToString(args);
    EXPECT_NE(o.err.find("bmpfx-cli --help"), std::string::npos) << o.err;
  }
  EXPECT_EQ(RunCli({"--help"}, err).exitCode, 0);
}

TEST(Cli, FailuresShowTheWindowsMessageAndWriteNothing) {
  bmptest::TempDir dir;
  const auto good = dir / "good.bmp";
  WriteBmpFile(TBitmap(3, 2, TBitmapFormat::Display()), good.string());
  const auto bad = dir / "bad.bmp";
  std::ofstream(bad, std::ios::binary) << "BMnot really";
  const auto out = dir / "out.bmp";
  std::ofstream(out, std::ios::binary) << "keep me";
  const auto missing = dir / "missing.bmp";

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{missing.string(), "-o", out.string()}, "ファイル " + missing.string() + " は開けません.\n"},
      {{bad.string(), "-o", out.string()}, "ストリームからの読み込みエラー.\n"},
      {{good.string(), "--rotate", "1.5", "-o", out.string()}, "'1.5' は整数ではありません.\n"},
      {{good.string(), "--threshold", "9", "--rotate", " 12 ", "-o", out.string()}, "' 12 ' は整数ではありません.\n"},
      {{good.string(), "-o", (dir / "no-such-folder" / "x.bmp").string()},
       "ファイル " + (dir / "no-such-folder" / "x.bmp").string() + " を作成できません.\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunCli(c.args, dir / "err");
    EXPECT_EQ(o.exitCode, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(Slurp(out), "keep me");
  }
}

// An empty picture (a 0-byte file) round-trips to a 0-byte file, but an
// operation on it fails on the progress range, as in the window.
TEST(Cli, EmptyPicture) {
  bmptest::TempDir dir;
  const auto empty = dir / "empty.bmp";
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_EQ(RunCli({empty.string(), "-o", (dir / "copy.bmp").string()}, dir / "err").exitCode, 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "copy.bmp"), 0u);
  for (const char* op : {"--threshold", "--rotate"}) {
    const Outcome o = RunCli({empty.string(), op, "10", "-o", (dir / "x.bmp").string()}, dir / "err");
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, "プロパティ TProgressBar の範囲を超えています.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.bmp"));
  }
}

// Every good corpus picture round-trips byte for byte in its pixels and
// format, and thresholds to a one-bit file at offset 62 whose pixels are
// exactly min(R, G, B) > t of what the picture shows.
TEST(Cli, CorpusRoundTripAndThreshold) {
  if (!std::filesystem::is_directory(Corpus() / "g")) GTEST_SKIP() << "the BMP corpus is not there: " << Corpus();
  bmptest::TempDir dir;
  const auto out = dir / "out.bmp";
  for (const auto& entry : std::filesystem::directory_iterator(Corpus() / "g")) {
    const std::string in = entry.path().string();
    SCOPED_TRACE(in);
    const TBitmap source = ReadBmpFile(in);
    const auto colors = bmptest::Colors(source);

    ASSERT_EQ(RunCli({in, "-o", out.string()}, dir / "err").exitCode, 0);
    const TBitmap copy = ReadBmpFile(out.string());
    EXPECT_EQ(copy.BitCount(), source.BitCount());
    EXPECT_EQ(copy.Format().palette, source.Format().palette);
    EXPECT_EQ(copy.Format().topDown, source.Format().topDown);
    EXPECT_EQ(bmptest::Colors(copy), colors);

    for (int t : {0, 1, 127, 180, 254, 255}) {
      ASSERT_EQ(RunCli({in, "--threshold", std::to_string(t), "-o", out.string()}, dir / "err").exitCode, 0);
      const std::string bytes = Slurp(out);
      ASSERT_GE(bytes.size(), 62u);
      EXPECT_EQ(bytes[28], 1) << "bits per pixel";
      EXPECT_EQ(bytes[10], 62) << "pixel data offset";
      EXPECT_EQ(bytes.substr(54, 8), std::string("\0\0\0\0\xFF\xFF\xFF\0", 8));
      const TBitmap mono = ReadBmpFile(out.string());
      ASSERT_EQ(mono.Width(), source.Width());
      ASSERT_EQ(mono.Height(), source.Height());
      const auto result = bmptest::Colors(mono);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < colors.size(); ++i) {
        const std::uint32_t c = colors[i];
        const bool white = (c & 0xFF) > static_cast<unsigned>(t) && ((c >> 8) & 0xFF) > static_cast<unsigned>(t) &&
                           ((c >> 16) & 0xFF) > static_cast<unsigned>(t);
        wrong += result[i] != (white ? 0xFFFFFFu : 0u);
      }
      EXPECT_EQ(wrong, 0u) << "t = " << t;
    }
  }
}

// Pictures of many bands of rows, the last one short, in both row orders and
// with a colour table: the threshold file is the one Effect and WriteBmpFile
// make in one process.
TEST(Cli, ThresholdOfManyBandsIsEffectsFile) {
  bmptest::TempDir dir;
  std::vector<std::pair<const char*, bmptest::BmpLayout>> cases;
  bmptest::BmpLayout rgb;
  rgb.width = 1001;
  rgb.height = 1203;
  rgb.pixels = bmptest::RandomBytes(3004 * 1203, 5);
  cases.emplace_back("24-bit bottom-up", rgb);
  rgb.height = -1203;
  cases.emplace_back("24-bit top-down", rgb);
  bmptest::BmpLayout indexed;
  indexed.width = 1999;
  indexed.height = 1001;
  indexed.bitCount = 8;
  indexed.clrUsed = 256;
  for (std::uint32_t i = 0; i < 256; ++i) indexed.table.push_back(i * 0x00010307u);
  indexed.pixels = bmptest::RandomBytes(2000 * 1001, 6);
  cases.emplace_back("8-bit", indexed);
  for (const auto& [name, layout] : cases) {
    SCOPED_TRACE(name);
    const auto in = dir / "in.bmp";
    bmptest::WriteAll(in, layout.Bytes());
    ASSERT_EQ(RunCli({in.string(), "--threshold", "127", "-o", (dir / "out.bmp").string()}, dir / "err").exitCode, 0);
    const TBitmap source = ReadBmpFile(in.string());
    TBitmap result = source;
    ProgressSink progress;
    imaging::Effect(source, result, 127, progress);
    EXPECT_EQ(bmptest::ReadAll(dir / "out.bmp"), EncodeBmp(result));
  }
}

// A 24-bit picture of noise: every pixel differs from its neighbours.
TBitmap Noise(int width, int height, unsigned seed) {
  TBitmap b(width, height, TBitmapFormat::Display());
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < 3 * width; ++x) row[x] = static_cast<std::uint8_t>(rng());
  }
  return b;
}

// A picture turned by the routine as defined, onto a result of the turned
// size.
TBitmap ReferenceTurn(const TBitmap& source, int angle) {
  const imaging::RotatedExtent extent = imaging::RotatedSize(source.Width(), source.Height(), angle);
  TBitmap turned(extent.width, extent.height, TBitmapFormat::Display());
  ProgressSink progress;
  imaging::rotation::DrawRotatedReference(turned, 0, 0, angle, source, clBlack, progress);
  return turned;
}

// A last turn is rendered in bands (64 to 128 rows each) on several threads
// and each band written straight into the file: the file must be the one the
// routine as defined gives, saved as any picture is. The picture is several
// bands tall, and its turned rows need padding.
TEST(Cli, StreamedTurnsWriteTheReferenceFile) {
  bmptest::TempDir dir;
  const TBitmap source = Noise(457, 301, 11);
  const auto in = dir / "in.bmp";
  WriteBmpFile(source, in.string());
  // The chain's middle step, as the CLI runs it: the turned picture is both
  // the source and the result it is thresholded into.
  const TBitmap turned = ReferenceTurn(source, 90);
  TBitmap thresholded = turned;
  ProgressSink progress;
  imaging::Effect(turned, thresholded, 128, progress);

  struct Case {
    std::vector<std::string> steps;
    TBitmap want;
  } cases[] = {
      {{"--rotate", "30"}, ReferenceTurn(source, 30)},
      {{"--rotate", "90"}, ReferenceTurn(source, 90)},
      {{"--rotate", "-120"}, ReferenceTurn(source, -120)},
      {{"--rotate", "90", "--threshold", "128", "--rotate", "30"}, ReferenceTurn(thresholded, 30)},
  };
  const auto out = dir / "out.bmp";
  const auto want = dir / "want.bmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.steps));
    ASSERT_GE(c.want.Height(), 3 * 128);
    ASSERT_NE(c.want.Width() * 3 % 4, 0);
    std::vector<std::string> args = {in.string()};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    args.insert(args.end(), {"-o", out.string()});
    ASSERT_EQ(RunCli(args, dir / "err").exitCode, 0);
    WriteBmpFile(c.want, want.string());
    EXPECT_TRUE(Slurp(out) == Slurp(want)) << "the file differs from the reference picture saved";
  }
}

// A file fed through a pipe arrives in pieces (a pipe holds 64 KiB): all of
// them are read, and the result is the one the file itself gives.
TEST(Cli, InputThroughAPipeIsReadWhole) {
  bmptest::TempDir dir;
  const auto in = dir / "in.bmp";
  WriteBmpFile(Noise(1201, 1003, 5), in.string());
  ASSERT_GT(std::filesystem::file_size(in), 3u << 20);
  for (const std::vector<std::string>& steps :
       {std::vector<std::string>{}, {"--threshold", "100"}, {"--rotate", "30"}}) {
    SCOPED_TRACE(testing::PrintToString(steps));
    std::vector<std::string> fromFile = {in.string()};
    std::vector<std::string> fromPipe = {"/dev/stdin"};
    for (const auto& s : steps) {
      fromFile.push_back(s);
      fromPipe.push_back(s);
    }
    fromFile.insert(fromFile.end(), {"-o", (dir / "file.bmp").string()});
    fromPipe.insert(fromPipe.end(), {"-o", (dir / "pipe.bmp").string()});
    ASSERT_EQ(RunCli(fromFile, dir / "err").exitCode, 0);
    const Outcome o = RunCli(fromPipe, dir / "err", in);
    ASSERT_EQ(o.exitCode, 0) << o.err;
    const std::string want = Slurp(dir / "file.bmp");
    EXPECT_TRUE(Slurp(dir / "pipe.bmp") == want) << "the piped input gave another file";
  }
}

}  // namespace
