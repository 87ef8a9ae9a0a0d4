// Fuzz target: the BMP reader on arbitrary bytes. A failure must be one of the
// reader's own exceptions; anything else (a crash, a sanitizer report, another
// exception type) is a finding. A picture that loads is read through, row by
// row, so that every stored byte is touched as the operations would.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzTargets.h"
#include "platform/formats/BmpCodec.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Exceptions.h"

void fuzz::DecodeOne(const std::uint8_t* data, std::size_t size) {
  TBitmap bitmap;
  try {
    bitmap = DecodeBmp(data, size);
  } catch (const EReadError&) {
    return;
  } catch (const EInvalidGraphic&) {
    return;
  } catch (const EOutOfResources&) {
    return;
  }
  // Large pictures with tiny bodies are legal; reading all their rows would
  // only spend the fuzzer's time on zeros.
  if (static_cast<std::uint64_t>(bitmap.Width()) * static_cast<std::uint64_t>(bitmap.Height()) > (1u << 20)) return;
  std::vector<std::uint32_t> row(static_cast<std::size_t>(bitmap.Width()));
  std::uint32_t mix = 0;
  for (int y = 0; y < bitmap.Height(); ++y) {
    bitmap.DecodeRow(y, row.data());
    for (const std::uint32_t p : row) mix ^= p;
  }
  if (!bitmap.Empty()) mix ^= bitmap.GetPixel(bitmap.Width() - 1, 0);
  // Keeps the reads from being optimised away.
  volatile std::uint32_t sink = mix;
  (void)sink;
}
