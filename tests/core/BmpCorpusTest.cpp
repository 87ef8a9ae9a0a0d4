// The public BMP corpus: g/ holds valid files, q/ questionable ones and b/ bad
// ones. The folder comes from the build (BMPFX_BMPSUITE_DIR) and is never
// copied into the project.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bmptest::TempDir;

// Runs the BMP reader and writer over a folder of sample files and checks the results. Each test
// first skips itself if the folder is absent, then loads pictures with ReadBmpFile. Loaded
// pictures are compared with a decode from memory, a written and reread copy, sibling encodings of
// the same picture, or a reference PPM. Files that may fail are looked up in a table that gives
// the exact message expected, or an empty string for a load. Format fields, stored rows and shown
// colours are compared separately, so a failure tells which of them differs.
const fs::path kSuite = BMPFX_BMPSUITE_DIR;

// A macro rather than a function because GTEST_SKIP returns from the function it stands in: inside
// a helper it would leave the helper and the test would go on. Use it directly in a TEST body,
// before the folder is listed.
#define REQUIRE_SUITE()                                                                               \
  if (!fs::is_directory(kSuite / "g")) GTEST_SKIP() << "BMP corpus not found at " << kSuite.string() \
                                                    << " (set BMPFX_BMPSUITE_DIR)"

// The directory iterator gives entries in no fixed order, so the paths are sorted to keep runs and
// their failure output repeatable. The folder must exist, since the iterator throws otherwise.
std::vector<fs::path> FilesIn(const std::string& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kSuite / folder)) {
    if (e.path().extension() == ".bmp") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Uses EXPECT rather than ASSERT so that one run reports every differing field. Pixels are not
// compared here; callers do that with StoredBytes or Colors.
void ExpectSameFormat(const TBitmap& a, const TBitmap& b) {
  const TBitmapFormat& f = a.Format();
  const TBitmapFormat& g = b.Format();
  EXPECT_EQ(a.Width(), b.Width());
  EXPECT_EQ(a.Height(), b.Height());
  EXPECT_EQ(f.bitCount, g.bitCount);
  EXPECT_EQ(f.bitfields, g.bitfields);
  EXPECT_EQ(f.redMask, g.redMask);
  EXPECT_EQ(f.greenMask, g.greenMask);
  EXPECT_EQ(f.blueMask, g.blueMask);
  EXPECT_EQ(f.palette, g.palette);
  EXPECT_EQ(f.clrUsed, g.clrUsed);
  EXPECT_EQ(f.clrImportant, g.clrImportant);
  EXPECT_EQ(f.xPelsPerMeter, g.xPelsPerMeter);
  EXPECT_EQ(f.yPelsPerMeter, g.yPelsPerMeter);
  EXPECT_EQ(f.topDown, g.topDown);
  EXPECT_EQ(f.coreHeader, g.coreHeader);
}

// Loads a file from disk and from memory (both must agree), writes it, reads
// it back and compares everything.
void ExpectLoadsAndRoundTrips(const fs::path& file, const TempDir& dir) {
  SCOPED_TRACE(file.string());
  const TBitmap loaded = ReadBmpFile(file.string());
  const std::vector<std::uint8_t> raw = bmptest::ReadAll(file);
  const TBitmap fromMemory = DecodeBmp(raw.data(), raw.size());
  ExpectSameFormat(loaded, fromMemory);
  EXPECT_EQ(bmptest::StoredBytes(loaded), bmptest::StoredBytes(fromMemory));

  // The name is the same for each file, so a later round trip in the same directory overwrites the
  // earlier copy.
  const fs::path out = dir / "roundtrip.bmp";
  WriteBmpFile(loaded, out.string());
  const TBitmap again = ReadBmpFile(out.string());
  ExpectSameFormat(loaded, again);
  // StoredBytes compares the rows as they are held, Colors what they show. Two pictures can show
  // the same colours from different indices, so the first check is the stricter one for pixel
  // data.
  EXPECT_EQ(bmptest::StoredBytes(loaded), bmptest::StoredBytes(again));
  EXPECT_EQ(bmptest::Colors(loaded), bmptest::Colors(again));
}

TEST(BmpCorpus, ValidFilesLoadAndRoundTrip) {
  REQUIRE_SUITE();
  TempDir dir;
  const auto files = FilesIn("g");
  // Without a lower bound, an empty folder would pass because the loop below would check nothing.
  EXPECT_GE(files.size(), 20u);
  for (const auto& file : files) ExpectLoadsAndRoundTrips(file, dir);
}

TEST(BmpCorpus, VariantsOfOnePictureAgree) {
  REQUIRE_SUITE();
  // Names are file stems in g/. Members of a group differ in bit depth, row order or compression,
  // so they are compared by colour and not by stored bytes. The first name of a group sets the
  // expected picture.
  const std::vector<std::vector<std::string>> groups = {
      {"pal1", "pal1wb"},
      {"pal4", "pal4rle"},
      {"pal8", "pal8-0", "pal8os2", "pal8rle", "pal8topdown", "pal8v4", "pal8v5"},
      {"rgb16", "rgb16bfdef"},
      {"rgb16-565", "rgb16-565pal"},
      {"rgb24", "rgb24pal", "rgb32", "rgb32bf", "rgb32bfdef"},
  };
  for (const auto& group : groups) {
    const TBitmap first = ReadBmpFile((kSuite / "g" / (group[0] + ".bmp")).string());
    const auto expected = bmptest::Colors(first);
    for (const auto& name : group) {
      SCOPED_TRACE(name);
      const TBitmap b = ReadBmpFile((kSuite / "g" / (name + ".bmp")).string());
      EXPECT_EQ(b.Width(), first.Width());
      EXPECT_EQ(b.Height(), first.Height());
      EXPECT_TRUE(bmptest::Colors(b) == expected);
    }
  }
}

// A binary PPM (P6, 8 bits a channel) as 0x00RRGGBB pixels, top row first;
// nothing when the file is missing or of another form.
struct Ppm {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// Moves one position, at, through the whole file: signature, three header numbers, one blank, then
// the samples. The numbers must be read in the order width, height, maximum, because each call to
// number() continues where the last one stopped.
std::optional<Ppm> ReadPpm(const fs::path& file) {
  const std::vector<std::uint8_t> raw = bmptest::ReadAll(file);
  std::size_t at = 0;
  // The next number of the header, after blanks and comments.
  const auto number = [&]() -> long {
    while (at < raw.size() && (std::isspace(raw[at]) != 0 || raw[at] == '#')) {
      // Skipping a comment stops on its newline, which the next turn of the outer loop then takes
      // as a blank.
      if (raw[at] == '#') {
        while (at < raw.size() && raw[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    // Stays -1 when no digit follows, which the checks on the header then reject. The bound ends
    // the loop once v reaches 1000000, so v is at most 9999999 and cannot overflow.
    long v = -1;
    for (; at < raw.size() && std::isdigit(raw[at]) != 0 && v < 1000000; ++at) v = (v < 0 ? 0 : v * 10) + (raw[at] - '0');
    return v;
  };
  if (raw.size() < 2 || raw[0] != 'P' || raw[1] != '6') return std::nullopt;
  at = 2;
  Ppm ppm;
  ppm.width = static_cast<int>(number());
  ppm.height = static_cast<int>(number());
  const long maxValue = number();
  // The check on at leaves at least one byte for the step below, so raw.size() - at cannot wrap
  // around.
  if (ppm.width <= 0 || ppm.height <= 0 || maxValue != 255 || at >= raw.size()) return std::nullopt;
  // Skipping more than one would lose data, since a sample may itself have the value of a blank,
  // such as 0x20.
  ++at;  // the one blank before the samples
  const std::size_t count = static_cast<std::size_t>(ppm.width) * static_cast<std::size_t>(ppm.height);
  // Compared before the resize, so a header claiming a huge picture is refused without allocating
  // for it.
  if (raw.size() - at != 3 * count) return std::nullopt;
  ppm.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i, at += 3) {
    // Bytes 0x12, 0x34, 0x56 become 0x00123456.
    ppm.pixels[i] = std::uint32_t{raw[at]} << 16 | std::uint32_t{raw[at + 1]} << 8 | raw[at + 2];
  }
  return ppm;
}

// Every valid file shows exactly the colours of its correct picture, ref/
// NAME.ppm beside the folders: the pixels a correct reader gives.
TEST(BmpCorpus, ValidFilesShowTheirCorrectColours) {
  REQUIRE_SUITE();
  if (!fs::is_directory(kSuite / "ref")) GTEST_SKIP() << "no correct pictures at " << (kSuite / "ref").string();
  for (const auto& file : FilesIn("g")) {
    SCOPED_TRACE(file.filename().string());
    const std::optional<Ppm> ref = ReadPpm(kSuite / "ref" / (file.stem().string() + ".ppm"));
    ASSERT_TRUE(ref.has_value()) << "no readable correct picture";
    const TBitmap loaded = ReadBmpFile(file.string());
    // The sizes must agree before the loop, which uses positions in colors to index ref->pixels.
    ASSERT_EQ(loaded.Width(), ref->width);
    ASSERT_EQ(loaded.Height(), ref->height);
    const std::vector<std::uint32_t> colors = bmptest::Colors(loaded);
    std::size_t wrong = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < colors.size(); ++i) {
      // wrong++ runs only for a differing pixel, so first keeps the earliest one: differences at 5
      // and 9 give first = 5 and wrong = 2.
      if (colors[i] != ref->pixels[i] && wrong++ == 0) first = i;
    }
    // In a picture 127 wide, index 130 is reported as (3, 1). std::hex comes after the coordinates
    // so that they print in decimal.
    EXPECT_EQ(wrong, 0u) << "first at (" << first % ref->width << ", " << first / ref->width << "): loaded " << std::hex
                         << colors[first] << ", correct " << ref->pixels[first];
  }
}

// What each questionable or bad file does: "" loads, otherwise the message.
const std::string kLoads;
const std::string kInvalid(msg::InvalidBitmap);
const std::string kMemory = "Win32 エラー。コード : 8.\nこのコマンドを実行するのに十分な記憶域がありません。";

// Keys are the folder, a slash and the file name without its extension. The test below builds them
// the same way, so a misspelt key would silently leave its file to the looser check for unlisted
// files.
const std::map<std::string, std::string>& Outcomes() {
  static const std::map<std::string, std::string> outcomes = {
      {"b/badbitcount", kInvalid},
      {"b/badbitssize", kLoads},  // the image size field is not relied on
      {"b/baddens1", kLoads},
      {"b/baddens2", kLoads},
      {"b/badfilesize", kLoads},
      {"b/badheadersize", kLoads},  // a 66-byte header
      {"b/badpalettesize", kInvalid},
      {"b/badplanes", kInvalid},
      {"b/badrle", kLoads},
      {"b/badrle4", kLoads},
      {"b/badrle4bis", kLoads},
      {"b/badrle4ter", kLoads},
      {"b/badrlebis", kLoads},
      {"b/badrleter", kLoads},
      {"b/badwidth", kInvalid},
      {"b/pal8badindex", kLoads},  // indices past the table show black
      {"b/reallybig", kMemory},
      {"b/rgb16-880", kLoads},
      {"b/rletopdown", kInvalid},
      {"b/shortfile", kLoads},
      {"q/pal1huffmsb", kInvalid},
      {"q/pal1p1", kLoads},
      {"q/pal2", kInvalid},
      {"q/pal2color", kInvalid},
      {"q/pal4rlecut", kLoads},
      {"q/pal4rletrns", kLoads},
      {"q/pal8offs", kLoads},
      {"q/pal8os2-hs", kLoads},
      {"q/pal8os2-sz", kLoads},
      {"q/pal8os2sp", kLoads},
      {"q/pal8os2v2", kLoads},
      {"q/pal8os2v2-16", kInvalid},
      {"q/pal8os2v2-40sz", kLoads},
      {"q/pal8os2v2-sz", kLoads},
      {"q/pal8oversizepal", kInvalid},
      {"q/pal8rlecut", kLoads},
      {"q/pal8rletrns", kLoads},
      {"q/rgb16-231", kLoads},
      {"q/rgb16-3103", kLoads},
      {"q/rgb16faketrns", kLoads},
      {"q/rgb24jpeg", kInvalid},
      {"q/rgb24largepal", kInvalid},
      {"q/rgb24lprof", kLoads},
      {"q/rgb24png", kInvalid},
      {"q/rgb24rle24", kInvalid},
      {"q/rgb32-111110", kLoads},
      {"q/rgb32-7187", kLoads},
      {"q/rgb32-xbgr", kLoads},
      {"q/rgb32fakealpha", kLoads},
      {"q/rgb32h52", kLoads},
      {"q/rgba16-1924", kLoads},
      {"q/rgba16-4444", kLoads},
      {"q/rgba16-5551", kLoads},
      {"q/rgba32-1", kLoads},
      {"q/rgba32-1010102", kLoads},
      {"q/rgba32-2", kLoads},
      {"q/rgba32-61754", kLoads},
      {"q/rgba32-81284", kLoads},
      {"q/rgba32abf", kLoads},
      {"q/rgba32h56", kLoads},
      {"q/rgba64", kInvalid},
  };
  return outcomes;
}

TEST(BmpCorpus, QuestionableAndBadFilesLoadOrFailCleanly) {
  REQUIRE_SUITE();
  TempDir dir;
  const std::vector<std::string> messages = {std::string(msg::ReadError), kInvalid, kMemory};
  for (const std::string folder : {"q", "b"}) {
    for (const auto& file : FilesIn(folder)) {
      const std::string key = folder + "/" + file.stem().string();
      SCOPED_TRACE(key);
      std::string failure;
      try {
        // The picture is dropped; this call only finds out whether loading throws. failure stays
        // empty on success, which is what kLoads stands for.
        ReadBmpFile(file.string());
      } catch (const Exception& e) {
        failure = e.what();
      }
      const auto it = Outcomes().find(key);
      if (it != Outcomes().end()) {
        EXPECT_EQ(failure, it->second);
      } else if (!failure.empty()) {
        // A file without an entry may load or fail, but a failure must carry one of the three
        // known messages.
        EXPECT_NE(std::find(messages.begin(), messages.end(), failure), messages.end()) << failure;
      }
      // Placed outside the try block so that an exception from the second load or the round trip
      // fails the test instead of being taken for the file's outcome.
      if (failure.empty()) ExpectLoadsAndRoundTrips(file, dir);
    }
  }
}

TEST(BmpCorpus, ShortFileLoadsWithZeros) {
  REQUIRE_SUITE();
  const fs::path file = kSuite / "b" / "shortfile.bmp";
  const TBitmap b = ReadBmpFile(file.string());
  ASSERT_EQ(b.Width(), 127);
  ASSERT_EQ(b.Height(), 64);
  const std::vector<std::uint8_t> raw = bmptest::ReadAll(file);
  // The pixel bytes of this file start at position 62, so the rest of the file is what the reader
  // had to fill rows with.
  const std::size_t present = raw.size() - 62;
  // Keeps the comparison below inside the picture's buffer and makes sure there is a missing tail,
  // as all_of is true for an empty range.
  ASSERT_LT(present, b.ImageSize());
  EXPECT_TRUE(std::equal(raw.begin() + 62, raw.end(), b.Bits()));
  EXPECT_TRUE(std::all_of(b.Bits() + present, b.Bits() + b.ImageSize(), [](std::uint8_t v) { return v == 0; }));
}

}  // namespace
