// bmpfx-cli with documents: --pages, TIFF inputs of several pages, PDF and
// TIFF documents out of one input or several, and their failures. The PDFs
// are read by outside programs (qpdf, poppler's pdftoppm).

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "platform/formats/PixelRules.h"
#include "platform/graphics/TBitmap.h"
#include "tests/core/CliRunner.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using clitest::Quote;
using clitest::RunCli;

// One inch is 0.0254 m: 300 / 0.0254 = 11811.02 and 200 / 0.0254 = 7874.02, rounded to whole
// numbers.
constexpr std::int32_t k300Dpi = 11811, k200Dpi = 7874;  // pixels per metre

// Colours row by row from the top, whatever the bit depth, so that a one-bit page can be compared
// with a colour rendering. Neither size nor depth is part of the result; tests that care check
// them separately.
std::vector<std::uint32_t> Pixels(const TBitmap& b) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.push_back(b.GetPixel(x, y));
  }
  return out;
}

bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// A folder for one test, named by process and test so that tests running side by side do not share
// it. It must be created while a test is running, since it asks for the current test's name. The
// destructor removes the folder also when an ASSERT leaves the test early. Pass it by reference: a
// copy would delete the folder at its own end.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("bmpfx-clidoc-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  [[nodiscard]] std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A pattern fixed by position and seed, so the same arguments give the same page. One-bit pages
// have blocks of 3 by 5 pixels, black where the block numbers plus the seed divide by 7: with seed
// 0, x 0 to 2 and then x 21 to 23 in the top rows. Grey pages repeat the low byte of v in all
// three channels: x = 1, y = 0, seed 0 gives v = 0x0A1B2C and the colour 0x2C2C2C.
TBitmap Page(int width, int height, TBitmapFormat format, std::int32_t ppm, int seed) {
  format.xPelsPerMeter = format.yPelsPerMeter = ppm;
  TBitmap b(width, height, format);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = (x * 0x0A1B2Cu + y * 0x3D4E5Fu + seed * 0x111111u) & 0xFFFFFF;
      b.SetPixel(x, y, format.bitCount == 1 ? ((x / 3 + y / 5 + seed) % 7 == 0 ? clBlack : clWhite)
                       : format.bitCount == 8 ? static_cast<TColor>((v & 0xFF) * 0x010101u)
                                               : static_cast<TColor>(v));
    }
  }
  return b;
}

// A scan's three kinds of page: black and white at 300 dpi, grey at 200 dpi,
// colour without a resolution; odd widths.
std::vector<TBitmap> MixedPages() {
  // With 301 pixels, a one-bit row ends inside a byte, after 37 full bytes and 5 bits, so mistakes
  // at row ends show up.
  return {Page(301, 47, TBitmapFormat::Monochrome(), k300Dpi, 0), Page(61, 33, formats::GreyFormat(), k200Dpi, 1),
          Page(37, 29, TBitmapFormat::Display(), 0, 2)};
}

void WriteTiff(const std::vector<TBitmap>& pages, const std::string& file) {
  const std::unique_ptr<DocumentWriter> doc = CreateDocument(file, ImageFormat::Tiff);
  for (const TBitmap& page : pages) doc->AddPage(page);
  doc->Finish();
}

// Nine grey pages told apart by their widths: page n is 10 + n pixels wide.
std::string NinePages(const TempDir& dir) {
  // The --info tests expect these widths and the height of 5 literally in their output, so a
  // change here must be made there too.
  std::vector<TBitmap> pages;
  for (int n = 1; n <= 9; ++n) pages.push_back(Page(10 + n, 5, formats::GreyFormat(), 0, n));
  const std::string file = dir / "nine.tif";
  WriteTiff(pages, file);
  return file;
}

// For files made from NinePages the widths tell which pages arrived and in what order: 13, 11
// means page 3, then page 1.
std::vector<int> PageWidths(const std::string& file) {
  ImagePages pages(file);
  std::vector<int> widths;
  for (std::size_t i = 0; i < pages.Count(); ++i) widths.push_back(pages.PageSize(i).width);
  return widths;
}

// The shell's "command -v" exits with 0 when it finds the tool; the path it prints is thrown away
// to keep it out of the test's output.
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

// The picture in a binary PPM (P6) file as TColor values.
std::vector<std::uint32_t> PpmPixels(const std::string& file, int& width, int& height) {
  const bytes data = ReadFile(file);
  int maxval = 0, consumed = 0;
  const std::string text(data.begin(), data.end());
  // %n stores the number of characters read and is not counted in the result, hence 3 for four
  // conversions. After "P6", "61 33" and "255" on lines of their own, consumed is 12; one
  // whitespace byte follows, so the pixels start at 13. A header that does not match returns an
  // empty vector.
  if (std::sscanf(text.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &consumed) != 3) return {};
  const std::uint8_t* p = data.data() + consumed + 1;
  std::vector<std::uint32_t> out;
  // TColor holds red in its lowest byte: the bytes 0x10, 0x20, 0x30 become 0x302010. One byte per
  // sample is assumed; maxval is read only to get past it.
  for (int i = 0; i < width * height; ++i, p += 3) out.push_back(p[0] | p[1] << 8 | p[2] << 16);
  return out;
}

// Renders page n (from 1) of the PDF at dpi and compares it with the picture.
void ExpectRendersAs(const std::string& pdf, int n, int dpi, const std::string& png, const TempDir& dir) {
  // The dpi must be the page's own, so that one rendered pixel falls on one picture pixel: 301
  // pixels at 300 dpi make a page 72.24 points wide, which renders to 301 again. A failed ASSERT
  // leaves only this function, and the calling test goes on with its next page.
  SCOPED_TRACE("page " + std::to_string(n));
  const TBitmap expected = LoadImage(png);
  const std::string out = dir / "render";
  // With -singlefile the output name gets no page number, so each call overwrites the same
  // render.ppm.
  ASSERT_EQ(std::system(("pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(n) + " -l " +
                         std::to_string(n) + " -singlefile " + Quote(pdf) + ' ' + Quote(out))
                            .c_str()),
            0);
  int w = 0, h = 0;
  const std::vector<std::uint32_t> rendered = PpmPixels(out + ".ppm", w, h);
  ASSERT_EQ(w, expected.Width());
  ASSERT_EQ(h, expected.Height());
  EXPECT_EQ(rendered, Pixels(expected));
}

TEST(CliDocument, MixedPagesIntoPdfRenderAsThePngOutputs) {
  if (!Have("qpdf") || !Have("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm not installed (tools/deps.sh)";
  const TempDir dir;
  const std::string tiff = dir / "scan.tif", pdf = dir / "scan.pdf";
  WriteTiff(MixedPages(), tiff);
  ASSERT_EQ(RunCli({tiff, "-o", pdf}, dir / "err").exitCode, 0);
  // The PNGs from the same TIFF serve as the reference for the PDF, so both ways out of the
  // program must agree on every pixel.
  ASSERT_EQ(RunCli({tiff, "--out-dir", dir / "png", "--format", "png"}, dir / "err").exitCode, 0);
  EXPECT_EQ(std::system(("qpdf --check " + Quote(pdf) + " >/dev/null").c_str()), 0);
  // A PDF point is 1/72 inch, so at 72 dpi the 37 pixels of the last page become 37 points.
  const int dpi[] = {300, 200, 72};  // the pages' own; 72 where a picture has none
  for (int n = 1; n <= 3; ++n) ExpectRendersAs(pdf, n, dpi[n - 1], dir / ("png/scan-000" + std::to_string(n) + ".png"), dir);
  EXPECT_EQ(LoadImage(dir / "png/scan-0001.png").Format().xPelsPerMeter, k300Dpi);

  // Standard output gets the same document, streamed.
  ASSERT_EQ(std::system((Quote(BMPFX_CLI_PATH) + ' ' + Quote(tiff) + " --format pdf -o - >" + Quote(dir / "piped.pdf"))
                            .c_str()),
            0);
  EXPECT_EQ(ReadFile(dir / "piped.pdf"), ReadFile(pdf));
}

TEST(CliDocument, SeveralInputsThroughTheOperationsIntoOneDocument) {
  if (!Have("qpdf") || !Have("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm not installed (tools/deps.sh)";
  const TempDir dir;
  std::vector<std::string> inputs;
  for (int n = 1; n <= 3; ++n) {
    inputs.push_back(dir / ("page" + std::to_string(n) + ".png"));
    SaveImage(Page(40 + n, 30, TBitmapFormat::Display(), k300Dpi, n), inputs.back(), ImageFormat::Png);
  }
  std::vector<std::string> args = inputs;
  // Threshold appears twice with a rotation between, so a step must be able to take the result of
  // an earlier step of its own kind. The three runs share these arguments and differ only in the
  // output, which makes the PNGs a reference for both documents.
  args.insert(args.end(), {"--threshold", "auto", "--rotate", "90", "--threshold", "100", "-q"});
  std::vector<std::string> toPdf = args, toTiff = args, toPngs = args;
  toPdf.insert(toPdf.end(), {"-o", dir / "book.pdf"});
  toTiff.insert(toTiff.end(), {"-o", dir / "book.tif"});
  toPngs.insert(toPngs.end(), {"--out-dir", dir / "png"});
  ASSERT_EQ(RunCli(toPdf, dir / "err").exitCode, 0);
  ASSERT_EQ(RunCli(toTiff, dir / "err").exitCode, 0);
  ASSERT_EQ(RunCli(toPngs, dir / "err").exitCode, 0);
  EXPECT_EQ(std::system(("qpdf --check " + Quote(dir / "book.pdf") + " >/dev/null").c_str()), 0);
  ImagePages tiff(dir / "book.tif");
  ASSERT_EQ(tiff.Count(), 3u);
  // ExpectRendersAs counts pages from 1, as the file names do, while ImagePages::Page counts from
  // 0.
  for (int n = 1; n <= 3; ++n) {
    const std::string png = dir / ("png/page" + std::to_string(n) + ".png");
    // The scans' 300 dpi, kept through operations that make new pictures.
    ExpectRendersAs(dir / "book.pdf", n, 300, png, dir);
    EXPECT_EQ(tiff.Page(n - 1).Format().yPelsPerMeter, k300Dpi);
    EXPECT_EQ(Pixels(tiff.Page(n - 1)), Pixels(LoadImage(png)));
    EXPECT_EQ(tiff.Page(n - 1).Format().bitCount, 1);
  }
  // A quarter turn swaps the axes' resolutions.
  TBitmapFormat wide = TBitmapFormat::Display();
  // 300 dpi across and 200 down must come out as 200 across and 300 down. The input is named twice
  // to make a document of two pages, and the second one is checked.
  wide.xPelsPerMeter = k300Dpi;
  wide.yPelsPerMeter = k200Dpi;
  SaveImage(TBitmap(9, 5, wide), dir / "wide.png", ImageFormat::Png);
  ASSERT_EQ(RunCli({dir / "wide.png", dir / "wide.png", "--rotate", "-90", "-o", dir / "turned.tif"}, dir / "err").exitCode, 0);
  const TBitmap turned = ImagePages(dir / "turned.tif").Page(1);
  EXPECT_EQ(turned.Format().xPelsPerMeter, k200Dpi);
  EXPECT_EQ(turned.Format().yPelsPerMeter, k300Dpi);
  // -o takes several inputs only into a document.
  EXPECT_EQ(RunCli({inputs[0], inputs[1], "-o", dir / "x.png"}, dir / "err").exitCode, 2);
}

// Finds part only as one unbroken run of bytes. In non-empty data an empty part counts as found,
// so a check with EXPECT_TRUE means something only for a part that has content.
bool Contains(const bytes& data, const bytes& part) {
  return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

TEST(CliDocument, JpegFilesGoIntoThePdfAsTheyAre) {
  if (!Have("qpdf") || !Have("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm not installed (tools/deps.sh)";
  const TempDir dir;
  const struct {
    int width, height, components;
    bool progressive;
    int dpi;  // written in the file; 0: none, the page at 72
    const char* space;
  } cases[] = {{61, 35, 1, false, 300, "/DeviceGray"}, {45, 37, 3, true, 0, "/DeviceRGB"}};
  std::vector<std::string> inputs;
  std::vector<bytes> files;
  for (const auto& c : cases) {
    bytes samples;
    // As 251 is prime, the samples go through 251 different values before repeating, which does
    // not line up with the rows. For example, i = 7 gives 259 % 251 = 8.
    for (int i = 0; i < c.width * c.height * c.components; ++i) samples.push_back(static_cast<std::uint8_t>(i * 37 % 251));
    files.push_back(fmttest::WriteJpeg(c.width, c.height, c.components, samples, c.progressive, 90, c.dpi));
    inputs.push_back(dir / ("page" + std::to_string(inputs.size() + 1) + ".jpg"));
    std::ofstream(inputs.back(), std::ios::binary).write(reinterpret_cast<const char*>(files.back().data()),
                                                         static_cast<std::streamsize>(files.back().size()));
  }
  std::vector<std::string> args = inputs;
  args.insert(args.end(), {"-o", dir / "book.pdf"});
  ASSERT_EQ(RunCli(args, dir / "err").exitCode, 0);
  EXPECT_EQ(std::system(("qpdf --check " + Quote(dir / "book.pdf") + " >/dev/null").c_str()), 0);
  const bytes pdf = ReadFile(dir / "book.pdf");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(inputs[i]);
    // The complete JPEG file must be in the PDF in one piece; coding it again or dropping any of
    // its segments would fail here.
    EXPECT_TRUE(Contains(pdf, files[i]));
    // This text depends on the exact order and spacing in which the PDF writer puts the image's
    // keys, so a harmless rearrangement there needs a change here.
    const std::string head = "/ColorSpace " + std::string(cases[i].space) + " /BitsPerComponent 8 /Filter /DCTDecode";
    EXPECT_TRUE(Contains(pdf, bytes(head.begin(), head.end())));
    // A reader shows the pixels a decode gives, on a page of the file's size.
    const std::string png = dir / ("decoded" + std::to_string(i) + ".png");
    // The comparison is exact, so the decoder behind LoadImage and the one in pdftoppm must give
    // the same pixels for both files, the progressive one included.
    SaveImage(LoadImage(inputs[i]), png, ImageFormat::Png);
    ExpectRendersAs(dir / "book.pdf", static_cast<int>(i) + 1, cases[i].dpi == 0 ? 72 : cases[i].dpi, png, dir);
  }
  // An operation, even one that turns by the file's orientation, makes new
  // pixels: coded as any picture.
  for (const char* op : {"--auto-orient", "--threshold"}) {
    SCOPED_TRACE(op);
    std::vector<std::string> changed = {inputs[0], op};
    // The value has to follow --threshold directly, before the output is added; --auto-orient
    // takes none.
    if (std::string(op) == "--threshold") changed.push_back("128");
    changed.insert(changed.end(), {"-o", dir / "changed.pdf"});
    ASSERT_EQ(RunCli(changed, dir / "err").exitCode, 0);
    EXPECT_FALSE(Contains(ReadFile(dir / "changed.pdf"), files[0]));
  }
}

// A threshold of a JPEG page reads it as its darkest channel only: the same
// pages as a threshold of the decoded picture.
TEST(CliDocument, ThresholdOfJpegPagesIsThatOfTheDecodedPicture) {
  const TempDir dir;
  bytes samples;  // channels that differ, so that only their minimum gives the result
  for (int i = 0; i < 53 * 41; ++i) {
    samples.insert(samples.end(), {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13 + 90),
                                   static_cast<std::uint8_t>(255 - i * 3)});
  }
  const std::string jpg = dir / "in.jpg", bmp = dir / "in.bmp";
  const bytes file = fmttest::WriteJpeg(53, 41, 3, samples, false, 90, 300);
  std::ofstream(jpg, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // JPEG coding changes the samples, so the reference is made from the decoded file and not from
  // the samples themselves. Both runs then start from the same pixels.
  SaveImage(LoadImage(jpg), bmp, ImageFormat::Bmp);
  for (const char* threshold : {"100", "auto"}) {
    SCOPED_TRACE(threshold);
    ASSERT_EQ(RunCli({jpg, jpg, "--threshold", threshold, "-q", "-o", dir / "jpg.tif"}, dir / "err").exitCode, 0);
    ASSERT_EQ(RunCli({bmp, bmp, "--threshold", threshold, "-q", "-o", dir / "bmp.tif"}, dir / "err").exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "jpg.tif"), ReadFile(dir / "bmp.tif"));
  }
}

// Pages are made several at once; the document still takes them in the order
// given, and what their steps found is told in that order. The first page is
// by far the slowest, so that the later ones are ready before it.
TEST(CliDocument, PagesKeepTheirOrderWhileMadeSeveralAtOnce) {
  const TempDir dir;
  std::vector<std::string> args;
  for (int n = 1; n <= 6; ++n) {
    // The / binds before the +, and TempDir's operator gives a string, so the number and extension
    // are appended to the full path.
    args.push_back(dir / "p" + std::to_string(n) + ".png");
    // The first page has 2,250,000 pixels, the others at most 16 * 7 = 112.
    const int size = n == 1 ? 1500 : 10 + n;
    SaveImage(Page(size, n == 1 ? size : 7, TBitmapFormat::Display(), k300Dpi, n), args.back(), ImageFormat::Png);
  }
  args.insert(args.end(), {"--threshold", "auto", "-o", dir / "book.tif"});
  const clitest::Outcome r = RunCli(args, dir / "err");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(PageWidths(dir / "book.tif"), (std::vector<int>{1500, 12, 13, 14, 15, 16}));
  std::size_t at = 0;
  for (int n = 1; n <= 6; ++n) {
    // Each search starts where the previous message was found, so a message that came earlier than
    // its turn is missed. Once one is missing, at stays npos and the later pages fail as well.
    at = r.err.find(args[static_cast<std::size_t>(n - 1)] + ": page 1: threshold ", at);
    EXPECT_NE(at, std::string::npos) << "page " << n << " told out of order:\n" << r.err;
  }
}

// Covers lists that are accepted, lists that go past the end and lists that are malformed. The
// order of the list is the order of the output, so "3,1" must give the widths 13, 11, and an open
// range such as "7-" runs to the last page.
TEST(CliDocument, PageSelection) {
  const TempDir dir;
  const std::string nine = NinePages(dir);
  const struct {
    const char* list;
    std::vector<int> pages;  // the output's pages, by their numbers in the input
  } cases[] = {
      {"1", {1}}, {"2-5", {2, 3, 4, 5}}, {"1,3,7-", {1, 3, 7, 8, 9}}, {"9", {9}},
      {"3,1", {3, 1}}, {"4-4", {4}}, {"1-", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string out = dir / "out.tif";
    ASSERT_EQ(RunCli({nine, "--pages", c.list, "-o", out}, dir / "err").exitCode, 0);
    std::vector<int> widths;
    for (const int page : c.pages) widths.push_back(10 + page);
    EXPECT_EQ(PageWidths(out), widths);
  }
  // A single-page output gets the first page selected.
  ASSERT_EQ(RunCli({nine, "--pages", "4-6", "-o", dir / "one.png"}, dir / "err").exitCode, 0);
  EXPECT_EQ(LoadImage(dir / "one.png").Width(), 14);
  ASSERT_EQ(RunCli({nine, "-o", dir / "first.bmp"}, dir / "err").exitCode, 0);
  EXPECT_EQ(LoadImage(dir / "first.bmp").Width(), 11);

  // Beyond the last page: a usage error naming the count, nothing written.
  for (const char* list : {"10", "8-10", "10-", "1,12"}) {
    SCOPED_TRACE(list);
    const clitest::Outcome r = RunCli({nine, "--pages", list, "-o", dir / "beyond.pdf"}, dir / "err");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("9 pages"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "beyond.pdf"));
  }
  // one.png holds a single page, so page 2 lies beyond it: the limit applies to pictures as well
  // as to TIFF documents.
  EXPECT_EQ(RunCli({dir / "one.png", "--pages", "2", "-o", dir / "x.png"}, dir / "err").exitCode, 2);
  for (const char* list : {"0", "3-1", "a", "1,,2", "", "-3", "1-2-3", "2 "}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(RunCli({nine, "--pages", list, "-o", dir / "x.tif"}, dir / "err").exitCode, 2);
  }
}

TEST(CliDocument, PagesFanOutInAFolder) {
  const TempDir dir;
  const std::string nine = NinePages(dir);
  ASSERT_EQ(RunCli({nine, "--out-dir", dir / "all", "--format", "png"}, dir / "err").exitCode, 0);
  for (int n = 1; n <= 9; ++n) {
    EXPECT_EQ(LoadImage(dir / ("all/nine-000" + std::to_string(n) + ".png")).Width(), 10 + n);
  }
  // The exact count shows that nothing but the nine pages was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "all"), fs::directory_iterator()), 9);
  // The number in a file name is the page's number in the input, not its place in the selection:
  // "2,3" gives 0002 and 0003.
  ASSERT_EQ(RunCli({nine, "--pages", "2,3", "--out-dir", dir / "some", "--format", "bmp"}, dir / "err").exitCode, 0);
  EXPECT_TRUE(fs::exists(dir / "some/nine-0002.bmp"));
  EXPECT_TRUE(fs::exists(dir / "some/nine-0003.bmp"));
  // A document format keeps the pages together.
  ASSERT_EQ(RunCli({nine, "--out-dir", dir / "docs"}, dir / "err").exitCode, 0);
  EXPECT_EQ(PageWidths(dir / "docs/nine.tif").size(), 9u);

  const clitest::Outcome info = RunCli({"--info", "--json", nine}, dir / "err");
  ASSERT_EQ(info.exitCode, 0);
  // The JSON goes to standard output, so the program is run once more through the shell, with that
  // output sent to a file.
  const std::string json = [&] {
    std::system((Quote(BMPFX_CLI_PATH) + " --info --json " + Quote(nine) + " >" + Quote(dir / "info")).c_str());
    const bytes b = ReadFile(dir / "info");
    return std::string(b.begin(), b.end());
  }();
  EXPECT_NE(json.find("\"pages\":9,\"pageSizes\":[{\"width\":11,\"height\":5},{\"width\":12,\"height\":5},"),
            std::string::npos)
      << json;
}

TEST(CliDocument, SkipExistingKnowsTheFilesOfEachPage) {
  const TempDir dir;
  const std::string nine = NinePages(dir), png = dir / "one.png";
  SaveImage(Page(8, 4, TBitmapFormat::Display(), 0, 1), png, ImageFormat::Png);
  const std::vector<std::string> args = {nine, png, "--format", "png", "--out-dir", dir / "out", "--skip-existing"};
  ASSERT_EQ(RunCli(args, dir / "err").exitCode, 0);
  // The summary counts inputs, not files: ten files exist, but the two inputs give "2 skipped".
  EXPECT_NE(RunCli(args, dir / "err").err.find("0 done, 0 failed, 2 skipped"), std::string::npos);
  // One page missing: the input is worked on again, the page made anew.
  fs::remove(dir / "out/nine-0005.png");
  EXPECT_NE(RunCli(args, dir / "err").err.find("1 done, 0 failed, 1 skipped"), std::string::npos);
  EXPECT_EQ(LoadImage(dir / "out/nine-0005.png").Width(), 15);
  // With --pages, only the pages selected need be there.
  fs::remove(dir / "out/nine-0009.png");
  std::vector<std::string> some = args;
  some.insert(some.end(), {"--pages", "2-4"});
  // The missing page 9 is outside the selection and does not cause new work; the check below makes
  // sure that it was not written again.
  EXPECT_NE(RunCli(some, dir / "err").err.find("0 done, 0 failed, 2 skipped"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out/nine-0009.png"));
}

TEST(CliDocument, InfoTellsTheSelectedPages) {
  const TempDir dir;
  const std::string nine = NinePages(dir);
  const auto output = [&](std::vector<std::string> args) {
    std::string command = Quote(BMPFX_CLI_PATH);
    for (const std::string& a : args) command += ' ' + Quote(a);
    // This is an EXPECT because the fatal ASSERT macros can be used only in functions that return
    // void, and this lambda returns a string.
    EXPECT_EQ(std::system((command + " >" + Quote(dir / "info")).c_str()), 0);
    const bytes b = ReadFile(dir / "info");
    return std::string(b.begin(), b.end());
  };
  const std::string json = output({"--info", "--json", "--pages", "3,1", nine});
  EXPECT_NE(json.find("\"width\":13,"), std::string::npos) << json;
  // "pages" remains the total of the file, while "pageSizes" follows the selection and its order:
  // page 3 with width 13, then page 1 with width 11.
  EXPECT_NE(json.find("\"pages\":9,\"selectedPages\":[3,1],\"pageSizes\":[{\"width\":13,\"height\":5},"
                      "{\"width\":11,\"height\":5}],"),
            std::string::npos)
      << json;
  EXPECT_NE(output({"--info", "--pages", "6-7", nine}).find(" 16 x 5,"), std::string::npos);
  // With several pages selected, the text describes the first of them and says which one it is;
  // with a single page, as below, the shorter wording is used.
  EXPECT_NE(output({"--info", "--pages", "6-7", nine}).find(", pages 6, 7 of 9 (this page 6),"), std::string::npos);
  EXPECT_NE(output({"--info", "--pages", "2", nine}).find(", page 2 of 9,"), std::string::npos);
  const clitest::Outcome beyond = RunCli({"--info", "--pages", "10", nine}, dir / "err");
  EXPECT_EQ(beyond.exitCode, 2);
  EXPECT_NE(beyond.err.find(nine + ": --pages goes beyond the last page: the file has 9 pages"), std::string::npos)
      << beyond.err;
}

// The strip of page `page` (from 0) of a TIFF overwritten with bytes no
// decoder takes.
void DamagePage(const std::string& file, int page) {
  TIFF* t = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(t, nullptr);
  TIFFSetDirectory(t, static_cast<tdir_t>(page));
  std::uint64_t *offsets = nullptr, *counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  // The arrays belong to the open TIFF handle, so the values are copied before TIFFClose. Only the
  // first strip of the page is damaged.
  const std::uint64_t at = offsets[0], size = counts[0];
  TIFFClose(t);
  // Opening for both in and out keeps the existing content; out alone would empty the file. The
  // same number of bytes is written back, so the other pages and the directories stay where they
  // were.
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  for (std::uint64_t i = 0; i < size; ++i) f.put(static_cast<char>(0xFF));
}

TEST(CliDocument, ADamagedPageFailsTheWholeDocument) {
  const TempDir dir;
  const std::string tiff = dir / "scan.tif";
  WriteTiff(MixedPages(), tiff);
  // DamagePage counts from 0, so this is the page that the messages call page 2.
  DamagePage(tiff, 1);
  for (const char* name : {"out.pdf", "out.tif"}) {
    SCOPED_TRACE(name);
    const std::string out = dir / name;
    { std::ofstream(out) << "old"; }
    const clitest::Outcome r = RunCli({tiff, "--threshold", "128", "-o", out}, dir / "err");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("page 2: "), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(out), (bytes{'o', 'l', 'd'}));
  }
  // Among several inputs, the failing one is named.
  SaveImage(MixedPages()[2], dir / "good.png", ImageFormat::Png);
  const clitest::Outcome r = RunCli({dir / "good.png", tiff, "-o", dir / "new.pdf"}, dir / "err");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(tiff + ": page 2: "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "new.pdf"));
  // The five are scan.tif, out.pdf, out.tif, good.png and err. The count has to be taken before
  // the next run, which adds rest.pdf.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 5);  // no hidden file left
  // The pages before and after still convert on their own.
  EXPECT_EQ(RunCli({tiff, "--pages", "1,3", "-o", dir / "rest.pdf"}, dir / "err").exitCode, 0);
}

}  // namespace
