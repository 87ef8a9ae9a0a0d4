// Fuzz targets for the PNG, TIFF and JPEG readers, one per format (the
// reader is chosen when the target is built: FUZZ_PNG, FUZZ_TIFF or
// FUZZ_JPEG). A failure must be one of the reader's own exceptions; anything
// else is a finding, and so is a message the library prints on its own (the
// log shows it; fuzz/run looks for them). A
// picture that loads is read back row by row and written again as PNG and
// TIFF, which must read back as the same pixels. The TIFF target also reads
// every page of the file and writes those that decode into a TIFF document
// (which must read back page for page) and a PDF.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/formats/DocumentOutput.h"
#include "platform/formats/DocumentWriter.h"
#include "platform/formats/ImageFile.h"
#include "platform/formats/PdfWriter.h"
#include "platform/formats/JpegCodec.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/TiffCodec.h"
#include "platform/sysutils/Exceptions.h"

namespace {

TBitmap Decode(const std::uint8_t* data, std::size_t size) {
#if defined(FUZZ_PNG)
  return DecodePng(data, size);
#elif defined(FUZZ_TIFF)
  return DecodeTiff(data, size);
#else
  return DecodeJpeg(data, size);
#endif
}

std::vector<std::uint32_t> Pixels(const TBitmap& b) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(b.Width()) * static_cast<std::size_t>(b.Height()));
  for (int y = 0; y < b.Height(); ++y) b.DecodeRow(y, out.data() + static_cast<std::size_t>(y) * b.Width());
  return out;
}

#if defined(FUZZ_TIFF)
// Pages past the first are decoded too, as many as this (a loop of
// directories is cut short by the library; a long chain only costs time).
constexpr std::size_t kMaxPages = 8;

// Every page that decodes goes into a TIFF document and a PDF in memory; the
// TIFF must give back the same pages in the same order.
void EveryPage(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint32_t>> kept;
  std::vector<std::uint8_t> tiff, pdf;
  try {
    TiffPages pages(data, size);
    const std::unique_ptr<DocumentWriter> asTiff = CreateTiffDocument(DocumentOutput::ToMemory(tiff));
    const std::unique_ptr<DocumentWriter> asPdf = CreatePdfDocument(DocumentOutput::ToMemory(pdf));
    for (std::size_t i = 0; i < std::min(pages.Count(), kMaxPages); ++i) {
      TBitmap page;
      try {
        page = pages.Decode(i);
      } catch (const EReadError&) {
        continue;
      } catch (const EInvalidGraphic&) {
        continue;
      } catch (const EOutOfResources&) {
        continue;
      }
      if (page.Empty() || static_cast<std::uint64_t>(page.Width()) * static_cast<std::uint64_t>(page.Height()) > (1u << 18)) {
        continue;
      }
      asTiff->AddPage(page);
      asPdf->AddPage(page);
      kept.push_back(Pixels(page));
    }
    if (kept.empty()) return;
    asTiff->Finish();
    asPdf->Finish();
  } catch (const EReadError&) {
    return;  // no list of pages
  } catch (const EInvalidGraphic&) {
    return;
  }
  TiffPages back(tiff.data(), tiff.size());
  if (back.Count() != kept.size()) std::abort();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (Pixels(back.Decode(i)) != kept[i]) std::abort();
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if defined(FUZZ_TIFF)
  EveryPage(data, size);
#endif
  TBitmap bitmap;
  try {
    bitmap = Decode(data, size);
  } catch (const EReadError&) {
    return 0;
  } catch (const EInvalidGraphic&) {
    return 0;
  } catch (const EOutOfResources&) {
    return 0;
  }
  // Large pictures with tiny bodies are legal; their rows are only zeros.
  if (static_cast<std::uint64_t>(bitmap.Width()) * static_cast<std::uint64_t>(bitmap.Height()) > (1u << 20)) return 0;
  const std::vector<std::uint32_t> pixels = Pixels(bitmap);
  for (const ImageFormat format : {ImageFormat::Png, ImageFormat::Tiff}) {
    const std::vector<std::uint8_t> file = EncodeImage(bitmap, format);
    if (bitmap.Empty() != file.empty()) std::abort();
    if (bitmap.Empty()) continue;
    if (Pixels(LoadImage(file.data(), file.size())) != pixels) std::abort();
  }
  return 0;
}
