// Documents of several pages: every page of a TIFF read one at a time, and
// TIFF and PDF documents written page by page. The PDFs are checked by
// outside readers (qpdf, poppler's pdftoppm), as a user's viewer would read them.

#include <gtest/gtest.h>
#include <tiffio.h>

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
#include "tests/core/FormatsTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Pixels per metre are dots per inch divided by 0.0254: 300 / 0.0254 = 11811.02 and 200 / 0.0254 =
// 7874.02, cut to whole numbers. The dpi table in the PDF test has to agree with these.
constexpr std::int32_t k300Dpi = 11811, k200Dpi = 7874;  // pixels per metre

// Goes through GetPixel, row by row, so pictures of different bit depths compare by colour. The
// list carries no width or height; tests that depend on the shape check it separately.
std::vector<std::uint32_t> Pixels(const TBitmap& b) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.push_back(b.GetPixel(x, y));
  }
  return out;
}

// Builds a second bitmap from the altered format and copies the colours over. The rest of the
// format, bit depth included, is taken from the source.
TBitmap WithResolution(TBitmap b, std::int32_t ppm) {
  TBitmapFormat f = b.Format();
  f.xPelsPerMeter = f.yPelsPerMeter = ppm;
  TBitmap out(b.Width(), b.Height(), f);
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.SetPixel(x, y, b.GetPixel(x, y));
  }
  return out;
}

// A scanned book's three kinds of page, odd widths all (rows end inside a
// byte): a mostly white text page, a grey page, a colour page.
std::vector<TBitmap> MixedPages() {
  // 301 = 37 * 8 + 5, so the last byte of a row holds five pixels. Column 300 is black in every
  // row, which makes a lost or shifted last column show up.
  TBitmap text(301, 47, TBitmapFormat::Monochrome());
  for (int y = 0; y < 47; ++y) {
    for (int x = 0; x < 301; ++x) text.SetPixel(x, y, (x / 3 + y / 5) % 7 == 0 || x == 300 ? clBlack : clWhite);
  }
  // Bytes are written straight into the rows and wrap at 256: at x = 60, y = 32 the sum is 420 +
  // 416 = 836, stored as 68.
  TBitmap grey(61, 33, formats::GreyFormat());
  for (int y = 0; y < 33; ++y) {
    for (int x = 0; x < 61; ++x) grey.ScanLine(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
  }
  TBitmap colour(37, 29, TBitmapFormat::Display());
  for (int y = 0; y < 29; ++y) {
    for (int x = 0; x < 37; ++x) colour.SetPixel(x, y, static_cast<TColor>((x * 0x0A1B2Cu + y * 0x3D4E5Fu) & 0xFFFFFF));
  }
  // Mostly black: Group 4 then codes black as its white (BlackIs1 in a PDF).
  TBitmap night(45, 21, TBitmapFormat::Monochrome());
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 45; ++x) night.SetPixel(x, y, (x * y) % 11 == 1 ? clWhite : clBlack);
  }
  // The order is relied on elsewhere: the expected compressions and the dpi table follow it, and
  // index 2 is taken as the colour page, the one given no resolution here.
  return {WithResolution(text, k300Dpi), WithResolution(grey, k200Dpi), colour, WithResolution(night, k300Dpi)};
}

// The process id and test name keep parallel runs apart. Make one only inside a running test,
// since current_test_info() is null outside. The destructor also clears the folder when an ASSERT
// returns early.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("bmpfx-doc-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Stream buffer iterators pass every byte through, whitespace included. A file that cannot be
// opened gives an empty vector, not an error.
bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Finish has to come last: a writer destroyed without it leaves the target as it was, which
// UnfinishedDocumentsLeaveTheOldFile checks.
void WriteDocument(const std::vector<TBitmap>& pages, const fs::path& file, ImageFormat format) {
  const std::unique_ptr<DocumentWriter> doc = CreateDocument(file.string(), format);
  for (const TBitmap& page : pages) doc->AddPage(page);
  doc->Finish();
}

bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

// The picture in a binary PPM (P6) file as TColor values.
std::vector<std::uint32_t> PpmPixels(const fs::path& file, int& width, int& height) {
  const bytes data = ReadFile(file);
  int maxval = 0, consumed = 0;
  // %n stores the number of characters read so far but is not counted in the result, so a full
  // header gives 3.
  if (std::sscanf(reinterpret_cast<const char*>(data.data()), "P6 %d %d %d%n", &width, &height, &maxval, &consumed) != 3) {
    return {};
  }
  // Exactly one whitespace byte separates the maximum value from the pixels. Skipping more could
  // swallow pixel data that happens to look like a space.
  const std::uint8_t* p = data.data() + consumed + 1;
  std::vector<std::uint32_t> out;
  // Red goes in the low byte, as in TColor: the bytes 10, 20, 30 become 0x1E140A.
  for (int i = 0; i < width * height; ++i, p += 3) out.push_back(p[0] | p[1] << 8 | p[2] << 16);
  return out;
}

TEST(Document, TiffPagesComeBackAsWritten) {
  // Declared first and so destroyed last, after the readers of the file inside it are gone.
  const TempDir dir;
  const std::vector<TBitmap> pages = MixedPages();
  const fs::path file = dir.path / "book.tif";
  WriteDocument(pages, file, ImageFormat::Tiff);

  ImagePages fromFile(file.string());
  ImagePages fromBytes(ReadFile(file));  // as a pipe gives it
  for (ImagePages* read : {&fromFile, &fromBytes}) {
    ASSERT_EQ(read->Count(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(read->PageSize(i).width, pages[i].Width());
      EXPECT_EQ(read->PageSize(i).height, pages[i].Height());
      const TBitmap page = read->Page(i);
      EXPECT_EQ(Pixels(page), Pixels(pages[i]));
      // Equal colours alone would not show a one-bit or grey page that came back as 24-bit.
      EXPECT_EQ(page.Format().bitCount, pages[i].Format().bitCount);
      EXPECT_EQ(page.Format().xPelsPerMeter, pages[i].Format().xPelsPerMeter);
    }
  }
  // Pages may be asked for in any order; the first is what a single-page read gives.
  EXPECT_EQ(Pixels(fromFile.Page(2)), Pixels(pages[2]));
  EXPECT_EQ(Pixels(fromFile.Page(1)), Pixels(pages[1]));
  EXPECT_EQ(Pixels(fromFile.Page(0)), Pixels(LoadImage(file.string())));

  // Each page as the single-page writer codes it: Group 4 for black and white.
  TIFF* t = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::vector<std::uint16_t> compressions;
  // TIFFOpen already stands on the first directory, so the tag is read before moving on.
  // TIFFReadDirectory returns 0 after the last page, which ends the loop.
  do {
    std::uint16_t c = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &c);
    compressions.push_back(c);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  EXPECT_EQ(compressions, (std::vector<std::uint16_t>{COMPRESSION_CCITTFAX4, COMPRESSION_ADOBE_DEFLATE,
                                                      COMPRESSION_ADOBE_DEFLATE, COMPRESSION_CCITTFAX4}));
}

TEST(Document, PagesOfAnotherWritersTiff) {
  // Pages of three sizes and kinds, written by the library on its own.
  const std::string name = fmttest::NewTempFile();
  TIFF* t = TIFFOpen(name.c_str(), "w");
  for (int page = 0; page < 3; ++page) {
    const int width = 9 + page, height = 4 + page;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // The middle page is LZW between two uncompressed ones, so the reader has to take the
    // compression from each page's own tags.
    TIFFSetField(t, TIFFTAG_COMPRESSION, page == 1 ? COMPRESSION_LZW : COMPRESSION_NONE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(page * 100 + x * 10 + y);
      TIFFWriteScanline(t, row.data(), y, 0);
    }
    // Closes this page's directory and starts an empty one, which is why all the tags are set
    // again on each pass.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  ImagePages pages(name);
  ASSERT_EQ(pages.Count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const TBitmap page = pages.Page(i);
    ASSERT_EQ(page.Width(), 9 + static_cast<int>(i));
    EXPECT_EQ(page.Height(), 4 + static_cast<int>(i));
    // Column 8 of row 3 is the last pixel of the smallest page, 9 x 4, so it exists on all three.
    // Its values are 83, 183 and 283, the last wrapping to 27 just as the written byte did.
    EXPECT_EQ(page.ScanLine(3)[8], static_cast<std::uint8_t>(i * 100 + 80 + 3));
  }
  std::remove(name.c_str());
}

TEST(Document, OtherFormatsHaveOnePage) {
  const TempDir dir;
  const TBitmap picture = MixedPages()[2];
  for (const ImageFormat format : {ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Tiff}) {
    // Without an extension the name says nothing about the format, so the reader has to tell it
    // from the content. Each pass overwrites the same file.
    const fs::path file = dir.path / "one";
    SaveImage(picture, file.string(), format);
    ImagePages pages(file.string());
    ASSERT_EQ(pages.Count(), 1u);
    EXPECT_EQ(pages.PageSize(0).width, 37);
    EXPECT_EQ(Pixels(pages.Page(0)), Pixels(picture));
    EXPECT_ANY_THROW(pages.Page(1));
  }
}

TEST(Document, PdfPassesCheckAndRendersToThePngPixels) {
  if (!Have("qpdf") || !Have("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm not installed (tools/deps.sh)";
  const TempDir dir;
  const std::vector<TBitmap> pages = MixedPages();
  const fs::path pdf = dir.path / "book.pdf";
  WriteDocument(pages, pdf, ImageFormat::Pdf);
  // system() gives 0 only when qpdf exits with 0. Warnings have an exit code of their own, so they
  // fail the test as well as errors do.
  EXPECT_EQ(std::system(("qpdf --check " + pdf.string() + " >" + (dir.path / "check").string()).c_str()), 0)
      << std::string(ReadFile(dir.path / "check").begin(), ReadFile(dir.path / "check").end());

  const int dpi[] = {300, 200, 72, 300};  // each page's own; 72 where the picture has none
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    // pdftoppm counts pages from 1.
    const std::string n = std::to_string(i + 1);
    const fs::path out = dir.path / ("page" + n);
    // At the page's own resolution one picture pixel becomes one rendered pixel: 301 pixels at 300
    // dpi are 72.24 points, which render back to 301. With -singlefile no page number is added to
    // the name, hence the plain ".ppm" below.
    ASSERT_EQ(std::system(("pdftoppm -r " + std::to_string(dpi[i]) + " -f " + n + " -l " + n + " -singlefile " +
                           pdf.string() + ' ' + out.string())
                              .c_str()),
              0);
    int w = 0, h = 0;
    const std::vector<std::uint32_t> rendered = PpmPixels(out.string() + ".ppm", w, h);
    const TBitmap png = LoadImage(EncodeImage(pages[i], ImageFormat::Png).data(),
                                  EncodeImage(pages[i], ImageFormat::Png).size());
    // Sizes come first because the pixel lists compared below are flat and say nothing of where
    // rows end.
    ASSERT_EQ(w, png.Width());
    ASSERT_EQ(h, png.Height());
    EXPECT_EQ(rendered, Pixels(png));
  }
}

TEST(Document, UnfinishedDocumentsLeaveTheOldFile) {
  const TempDir dir;
  for (const ImageFormat format : {ImageFormat::Pdf, ImageFormat::Tiff}) {
    const fs::path file = dir.path / "book";
    { std::ofstream(file) << "old"; }
    {
      // The inner scope destroys the writer with one page added and Finish never called, before
      // the folder is looked at.
      const std::unique_ptr<DocumentWriter> doc = CreateDocument(file.string(), format);
      doc->AddPage(MixedPages()[0]);
    }  // given up: a later page failed
    EXPECT_EQ(ReadFile(file), (bytes{'o', 'l', 'd'}));
    // The one entry is the old file itself; a temporary file left by the abandoned writer would
    // make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  }
}

}  // namespace
