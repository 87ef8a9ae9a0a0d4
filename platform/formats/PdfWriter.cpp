#include "platform/formats/PdfWriter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/formats/DocumentOutput.h"
#include "platform/formats/DocumentWriter.h"
#include "platform/formats/JpegCodec.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/TiffCodec.h"
#include "platform/sysutils/Exceptions.h"

namespace {

// The binary comment marks the file as binary for transfer programs.
constexpr char kHeader[] = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
constexpr int kCatalog = 1, kPages = 2, kFirstFree = 3;
constexpr double kPointsPerInch = 72.0;
constexpr double kInchesPerMetre = 10000.0 / 254.0;
// Resolutions are taken to a hundredth of a dot per inch: 300 dpi stored as
// 11811 pixels per metre is 299.9994 dpi, and a page of 299.9994 dpi would
// render at 300 dpi one pixel wider than its picture.
constexpr double kDpiSteps = 100.0;
// Page sizes are written to a ten-thousandth of a point (0.0004 pixels at
// 300 dpi), and kept under the exact value (see Points).
constexpr double kPointSteps = 10000.0, kUnder = 1e-3;
constexpr std::size_t kPngSignature = 8, kChunkHead = 8, kChunkCrc = 4;

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", v);
  std::string s(text);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The page's extent in points along one axis, as written: a hair under the
// picture's extent. poppler makes a page of 72.24 points at 300 dpi
// ceil(301.00000000000006) = 302 pixels wide, one more than its picture; and
// it smooths a picture drawn at exactly its own size (bilinear, which moves
// every colour), while one drawn a hair smaller is mapped pixel for pixel.
// Pictures without a resolution are taken as 72 dpi, one point a pixel.
double Points(int pixels, std::int32_t pelsPerMetre) {
  const double dpi =
      pelsPerMetre <= 0 ? kPointsPerInch : std::round(pelsPerMetre / kInchesPerMetre * kDpiSteps) / kDpiSteps;
  return std::floor(pixels * kPointsPerInch / dpi * kPointSteps - kUnder) / kPointSteps;
}

// A coded picture: the dictionary entries that say how, and the bytes.
struct PageImage {
  std::string dictionary;
  std::vector<std::uint8_t> data;
};

PageImage Group4Image(const TBitmap& page) {
  Group4Page g4 = EncodeGroup4(page);
  const std::string w = std::to_string(page.Width()), h = std::to_string(page.Height());
  return {"/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " + w +
              " /Rows " + h + (g4.blackIs1 ? " /BlackIs1 true" : "") + " >>",
          std::move(g4.data)};
}

std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The PNG writer's file taken apart: its IDAT data is one zlib stream of rows
// each led by its filter byte, which is what Flate with /Predictor 15 reads.
PageImage FlateImage(const TBitmap& page, formats::WrittenKind kind) {
  const std::vector<std::uint8_t> png = EncodePng(page);
  PageImage image;
  std::string palette;
  for (std::size_t at = kPngSignature; at + kChunkHead + kChunkCrc <= png.size();) {
    const std::size_t length = Get32(&png[at]);
    const std::uint8_t* body = &png[at + kChunkHead];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) image.data.insert(image.data.end(), body, body + length);
    if (std::memcmp(&png[at + 4], "PLTE", 4) == 0) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      for (std::size_t i = 0; i < length; ++i) {
        palette += kHex[body[i] >> 4];
        palette += kHex[body[i] & 15];
      }
    }
    at += kChunkHead + length + kChunkCrc;
  }
  using formats::WrittenKind;
  const int colours = kind == WrittenKind::Rgb ? 3 : 1;
  std::string space = kind == WrittenKind::Rgb ? "/DeviceRGB" : "/DeviceGray";
  if (kind == WrittenKind::Indexed) {
    space = "[/Indexed /DeviceRGB " + std::to_string(palette.size() / 6 - 1) + " <" + palette + ">]";
  }
  image.dictionary = "/ColorSpace " + space + " /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " +
                     std::to_string(colours) + " /BitsPerComponent 8 /Columns " + std::to_string(page.Width()) + " >>";
  return image;
}

// A page as PdfDocument::Add writes it: the picture's dictionary and bytes,
// and the page's extent in points.
struct PdfPage : CodedPage {
  int width = 0, height = 0;  // pixels
  std::string widthPoints, heightPoints;
  PageImage image;
};

std::unique_ptr<PdfPage> PageOf(int width, int height, std::int32_t xPelsPerMeter, std::int32_t yPelsPerMeter,
                                 PageImage image) {
  auto page = std::make_unique<PdfPage>();
  page->width = width;
  page->height = height;
  page->widthPoints = Number(Points(width, xPelsPerMeter));
  page->heightPoints = Number(Points(height, yPelsPerMeter));
  page->image = std::move(image);
  return page;
}

class PdfDocument : public DocumentWriter {
 public:
  explicit PdfDocument(std::unique_ptr<DocumentOutput> output) : out_(std::move(output)) {
    Put(kHeader);
    offsets_.resize(kFirstFree - 1, 0);
  }

  [[nodiscard]] std::unique_ptr<CodedPage> Code(const TBitmap& page) const override {
    if (page.Empty()) return nullptr;
    const formats::WrittenKind kind = formats::WrittenKindOf(page.Format());
    PageImage image = kind == formats::WrittenKind::Bilevel ? Group4Image(page) : FlateImage(page, kind);
    const TBitmapFormat& f = page.Format();
    return PageOf(page.Width(), page.Height(), f.xPelsPerMeter, f.yPelsPerMeter, std::move(image));
  }

  [[nodiscard]] std::unique_ptr<CodedPage> CodeJpeg(std::vector<std::uint8_t>& file) const override {
    const std::optional<JpegHeader> header = ReadJpegHeader(file.data(), file.size());
    if (!header || !header->Plain()) return nullptr;
    PageImage image{std::string("/ColorSpace ") + (header->components == 1 ? "/DeviceGray" : "/DeviceRGB") +
                        " /BitsPerComponent 8 /Filter /DCTDecode",
                    std::move(file)};
    return PageOf(header->width, header->height, header->xPelsPerMeter, header->yPelsPerMeter, std::move(image));
  }

  void Add(std::unique_ptr<CodedPage> coded) override {
    if (!coded) return;
    const auto& page = static_cast<const PdfPage&>(*coded);
    const PageImage& image = page.image;
    const std::string& width = page.widthPoints;
    const std::string& height = page.heightPoints;

    const int imageId = Begin();
    Put("<< /Type /XObject /Subtype /Image /Width " + std::to_string(page.width) + " /Height " +
        std::to_string(page.height) + ' ' + image.dictionary + " /Length " + std::to_string(image.data.size()) +
        " >>\nstream\n");
    Put(image.data.data(), image.data.size());
    Put("\nendstream\nendobj\n");

    const std::string content = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";
    const int contentId = Begin();
    Put("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream\nendobj\n");

    pageIds_.push_back(Begin());
    Put("<< /Type /Page /Parent " + Ref(kPages) + " /MediaBox [0 0 " + width + ' ' + height +
        "] /Resources << /XObject << /Im0 " + Ref(imageId) + " >> >> /Contents " + Ref(contentId) + " >>\nendobj\n");
  }

  void Finish() override {
    Begin(kPages);
    std::string kids;
    for (const int id : pageIds_) {
      if (!kids.empty()) kids += ' ';
      kids += Ref(id);
    }
    Put("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageIds_.size()) + " >>\nendobj\n");
    Begin(kCatalog);
    Put("<< /Type /Catalog /Pages " + Ref(kPages) + " >>\nendobj\n");
    const std::uint64_t xref = at_;
    std::string table = "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::uint64_t offset : offsets_) {
      char entry[24];
      std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
      table += entry;
    }
    Put(table + "trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root " + Ref(kCatalog) +
        " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    out_->Commit();
  }

  [[nodiscard]] std::size_t PageCount() const override { return pageIds_.size(); }

 private:
  static std::string Ref(int id) { return std::to_string(id) + " 0 R"; }

  // Starts object id (a new one when 0) here; returns its number.
  int Begin(int id = 0) {
    if (id == 0) {
      offsets_.push_back(at_);
      id = static_cast<int>(offsets_.size());
    } else {
      offsets_[static_cast<std::size_t>(id - 1)] = at_;
    }
    Put(std::to_string(id) + " 0 obj\n");
    return id;
  }

  void Put(const std::string& text) { Put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }
  void Put(const std::uint8_t* data, std::size_t size) {
    out_->WriteAt(at_, data, size);
    at_ += size;
  }

  std::unique_ptr<DocumentOutput> out_;
  std::uint64_t at_ = 0;
  std::vector<std::uint64_t> offsets_;  // of objects 1, 2, ...
  std::vector<int> pageIds_;
};

}  // namespace

std::unique_ptr<DocumentWriter> CreatePdfDocument(std::unique_ptr<DocumentOutput> output) {
  return std::make_unique<PdfDocument>(std::move(output));
}
