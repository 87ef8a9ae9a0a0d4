// Fuzz targets for the PNG, TIFF and JPEG readers, one per format (the
// reader is chosen when the target is built: FUZZ_PNG, FUZZ_TIFF or
// FUZZ_JPEG). A failure must be one of the reader's own exceptions; anything
// else is a finding, and so is a message the library prints on its own (the
// log shows it; fuzz/run looks for them). A
// picture that loads is read back row by row and written again as PNG and
// TIFF, which must read back as the same pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/formats/ImageFile.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
