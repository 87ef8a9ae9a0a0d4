// TIFF layouts beyond the common ones: what the library's whole-picture RGBA
// reader is left with (planar, YCbCr) cut or damaged, planar alpha, CIELab,
// colour maps, grey depths, layouts not read, and the Orientation tag.

#include <gtest/gtest.h>
#include "tests/core/BmpTestUtil.h"
#include "platform/formats/BmpFile.h"
#include "platform/formats/TiffCodec.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/JpegCodec.h"
#include "imaging/Threshold.h"
#include "platform/sysutils/Progress.h"
#include <tuple>
#include <functional>
#include <filesystem>
#include <libdeflate.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "platform/formats/PixelRules.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

using fmttest::bytes;

using fmttest::Rgb;

// Colours go out row by row, so pixel (x, y) stands at index y · width + x. Tests compare whole
// pictures by comparing two such vectors, and a failing index leads back to its pixel.
std::vector<std::uint32_t> Pixels(const TBitmap& b) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.push_back(Rgb(b, x, y));
  }
  return out;
}

// 8- or 16-bit samples in host order, contiguous, varied over the range.
bytes Samples(int width, int height, int samples, int bits) {
  bytes out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < samples; ++c) {
        // The value depends only on position and channel, so a test can build the same picture
        // again. Neighbours in x, y and c differ, which shows up swapped channels or shifted rows.
        // At x = 1, y = 1, c = 0 it is 37 + 101 + 13 = 151.
        const std::uint32_t v = static_cast<std::uint32_t>(x * 37 + y * 101 + c * 59 + x * y * 13);
        if (bits == 16) {
          // Multiplying by 263 gives the two bytes of a sample different content: 151 · 263 =
          // 39713, or 0x9B21. A reader that took the wrong byte would therefore show another
          // level.
          const auto w = static_cast<std::uint16_t>(v * 263);
          out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&w), reinterpret_cast<const std::uint8_t*>(&w) + 2);
        } else {
          out.push_back(static_cast<std::uint8_t>(v));
        }
      }
    }
  }
  return out;
}

// Associated alpha: colours no brighter than the alpha, as premultiplying leaves them.
void Premultiply(bytes& rows, int bits) {
  // Rows must hold four samples to a pixel with alpha last. The division rounds down, so a colour
  // never ends above its alpha: 200 under alpha 128 becomes 25600 / 255 = 100.
  if (bits == 8) {
    for (std::size_t i = 0; i + 3 < rows.size(); i += 4) {
      for (int c = 0; c < 3; ++c) rows[i + c] = static_cast<std::uint8_t>(rows[i + c] * rows[i + 3] / 255);
    }
    return;
  }
  // From here the index counts 16-bit samples and not bytes, hence the halved size in the loop's
  // bound.
  auto* s = reinterpret_cast<std::uint16_t*>(rows.data());
  for (std::size_t i = 0; i + 3 < rows.size() / 2; i += 4) {
    // The product is formed in 32 unsigned bits: 65535 · 65535 is 4294836225, which fits there but
    // would overflow the int that two 16-bit operands are promoted to.
    for (int c = 0; c < 3; ++c) s[i + c] = static_cast<std::uint16_t>(std::uint32_t{s[i + c]} * s[i + 3] / 65535);
  }
}

// Reads a little-endian number by starting at its highest byte, so 01 02 gives 0x0201. The caller
// keeps at + size within the file, and size at 4 or less.
std::uint32_t Get(const bytes& b, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The inverse of Get: low byte first, with bits of v above the given size dropped.
void Put(bytes& b, std::size_t at, int size, std::uint32_t v) {
  for (int i = 0; i < size; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Every value of a SHORT or LONG tag in the first directory of a
// little-endian file (as the library writes it here) set to value.
void PatchTag(bytes& file, std::uint16_t tag, std::uint32_t value) {
  // A TIFF header is 8 bytes, the last four being the offset of the first directory. A directory
  // starts with a two-byte entry count.
  const std::size_t ifd = Get(file, 4, 4);
  const std::size_t entries = Get(file, ifd, 2);
  for (std::size_t i = 0; i < entries; ++i) {
    // Entries are 12 bytes each: tag (2), type (2), count (4), then 4 bytes that hold either the
    // values or the offset where they lie.
    const std::size_t at = ifd + 2 + 12 * i;
    if (Get(file, at, 2) != tag) continue;
    const int size = Get(file, at + 2, 2) == TIFF_SHORT ? 2 : 4;
    const std::uint32_t count = Get(file, at + 4, 4);
    // Values of 4 bytes or less in total sit in the entry itself. One LONG is inline, while three
    // SHORTs take 6 bytes and are found through the offset.
    const std::size_t values = count * static_cast<std::uint32_t>(size) <= 4 ? at + 8 : Get(file, at + 8, 4);
    for (std::uint32_t k = 0; k < count; ++k) Put(file, values + k * static_cast<std::uint32_t>(size), size, value);
    return;
  }
  // Throwing stops a test whose fixture lacks the tag; otherwise it would go on with an unchanged
  // file and check nothing.
  throw std::runtime_error("tag not in the fixture");
}

// The file with its directory (and the values it points to) moved in front
// of the pixel data, as many writers place it: the library writes it last, so
// that a cut would take the directory first.
bytes DirectoryFirst(const bytes& file) {
  // The file is taken as header, pixel data, then a tail of values and directory, and comes out as
  // header, tail, pixel data. Nothing changes length, so each stored offset is corrected by one of
  // two constants.
  const std::size_t ifd = Get(file, 4, 4), header = 8;
  const std::size_t entries = Get(file, ifd, 2);
  // Out-of-line values sit after the pixel data, beside the directory.
  std::size_t tail = ifd;
  // Finds where the tail starts: the lowest offset of any out-of-line value, or the directory
  // itself when that comes first.
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + 12 * i;
    const std::uint32_t type = Get(file, at + 2, 2), count = Get(file, at + 4, 4);
    // Bytes per value for the types expected here; those not named count as one byte, as ASCII and
    // BYTE do.
    const std::uint32_t size = type == TIFF_SHORT ? 2 : type == TIFF_RATIONAL ? 8 : type == TIFF_LONG ? 4 : 1;
    if (count * size > 4) tail = std::min<std::size_t>(tail, Get(file, at + 8, 4));
  }
  // With a file of 1000 bytes, its tail at 900 and its directory at 940, back is 892 and ahead is
  // 100. The directory lands at 48, and a strip that began at 8 begins at 108.
  const std::size_t back = tail - header, ahead = file.size() - tail;  // how far each part moved
  bytes out(file.size());
  std::memcpy(out.data(), file.data(), header);
  std::memcpy(out.data() + header, file.data() + tail, ahead);
  std::memcpy(out.data() + header + ahead, file.data() + header, back);
  const std::size_t moved = ifd - back;
  Put(out, 4, 4, static_cast<std::uint32_t>(moved));
  // Walks the directory at its new place in out. The bytes were copied unchanged, so offsets read
  // here still refer to the old layout until they are put back corrected.
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = moved + 2 + 12 * i;
    const std::uint32_t tag = Get(out, at, 2), type = Get(out, at + 2, 2), count = Get(out, at + 4, 4);
    const std::uint32_t size = type == TIFF_SHORT ? 2 : type == TIFF_RATIONAL ? 8 : type == TIFF_LONG ? 4 : 1;
    std::size_t values = at + 8;
    if (count * size > 4) {
      // Out-of-line values moved forward with the tail, so their offset shrinks by back. This has
      // to come before the strip offsets are patched, since these are reached through the new
      // position.
      values = Get(out, at + 8, 4) - back;
      Put(out, at + 8, 4, static_cast<std::uint32_t>(values));
    }
    // These values are themselves file positions, pointing at pixel data that moved towards the
    // end by ahead. They are patched as four-byte numbers; byte counts need no change, because no
    // strip changes size.
    if (tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_TILEOFFSETS) {
      for (std::uint32_t k = 0; k < count; ++k) {
        Put(out, values + 4 * k, 4, static_cast<std::uint32_t>(Get(out, values + 4 * k, 4) + ahead));
      }
    }
  }
  return out;
}

// Keeps the first n bytes; n must not exceed the size of b.
bytes Cut(const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// How a load ended: None for a picture, Read for EReadError, Invalid for EInvalidGraphic. An
// exception of another type is not caught by the helpers and fails the test that called them.
enum class Failure { None, Read, Invalid };

Failure Load(const bytes& file) {
  try {
    (void)LoadImage(file.data(), file.size());
  } catch (const EReadError& e) {
    EXPECT_EQ(std::string(e.what()), msg::ReadError);
    return Failure::Read;
  } catch (const EInvalidGraphic& e) {
    // Only the start of the text is compared, as some layouts add a second line to this message.
    // LoadOn below expects the message alone.
    EXPECT_EQ(std::string(e.what()).substr(0, msg::InvalidBitmap.size()), msg::InvalidBitmap);
    return Failure::Invalid;
  }
  return Failure::None;
}

// The layouts the library's RGBA reader handles, cut short or with strips
// that hold nothing, fail as every other cut or damaged file does, never
// showing a raster the library did not fill.
TEST(TiffRead, RgbaRouteFailsCutAndEmptyFiles) {
  struct Case {
    const char* name;
    std::uint16_t photometric, compression;
    bool planar;
  };
  const std::vector<Case> cases = {
      {"planar RGB, LZW", PHOTOMETRIC_RGB, COMPRESSION_LZW, true},
      {"planar RGB, none", PHOTOMETRIC_RGB, COMPRESSION_NONE, true},
      {"YCbCr JPEG", PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmttest::TiffSpec s;
    s.width = 64;
    s.height = 48;
    s.photometric = c.photometric;
    s.compression = c.compression;
    s.planar = c.planar;
    // The 48 rows make three strips, or three for each of the three planes when planar, so that a
    // cut can leave whole strips before the broken one.
    s.rowsPerStrip = 16;
    s.rows = Samples(64, 48, 3, 8);
    const bytes written = fmttest::WriteTiff(s);
    const bytes whole = DirectoryFirst(written);
    const TBitmap b = LoadImage(whole.data(), whole.size());
    // Shows that moving the directory left the picture as it was. Without this a mistake in
    // DirectoryFirst could pass for the failure expected of the cuts below.
    ASSERT_EQ(Pixels(b), Pixels(LoadImage(written.data(), written.size())));
    // With the directory in front, the cuts take pixel data from the end. An uncompressed planar
    // strip is 64 · 16 = 1024 bytes, so losing 200 bytes breaks the last strip alone.
    for (const std::size_t n : {whole.size() / 2, whole.size() * 3 / 4, whole.size() - 200}) {
      SCOPED_TRACE("cut to " + std::to_string(n) + " of " + std::to_string(whole.size()));
      EXPECT_EQ(Load(Cut(whole, n)), Failure::Read);
    }
    bytes empty = whole;
    // The strips' offsets still point inside the file and only their counts become 0. The data is
    // thus not short but wrong, and the failure wanted is Invalid rather than Read.
    PatchTag(empty, TIFFTAG_STRIPBYTECOUNTS, 0);
    EXPECT_EQ(Load(empty), Failure::Invalid) << "strips without bytes";
  }
}

// Where strip k of the first directory lies, and its byte count.
std::pair<std::size_t, std::size_t> StripAt(const bytes& file, std::size_t k) {
  // Offsets and counts are two separate tags, so one pass over the entries collects both. k must
  // be below the number of strips; a tag that is absent leaves its half of the result at 0.
  const std::size_t ifd = Get(file, 4, 4);
  const std::size_t entries = Get(file, ifd, 2);
  std::size_t offset = 0, count = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + 12 * i;
    const std::uint32_t tag = Get(file, at, 2);
    if (tag != TIFFTAG_STRIPOFFSETS && tag != TIFFTAG_STRIPBYTECOUNTS) continue;
    // The width is taken from each entry's own type, since the two arrays need not be stored
    // alike: offsets can be LONG while counts are SHORT.
    const int size = Get(file, at + 2, 2) == TIFF_SHORT ? 2 : 4;
    const std::uint32_t n = Get(file, at + 4, 4);
    const std::size_t values = n * static_cast<std::uint32_t>(size) <= 4 ? at + 8 : Get(file, at + 8, 4);
    (tag == TIFFTAG_STRIPOFFSETS ? offset : count) = Get(file, values + k * static_cast<std::size_t>(size), size);
  }
  return {offset, count};
}

// How a page read on `threads` threads fails, the text checked.
Failure LoadOn(const bytes& file, int threads) {
  // Calls the TIFF decoder itself instead of LoadImage, which is given no thread count here. The
  // same file can then be tried on one thread and on several.
  try {
    (void)DecodeTiff(file.data(), file.size(), nullptr, threads);
  } catch (const EReadError& e) {
    EXPECT_EQ(std::string(e.what()), msg::ReadError);
    return Failure::Read;
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(std::string(e.what()), msg::InvalidBitmap);
    return Failure::Invalid;
  }
  return Failure::None;
}

// A picture of 1201 x 997 (3.6 MB of rows: enough for three threads) in
// strips of rowsPerStrip rows, or in tiles.
fmttest::TiffSpec ManyStrips(std::uint16_t compression, int rowsPerStrip, int tile = 0) {
  fmttest::TiffSpec s;
  s.width = 1201;
  s.height = 997;
  s.compression = compression;
  s.rowsPerStrip = rowsPerStrip;
  // A tile of 0 stands for strips; the tiled case passes 0 for rowsPerStrip instead.
  s.tile = tile;
  s.rows = Samples(1201, 997, 3, 8);
  return s;
}

// Strips and tiles shared out among threads give the pixels of reading them
// in order, from memory and from a file read where the strips lie.
TEST(TiffRead, SeveralThreadsGiveThePixelsOfOne) {
  struct Case {
    const char* name;
    std::uint16_t compression;
    int rowsPerStrip, tile;
  };
  // The sizes leave a short last piece in most cases: 997 = 332 · 3 + 1 = 76 · 13 + 9 = 124 · 8 +
  // 5. Tiles of 32 need 32 bands, the last with 5 rows of picture, and 38 tiles across, the last
  // with 17 columns.
  const std::vector<Case> cases = {
      {"LZW, 333 strips, the last of one row", COMPRESSION_LZW, 3, 0},
      {"Deflate, 77 strips, the last of 9 rows", COMPRESSION_ADOBE_DEFLATE, 13, 0},
      {"Deflate, 2 strips", COMPRESSION_ADOBE_DEFLATE, 500, 0},
      {"JPEG, 125 strips, the last of 5 rows", COMPRESSION_JPEG, 8, 0},
      {"LZW, 32 bands of tiles, the last cut", COMPRESSION_LZW, 0, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes file = fmttest::WriteTiff(ManyStrips(c.compression, c.rowsPerStrip, c.tile));
    // One thread gives the reference, so the comparison holds for JPEG too, where the decoded
    // pixels are not exactly the samples written.
    const std::vector<std::uint32_t> one = Pixels(DecodeTiff(file.data(), file.size(), nullptr, 1));
    EXPECT_EQ(Pixels(DecodeTiff(file.data(), file.size(), nullptr, 3)), one);
    const std::string name = fmttest::NewTempFile(file);
    // The file's name is removed once the object exists, so a failing check leaves nothing behind.
    // Page therefore has to work from what the object already holds.
    ImagePages pages(name);
    std::remove(name.c_str());
    EXPECT_EQ(Pixels(pages.Page(0, nullptr, 2)), one);
  }
  // Each thread reads the page asked for: the second of two, the first
  // turned negative.
  fmttest::TiffSpec s = ManyStrips(COMPRESSION_NONE, 3);
  s.pages = 2;
  bytes two = fmttest::WriteTiff(s);
  // StripAt looks at the first directory only, so these 333 strips belong to page 0 and page 1
  // keeps its pixels.
  for (std::size_t k = 0; k < 333; ++k) {
    const auto [offset, count] = StripAt(two, k);
    for (std::size_t i = 0; i < count; ++i) two[offset + i] ^= 0xFF;
  }
  TiffPages pages(two.data(), two.size());
  const std::vector<std::uint32_t> second = Pixels(pages.Decode(1, nullptr, 1));
  // The check below means something only if the pages differ; with equal pages, a thread that read
  // page 0 by mistake would go unnoticed.
  ASSERT_NE(Pixels(pages.Decode(0, nullptr, 1)), second);
  EXPECT_EQ(Pixels(pages.Decode(1, nullptr, 3)), second);
}

// A damaged or missing strip fails the page on several threads as it does
// read in order: with the failure of the first such strip.
TEST(TiffRead, BadStripFailsOnSeveralThreadsAsInOrder) {
  for (const std::uint16_t compression : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
    SCOPED_TRACE(compression == COMPRESSION_LZW ? "LZW" : "Deflate");
    const bytes written = fmttest::WriteTiff(ManyStrips(compression, 3));
    const bytes whole = DirectoryFirst(written);
    // The undamaged file must load on three threads, so that the failures below come from the
    // damage done to it.
    ASSERT_EQ(LoadOn(whole, 3), Failure::None);
    // Takes its own copy of the file and overwrites the whole strip with set bits. Neither format
    // can start so: nine set bits are LZW code 511, not yet in the table, and a zlib header's low
    // four bits must be 8, not 15.
    auto damage = [](bytes b, std::size_t strip) {
      const auto [offset, count] = StripAt(b, strip);
      std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(offset), count, std::uint8_t{0xFF});
      return b;
    };
    // Cuts halfway through the strip, so the strips stored before it stay whole and it is the
    // first to lack data.
    auto cutIn = [](const bytes& b, std::size_t strip) {
      const auto [offset, count] = StripAt(b, strip);
      return Cut(b, offset + count / 2);
    };
    struct Case {
      const char* name;
      bytes file;
      Failure want;
    };
    // The last case has two faults of different kinds, which shows whose failure is reported.
    // Strip 250 comes first in order, so Invalid is wanted even if another thread has met the
    // missing data of strip 300.
    const std::vector<Case> cases = {
        {"strip 166 of 333 damaged", damage(whole, 166), Failure::Invalid},
        {"the last strip damaged", damage(whole, 332), Failure::Invalid},
        {"cut in strip 200", cutIn(whole, 200), Failure::Read},
        {"strip 250 damaged, cut in strip 300", cutIn(damage(whole, 250), 300), Failure::Invalid},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(LoadOn(c.file, 1), c.want);
      EXPECT_EQ(LoadOn(c.file, 3), c.want);
    }
  }
}

// Planar alpha is put over white once: the same picture as stored
// contiguously (8 bits exactly; at 16 bits the library narrows before it
// multiplies, a level at most).
TEST(TiffRead, PlanarAlphaIsAppliedOnce) {
  // A second blend would show clearly: black at alpha 128 over white is 127, and blending that
  // again gives about 191, far outside the tolerance below.
  for (const int bits : {8, 16}) {
    for (const std::uint16_t extra : {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_ASSOCALPHA}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + (extra == EXTRASAMPLE_ASSOCALPHA ? "associated" : "unassociated"));
      fmttest::TiffSpec s;
      s.width = 41;
      s.height = 19;
      s.bits = static_cast<std::uint16_t>(bits);
      s.samples = 4;
      s.extra = extra;
      s.rows = Samples(41, 19, 4, bits);
      // Only the associated form needs this. Raw samples may be brighter than their alpha, which
      // stored premultiplied colours must not be.
      if (extra == EXTRASAMPLE_ASSOCALPHA) Premultiply(s.rows, bits);
      const bytes contiguous = fmttest::WriteTiff(s);
      // Only the storage changes between the two files; rows, alpha kind and depth stay the same,
      // so a difference in the pixels comes from the planar route.
      s.planar = true;
      const bytes planar = fmttest::WriteTiff(s);
      const std::vector<std::uint32_t> want = Pixels(LoadImage(contiguous.data(), contiguous.size()));
      const std::vector<std::uint32_t> got = Pixels(LoadImage(planar.data(), planar.size()));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        // Channels are compared one at a time, as a difference of one level in red would be 65536
        // in the packed colour.
        for (int shift = 0; shift < 24; shift += 8) {
          ASSERT_NEAR(static_cast<int>(got[i] >> shift & 0xFF), static_cast<int>(want[i] >> shift & 0xFF), bits == 8 ? 0 : 1)
              << "pixel " << i;
        }
      }
    }
  }
}

// CIELab (and ICCLab) as a colour-managed reader shows it. The references
// are littleCMS's (transicc, Lab D50 to sRGB, relative colorimetric) for
// L* = byte · 100 / 255 and the a*, b* given.
TEST(TiffRead, LabIsShownWithItsWhiteAdapted) {
  // L* is held as an unsigned byte and a*, b* as signed numbers, the way 8-bit CIELab stores them;
  // want is 0xRRGGBB. An l of 128 means L* = 50.2.
  struct Colour {
    std::uint8_t l;
    std::int8_t a, b;
    std::uint32_t want;
  };
  const std::vector<Colour> colours = {
      {255, 0, 0, 0xFFFFFF},     {128, 0, 0, 0x777777},    {0, 0, 0, 0x000000},      {128, 60, -40, 0xBD44BD},
      {191, -30, 50, 0x96C756}, {77, 20, 20, 0x693A29},   {230, -5, 80, 0xF9E434},  {153, 70, 60, 0xFF4829},
  };
  struct Layout {
    const char* name;
    std::uint16_t photometric, bits;
  };
  for (const Layout& layout : {Layout{"CIELab 8", PHOTOMETRIC_CIELAB, 8}, Layout{"CIELab 16", PHOTOMETRIC_CIELAB, 16},
                               Layout{"ICCLab 8", PHOTOMETRIC_ICCLAB, 8}}) {
    SCOPED_TRACE(layout.name);
    fmttest::TiffSpec s;
    s.width = static_cast<int>(colours.size());
    s.height = 1;
    s.photometric = layout.photometric;
    s.bits = layout.bits;
    for (const Colour& c : colours) {
      const bool icc = layout.photometric == PHOTOMETRIC_ICCLAB;
      if (layout.bits == 16) {
        // At 16 bits L* spans the full range, 255 · 257 = 65535, while a* and b* are signed with
        // 256 steps to the unit. A b* of -40 is -10240, stored as 55296.
        const std::uint16_t v[3] = {static_cast<std::uint16_t>(c.l * 257), static_cast<std::uint16_t>(c.a * 256),
                                    static_cast<std::uint16_t>(c.b * 256)};
        s.rows.insert(s.rows.end(), reinterpret_cast<const std::uint8_t*>(v), reinterpret_cast<const std::uint8_t*>(v) + 6);
      } else {
        // ICCLab adds 128 to a* and b* where CIELab keeps two's complement. The same b* of -40 is
        // the byte 88 in the first and 216 in the second.
        s.rows.insert(s.rows.end(), {c.l, static_cast<std::uint8_t>(c.a + (icc ? 128 : 0)),
                                     static_cast<std::uint8_t>(c.b + (icc ? 128 : 0))});
      }
    }
    const bytes file = fmttest::WriteTiff(s);
    const TBitmap b = LoadImage(file.data(), file.size());
    EXPECT_EQ(b.BitCount(), 24);
    for (int x = 0; x < b.Width(); ++x) {
      for (int shift = 0; shift < 24; shift += 8) {
        EXPECT_NEAR(static_cast<int>(Rgb(b, x, 0) >> shift & 0xFF), static_cast<int>(colours[x].want >> shift & 0xFF), 2)
            << "colour " << x;
      }
    }
  }
}

// Lab relative to the white a WhitePoint tag names: D65 Lab of sRGB's white,
// red and a mid grey come out as those colours.
TEST(TiffRead, LabFollowsTheWhitePointTag) {
  fmttest::TiffSpec s;
  s.width = 3;
  s.height = 1;
  s.photometric = PHOTOMETRIC_CIELAB;
  // The x and y of D65. The test above leaves these fields alone, and its references are for D50.
  s.whitePoint[0] = 0.3127f;
  s.whitePoint[1] = 0.3290f;
  // L* as byte · 100 / 255: 255 is 100, 136 is 53.3, 137 is 53.7.
  s.rows = {255, 0, 0, 136, 80, 67, 137, 0, 0};
  const bytes file = fmttest::WriteTiff(s);
  const TBitmap b = LoadImage(file.data(), file.size());
  const std::vector<std::uint32_t> want = {0xFFFFFF, 0xFF0000, 0x808080};
  for (int x = 0; x < 3; ++x) {
    for (int shift = 0; shift < 24; shift += 8) {
      EXPECT_NEAR(static_cast<int>(Rgb(b, x, 0) >> shift & 0xFF), static_cast<int>(want[x] >> shift & 0xFF), 2)
          << "colour " << x;
    }
  }
}

// A colour map's 16-bit entries give their high byte (v·256 and v·257 both
// v, as every reader shows them); a map written with 8-bit values as they are.
TEST(TiffRead, ColourMapsGiveTheirHighBytes) {
  const std::vector<std::uint8_t> levels = {0, 1, 127, 128, 200, 254, 255, 77};
  // Level 254 is stored as 0xFE00, 0xFEFE or plain 254. The first two share the high byte 0xFE,
  // while the last has a high byte of 0 and must be taken as it is.
  for (const int form : {256, 257, 1}) {
    SCOPED_TRACE("entries v*" + std::to_string(form));
    fmttest::TiffSpec s;
    s.width = 8;
    s.height = 1;
    s.photometric = PHOTOMETRIC_PALETTE;
    s.bits = 8;
    s.samples = 1;
    // An 8-bit picture needs a map of 256 entries per channel, though only the first eight are
    // used by the pixels here.
    s.red.assign(256, 0);
    s.green.assign(256, 0);
    s.blue.assign(256, 0);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      s.red[i] = static_cast<std::uint16_t>(levels[i] * form);
      // Blue runs through the levels backwards and green stays 0, so swapped channels would show.
      // Index 1 has red 1 and blue 255, which is 0x0100FF.
      s.blue[i] = static_cast<std::uint16_t>(levels[levels.size() - 1 - i] * form);
      s.rows.push_back(static_cast<std::uint8_t>(i));
    }
    const bytes file = fmttest::WriteTiff(s);
    const TBitmap b = LoadImage(file.data(), file.size());
    EXPECT_EQ(b.BitCount(), 8);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(Rgb(b, static_cast<int>(i), 0), std::uint32_t{levels[i]} << 16 | levels[levels.size() - 1 - i]) << i;
    }
  }
}

// Samples of any depth packed from the left, as TIFF stores them (whole
// bytes in host order).
bytes PackSamples(const std::vector<std::int64_t>& values, int bits) {
  bytes out;
  if (bits % 8 == 0) {
    for (const std::int64_t v : values) {
      // The conversion keeps the two's complement pattern, so a signed -128 at 8 bits comes out as
      // the byte 0x80.
      const auto u = static_cast<std::uint64_t>(v);
      for (int i = 0; i < bits / 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    return out;
  }
  // Bits gather in acc and leave as soon as eight are held, so fewer than eight wait between
  // values. The 12-bit samples 0, 2048, 4095 give 00 08 00 FF and leave the four bits of an F
  // waiting. Older bits stay above the held ones and are dropped by the narrowing cast.
  std::uint64_t acc = 0;
  int held = 0;
  for (const std::int64_t v : values) {
    acc = acc << bits | (static_cast<std::uint64_t>(v) & ((1u << bits) - 1));
    held += bits;
    while (held >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (held - 8)));
      held -= 8;
    }
  }
  // The last byte is filled with zero bits on the right: the 2-bit samples 0, 1, 2, 3, 2 give 0x1B
  // and then 0x80.
  if (held > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - held)));
  return out;
}

// Grey at every depth the peers read becomes the 8-bit grey ramp: widened or
// narrowed as (v·255 + ⌊max/2⌋) / max, signed samples offset by 2^(n-1).
TEST(TiffRead, GreyDepthsBecomeTheGreyRamp) {
  struct Case {
    const char* name;
    std::uint16_t bits, sampleFormat, photometric;
    std::vector<std::int64_t> samples;
    std::vector<int> want;
  };
  const std::uint16_t uint = SAMPLEFORMAT_UINT, sint = SAMPLEFORMAT_INT;
  // The wanted levels follow the formula above with the division rounded down. At 12 bits 1000
  // gives (255000 + 2047) / 4095 = 62. A signed 16-bit -1 is first moved to 32767, which gives
  // 127. Min-is-white takes the result from 255, so 5 of 15 is 170 and not 85.
  const std::vector<Case> cases = {
      {"2 bits", 2, uint, PHOTOMETRIC_MINISBLACK, {0, 1, 2, 3, 2}, {0, 85, 170, 255, 170}},
      {"4 bits", 4, uint, PHOTOMETRIC_MINISBLACK, {0, 5, 15, 8, 1}, {0, 85, 255, 136, 17}},
      {"4 bits min-is-white", 4, uint, PHOTOMETRIC_MINISWHITE, {0, 15, 5}, {255, 0, 170}},
      {"12 bits", 12, uint, PHOTOMETRIC_MINISBLACK, {0, 2048, 4095, 1000, 4000}, {0, 128, 255, 62, 249}},
      {"signed 8 bits", 8, sint, PHOTOMETRIC_MINISBLACK, {-128, 0, 127, -1}, {0, 128, 255, 127}},
      {"signed 16 bits", 16, sint, PHOTOMETRIC_MINISBLACK, {-32768, -1, 0, 32767}, {0, 127, 128, 255}},
      {"signed 32 bits", 32, sint, PHOTOMETRIC_MINISBLACK, {INT_MIN, 0, INT_MAX}, {0, 128, 255}},
      {"32 bits", 32, uint, PHOTOMETRIC_MINISBLACK, {0, 0x80000000LL, 0xFFFFFFFFLL, 0x00FFFFFF}, {0, 128, 255, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmttest::TiffSpec s;
    s.width = static_cast<int>(c.samples.size());
    s.height = 2;
    s.photometric = c.photometric;
    s.bits = c.bits;
    s.samples = 1;
    s.sampleFormat = c.sampleFormat;
    // One row is packed alone and then used twice, because each TIFF row begins on a whole byte.
    // Packing both rows as one run would start the second in the middle of a byte at 2, 4 or 12
    // bits.
    const bytes row = PackSamples(c.samples, c.bits);
    s.rows = row;
    s.rows.insert(s.rows.end(), row.begin(), row.end());
    const bytes file = fmttest::WriteTiff(s);
    const TBitmap b = LoadImage(file.data(), file.size());
    ASSERT_EQ(b.BitCount(), 8);
    // With a grey ramp as the palette, the index bytes compared below are the grey levels
    // themselves.
    EXPECT_TRUE(formats::IsGreyRamp(b.Format()));
    for (int y = 0; y < 2; ++y) {
      for (std::size_t x = 0; x < c.want.size(); ++x) {
        EXPECT_EQ(b.ScanLine(y)[x], c.want[x]) << x << "," << y;
      }
    }
  }
}

// Grey with alpha is put over white in the grey ramp, as PNG's is.
TEST(TiffRead, GreyWithAlphaStaysGrey) {
  fmttest::TiffSpec s;
  s.width = 4;
  s.height = 1;
  s.photometric = PHOTOMETRIC_MINISBLACK;
  s.samples = 2;
  s.extra = EXTRASAMPLE_UNASSALPHA;
  // Pairs of grey and alpha. Over white, 90 at alpha 30 is 90 · 30 / 255 + 225, rounded to 236 or
  // 0xEC; alpha 0 gives white whatever the grey beneath.
  s.rows = {0, 128, 200, 255, 10, 0, 90, 30};
  bytes file = fmttest::WriteTiff(s);
  TBitmap b = LoadImage(file.data(), file.size());
  ASSERT_EQ(b.BitCount(), 8);
  EXPECT_EQ(Pixels(b), (std::vector<std::uint32_t>{0x7F7F7F, 0xC8C8C8, 0xFFFFFF, 0xECECEC}));
  s.extra = EXTRASAMPLE_ASSOCALPHA;
  // The greys are already multiplied here, so only the white is added: 25 at alpha 30 gives 25 +
  // 225 = 250, or 0xFA.
  s.rows = {0, 128, 200, 255, 0, 0, 25, 30};
  file = fmttest::WriteTiff(s);
  b = LoadImage(file.data(), file.size());
  EXPECT_EQ(Pixels(b), (std::vector<std::uint32_t>{0x7F7F7F, 0xC8C8C8, 0xFFFFFF, 0xFAFAFA}));
}

// Layouts not read fail as damaged files do, a second line saying which.
TEST(TiffRead, LayoutsNotReadNameThemselves) {
  fmttest::TiffSpec floating;
  floating.width = 2;
  floating.height = 1;
  floating.photometric = PHOTOMETRIC_MINISBLACK;
  floating.samples = 1;
  floating.bits = 32;
  floating.sampleFormat = SAMPLEFORMAT_IEEEFP;
  // Two samples of four bytes each; the CMYK picture below also needs 8 bytes, as two pixels of
  // four 8-bit inks.
  floating.rows = bytes(8, 0);
  fmttest::TiffSpec cmyk;
  cmyk.width = 2;
  cmyk.height = 1;
  cmyk.photometric = PHOTOMETRIC_SEPARATED;
  cmyk.samples = 4;
  cmyk.rows = bytes(8, 9);
  for (const auto& [spec, what] : {std::pair{floating, "floating-point"}, std::pair{cmyk, "CMYK"}}) {
    const bytes file = fmttest::WriteTiff(spec);
    try {
      (void)LoadImage(file.data(), file.size());
      // Records the failure without leaving the loop, so the other layout is still tried.
      ADD_FAILURE() << what << " loaded";
    } catch (const EInvalidGraphic& e) {
      const std::string text = e.what();
      // The newline belongs to the comparison: the usual message must be the whole first line, and
      // the layout's name is then looked for in the text.
      EXPECT_EQ(text.substr(0, msg::InvalidBitmap.size() + 1), std::string(msg::InvalidBitmap) + "\n");
      EXPECT_NE(text.find(what), std::string::npos) << text;
    }
  }
}

// Pixels come as stored in every layout, whatever the Orientation tag says;
// the tag is told to whoever asks.
TEST(TiffRead, PixelsAsStoredWhateverTheOrientation) {
  for (const bool planar : {false, true}) {
    for (const std::uint16_t orientation : {ORIENTATION_TOPLEFT, ORIENTATION_BOTRIGHT, ORIENTATION_RIGHTTOP}) {
      SCOPED_TRACE(std::string(planar ? "planar" : "contiguous") + ", orientation " + std::to_string(orientation));
      fmttest::TiffSpec s;
      s.width = 7;
      s.height = 5;
      s.planar = planar;
      s.orientation = orientation;
      s.rows = Samples(7, 5, 3, 8);
      const bytes file = fmttest::WriteTiff(s);
      formats::PictureTags tags;
      const TBitmap b = LoadImage(file.data(), file.size(), &tags);
      EXPECT_EQ(tags.orientation, orientation);
      // RIGHTTOP describes a quarter turn, and applying it would give a picture 5 wide. The width
      // is checked first, as the loops below rely on it.
      ASSERT_EQ(b.Width(), 7);
      for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) {
          // The expected colour comes straight from the samples written, so a picture flipped, or
          // turned by 180 degrees for BOTRIGHT, would fail at once.
          const std::uint8_t* p = s.rows.data() + (y * 7 + x) * 3;
          ASSERT_EQ(Rgb(b, x, y), std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]) << x << "," << y;
        }
      }
    }
  }
}

}  // namespace

// From the readers' first tests.
namespace {

using fmttest::AllRgb;
using fmttest::Grey;
using fmttest::PackRows;
using fmttest::Sample;

// TIFF pages of every kind read, strips and tiles, every compression.
TEST(TiffRead, KindsAndCompressions) {
  struct Case {
    const char* name;
    std::uint16_t photometric, bits, samples, extra;
    std::uint16_t compression;
    int tile;
    int bitCount;
  };
  const std::vector<Case> cases = {
      {"min-is-white G4", PHOTOMETRIC_MINISWHITE, 1, 1, 0, COMPRESSION_CCITTFAX4, 0, 1},
      {"min-is-black G3", PHOTOMETRIC_MINISBLACK, 1, 1, 0, COMPRESSION_CCITTFAX3, 0, 1},
      {"bilevel PackBits tiles", PHOTOMETRIC_MINISBLACK, 1, 1, 0, COMPRESSION_PACKBITS, 16, 1},
      {"grey 8 LZW", PHOTOMETRIC_MINISBLACK, 8, 1, 0, COMPRESSION_LZW, 0, 8},
      {"grey 16 Deflate tiles", PHOTOMETRIC_MINISBLACK, 16, 1, 0, COMPRESSION_ADOBE_DEFLATE, 16, 8},
      {"min-is-white grey 8", PHOTOMETRIC_MINISWHITE, 8, 1, 0, COMPRESSION_NONE, 0, 8},
      {"palette 8", PHOTOMETRIC_PALETTE, 8, 1, 0, COMPRESSION_PACKBITS, 0, 8},
      {"palette 4 tiles", PHOTOMETRIC_PALETTE, 4, 1, 0, COMPRESSION_NONE, 16, 8},
      {"RGB 8", PHOTOMETRIC_RGB, 8, 3, 0, COMPRESSION_NONE, 0, 24},
      {"RGB 16 LZW tiles", PHOTOMETRIC_RGB, 16, 3, 0, COMPRESSION_LZW, 16, 24},
      {"RGBA 8 unassociated", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_ADOBE_DEFLATE, 0, 24},
      {"RGBA 16 associated", PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE, 0, 24},
  };
  // Neither side is a multiple of 8 or 16, so packed rows end inside a byte and tiles of 16 reach
  // past the right and bottom edges.
  const int width = 37, height = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmttest::TiffSpec s;
    s.width = width;
    s.height = height;
    s.photometric = c.photometric;
    s.bits = c.bits;
    s.samples = c.samples;
    s.extra = c.extra;
    s.compression = c.compression;
    s.tile = c.tile;
    s.xRes = 300;
    s.yRes = 300;
    // Rounded up to whole bytes: 37 bilevel pixels take 5 bytes, and 37 of 4 bits take 19.
    const std::size_t rowBytes = (std::size_t{width} * c.bits * c.samples + 7) / 8;
    bytes rows;
    for (int y = 0; y < height; ++y) {
      bytes row = PackRows(width, 1, c.samples, c.bits == 16 ? 8 : c.bits);
      for (int x = 0; x < width; ++x) {
        for (int ch = 0; ch < c.samples; ++ch) {
          if (c.bits == 16) {
            std::uint16_t v = static_cast<std::uint16_t>(Sample(x, y, ch, 16));
            // Premultiplied with the same rounding down as in the expected value further below;
            // the two have to stay alike for the exact comparison to hold.
            if (c.extra == EXTRASAMPLE_ASSOCALPHA && ch < 3) v = static_cast<std::uint16_t>(v * std::uint64_t{Sample(x, y, 3, 16)} / 65535);
            rows.insert(rows.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 2);
          }
        }
      }
      if (c.bits != 16) {
        // PackRows builds the picture from its top row, so y + 1 rows are made and only the last,
        // row y, is kept.
        row = PackRows(width, y + 1, c.samples, c.bits);
        rows.insert(rows.end(), row.end() - static_cast<std::ptrdiff_t>(rowBytes), row.end());
      }
    }
    s.rows = rows;
    if (c.photometric == PHOTOMETRIC_PALETTE) {
      // The map has 2^bits entries, and each channel follows a different slope to tell them apart.
      // Red wraps at 16 bits: entry 100 is 100000 - 65536 = 34464.
      for (int i = 0; i < (1 << c.bits); ++i) {
        s.red.push_back(static_cast<std::uint16_t>(i * 1000));
        s.green.push_back(static_cast<std::uint16_t>(65535 - i * 200));
        s.blue.push_back(static_cast<std::uint16_t>(i * 257));
      }
    }
    const bytes tiff = fmttest::WriteTiff(s);
    const TBitmap b = LoadImage(tiff.data(), tiff.size());
    ASSERT_EQ(b.Width(), width);
    ASSERT_EQ(b.Height(), height);
    EXPECT_EQ(b.BitCount(), c.bitCount);
    // 300 dots per inch are 300 / 0.0254 = 11811 to the metre.
    EXPECT_EQ(b.Format().xPelsPerMeter, 11811);
    // The pixels from the samples the file was made of.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        auto v = [&](int ch) { return Sample(x, y, ch, c.bits); };
        auto narrow = [&](std::uint32_t s) { return c.bits == 16 ? std::uint32_t{formats::Narrow16(s)} : s; };
        std::uint32_t want = 0;
        if (c.bits == 1) {
          // A pixel is white when its bit is 1 under min-is-black or 0 under min-is-white;
          // comparing the two conditions covers both.
          want = (v(0) == 1) == (c.photometric == PHOTOMETRIC_MINISBLACK) ? 0xFFFFFF : 0;
        } else if (c.photometric == PHOTOMETRIC_MINISBLACK) {
          want = Grey(narrow(v(0)));
        } else if (c.photometric == PHOTOMETRIC_MINISWHITE) {
          want = Grey(255 - v(0));
        } else if (c.photometric == PHOTOMETRIC_PALETTE) {
          const std::size_t i = v(0);
          // Colour maps give their entries' high bytes.
          want = (std::uint32_t{s.red[i]} >> 8 << 16) | (std::uint32_t{s.green[i]} >> 8 << 8) | (s.blue[i] >> 8);
        } else {
          std::uint32_t ch[3];
          for (int k = 0; k < 3; ++k) {
            if (c.extra == EXTRASAMPLE_UNASSALPHA) {
              ch[k] = formats::OverWhite8(v(k), v(3));
            } else if (c.extra == EXTRASAMPLE_ASSOCALPHA) {
              const std::uint32_t a = v(3), stored = static_cast<std::uint32_t>(v(k) * std::uint64_t{a} / 65535);
              // White adds 65535 - a to each stored colour at 16 bits, and only the sum is
              // narrowed. Narrowing the parts first could round to another level.
              ch[k] = formats::Narrow16(std::min<std::uint32_t>(65535, stored + 65535 - a));
            } else {
              ch[k] = narrow(v(k));
            }
          }
          want = (ch[0] << 16) | (ch[1] << 8) | ch[2];
        }
        ASSERT_EQ(Rgb(b, x, y), want) << x << "," << y;
      }
    }
  }
}

// A multi-page file gives its first page; JPEG-in-TIFF reads.
TEST(TiffRead, FirstPageAndJpegCompression) {
  fmttest::TiffSpec s;
  s.width = 16;
  s.height = 16;
  s.rows = PackRows(16, 16, 3, 8);
  s.pages = 3;
  const bytes multi = fmttest::WriteTiff(s);
  int w = 0, h = 0;
  // The reference is the fixture's own read of the same file, which also fills in w and h.
  EXPECT_EQ(AllRgb(LoadImage(multi.data(), multi.size())), fmttest::ReadTiffRgb(multi, w, h));
  s.pages = 1;
  s.compression = COMPRESSION_JPEG;
  // JPEG strips must hold whole blocks of rows, a multiple of 8 or, with halved chroma, of 16.
  // Here 16 rows make the picture a single strip.
  s.rowsPerStrip = 16;
  const bytes jpeg = fmttest::WriteTiff(s);
  const std::vector<std::uint32_t> library = fmttest::ReadTiffRgb(jpeg, w, h);
  const std::vector<std::uint32_t> ours = AllRgb(LoadImage(jpeg.data(), jpeg.size()));
  ASSERT_EQ(ours.size(), library.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // JPEG decoding and the conversion from YCbCr may round differently on the two routes, so each
    // channel may be off by 2.
    for (int sh = 0; sh < 24; sh += 8) ASSERT_NEAR(static_cast<int>((ours[i] >> sh) & 0xFF), static_cast<int>((library[i] >> sh) & 0xFF), 2);
  }
}

}  // namespace
