// Damaged PNG, TIFF and JPEG files fail with the texts the BMP reader uses.

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/sysutils/Progress.h"
#include "imaging/Threshold.h"
#include "platform/formats/ImageFile.h"
#include "platform/formats/JpegCodec.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/TiffCodec.h"
#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

using fmttest::bytes;
using fmttest::PackRows;

// Damaged files of each format fail with the texts the BMP reader uses.
TEST(FormatRead, DamagedFilesFailCleanly) {
  // All the PNG and TIFF cases are damaged from one picture, so 64 x 48 has to stay large enough
  // for the cuts below to land inside the pixel data.
  TBitmap picture(64, 48, TBitmapFormat::Display());
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) picture.SetPixel(x, y, static_cast<TColor>((x * 0x1F3A5u + y * 0x77u) & 0xFFFFFF));
  }
  const bytes png = EncodeImage(picture, ImageFormat::Png);
  const bytes tiff = EncodeImage(picture, ImageFormat::Tiff);
  const bytes jpeg = fmttest::WriteJpeg(64, 48, 3, PackRows(64, 48, 3, 8), false);
  enum class Want { Read, Invalid, Memory };
  struct Case {
    const char* name;
    bytes data;
    Want want;
  };
  // Keeps the first n bytes; n must not exceed the size, or the end iterator runs past the vector.
  auto cut = [](const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
  // Takes its bytes by value, so the shared encoding stays whole for the later cases. The XOR
  // always changes the byte, whatever it held.
  auto flip = [](bytes b, std::size_t at) {
    b[at] ^= 0x40;
    return b;
  };
  // PNG stores numbers with the high byte first: 60000 is 0xEA60 and goes in as 00 00 EA 60.
  auto patch32be = [](bytes b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return b;
  };
  // Offsets in a PNG: 8 signature bytes, 4 of length, 4 of type, then width at 16, height at 20
  // and the IHDR CRC at 29. A cut at 20 therefore leaves a width without a height.
  std::vector<Case> cases = {
      {"PNG cut in the header", cut(png, 20), Want::Read},
      {"PNG cut in the pixels", cut(png, png.size() / 2), Want::Read},
      {"PNG cut before its last rows", cut(png, png.size() - 40), Want::Read},
      {"PNG with a bad header CRC", flip(png, 29), Want::Invalid},
      {"PNG with a bad pixel-data CRC", flip(png, png.size() / 2), Want::Invalid},
      {"TIFF cut in the pixels", cut(tiff, tiff.size() / 3), Want::Read},
      // A directory that is not there reads as a file that ends early.
      {"TIFF with its directory past the end", [&] {
         bytes b = tiff;
         // The offset becomes at least 0x7F7F7F, over 8 million, far beyond the end of this small
         // file.
         b[4] = b[5] = b[6] = 0x7F;
         return b;
       }(), Want::Read},
      {"TIFF header only", cut(tiff, 8), Want::Read},
      {"TIFF with a broken directory", [&] {
         bytes b = tiff;
         // Bytes 4 to 7 of a little-endian TIFF hold the offset of its first directory, which
         // opens with a two-byte entry count.
         const std::size_t ifd = b[4] | (b[5] << 8) | (b[6] << 16) | (std::size_t{b[7]} << 24);
         b[ifd] = b[ifd + 1] = 0;  // no entries at all
         return b;
       }(), Want::Invalid},
      {"JPEG cut in the pixels", cut(jpeg, jpeg.size() / 2), Want::Read},
      {"JPEG cut in the header", cut(jpeg, 30), Want::Read},
      {"JPEG with garbage after its start", [&] {
         bytes b = cut(jpeg, 2);
         b.insert(b.end(), 100, 0x55);
         b.insert(b.end(), {0xFF, 0xD9});  // and its end: not cut
         return b;
       }(), Want::Invalid},
  };
  // Bombs: small files whose headers claim 60000 x 60000.
  {
    // PNG: IHDR sizes patched, its CRC made right again.
    bytes b = patch32be(png, 16, 60000);
    b = patch32be(b, 20, 60000);
    // The CRC covers the chunk's type and its 13 data bytes, 17 from offset 12, so it has to be
    // computed after both sizes are patched.
    b = patch32be(b, 29, fmttest::Crc32(b.data() + 12, 17));
    cases.push_back({"PNG bomb", b, Want::Memory});
    // JPEG: the frame header's sizes.
    bytes j = jpeg;
    // After the FF C0 marker come two bytes of length and one of precision, then height at +5 and
    // width at +7, each 0xEA60.
    for (std::size_t i = 2; i + 8 < j.size(); ++i) {
      if (j[i] == 0xFF && j[i + 1] == 0xC0) {
        j[i + 5] = j[i + 7] = 0xEA;
        j[i + 6] = j[i + 8] = 0x60;
        break;
      }
    }
    cases.push_back({"JPEG bomb", j, Want::Memory});
    fmttest::TiffSpec s;
    s.width = 60000;
    s.height = 60000;
    s.compression = COMPRESSION_ADOBE_DEFLATE;
    s.rowsPerStrip = 60000;
    cases.push_back({"TIFF bomb", fmttest::WriteTiffHeaderOnly(s), Want::Memory});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exception of another type leaves the test body and fails the test; a wrong one of these
    // three is reported and the loop goes on.
    try {
      (void)LoadImage(c.data.data(), c.data.size());
      ADD_FAILURE() << "loaded";
    } catch (const EReadError& e) {
      EXPECT_EQ(c.want, Want::Read) << "read error";
      EXPECT_EQ(std::string(e.what()), msg::ReadError);
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(c.want, Want::Invalid) << "invalid";
      EXPECT_EQ(std::string(e.what()), msg::InvalidBitmap);
    } catch (const EOutOfResources&) {
      EXPECT_EQ(c.want, Want::Memory) << "memory";
    }
  }
  // CMYK is refused, not guessed at.
  fmttest::TiffSpec cmyk;
  cmyk.width = 4;
  cmyk.height = 4;
  cmyk.photometric = PHOTOMETRIC_SEPARATED;
  cmyk.samples = 4;
  // 4 x 4 pixels of four one-byte samples make 64 bytes.
  cmyk.rows = bytes(64, 9);
  const bytes file = fmttest::WriteTiff(cmyk);
  EXPECT_THROW((void)LoadImage(file.data(), file.size()), EInvalidGraphic);
}

}  // namespace
