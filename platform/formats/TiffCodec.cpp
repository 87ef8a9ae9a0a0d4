#include "platform/formats/TiffCodec.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/formats/DocumentOutput.h"
#include "platform/formats/DocumentWriter.h"
#include "platform/formats/LabColour.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/TiffLibrary.h"
#include "platform/graphics/PixelBuffer.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/FileReplacement.h"
#include "platform/sysutils/Processors.h"

namespace {

// One allocation of the library may be at most this large (a strip, a tile, a
// table): enough for an uncompressed strip of the largest picture's rows.
constexpr tmsize_t kMaxSingleAllocation = tmsize_t{1} << 30;
// Strips written: about this many bytes of raw rows each.
constexpr std::size_t kStripBytes = 256 * 1024;
constexpr double kCentimetresPerMetre = 100.0;
constexpr double kInchesPerMetre = 10000.0 / 254.0;

// The file in memory, as the library reads and writes it.
struct MemoryFile {
  const std::uint8_t* in = nullptr;  // reading
  std::vector<std::uint8_t>* out = nullptr;  // writing
  int fd = -1;  // reading from an open file instead (see ReadFromFile)
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  bool truncated = false;  // a read went past the end
};

tmsize_t ReadFromFile(MemoryFile& f, void* buf, tmsize_t n);

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n < 0) return -1;
  if (f->fd >= 0) return ReadFromFile(*f, buf, n);
  const std::uint64_t left = f->pos < f->size ? f->size - f->pos : 0;
  const auto count = static_cast<tmsize_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n)));
  if (count < n) f->truncated = true;
  const std::uint8_t* from = f->in != nullptr ? f->in : f->out->data();
  if (count > 0) std::memcpy(buf, from + f->pos, static_cast<std::size_t>(count));
  f->pos += static_cast<std::uint64_t>(count);
  return count;
}

tmsize_t WriteProc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->out == nullptr || n < 0) return -1;
  const std::uint64_t end = f->pos + static_cast<std::uint64_t>(n);
  if (end > f->out->size()) f->out->resize(end);
  std::memcpy(f->out->data() + f->pos, buf, static_cast<std::size_t>(n));
  f->pos = end;
  f->size = std::max<std::uint64_t>(f->size, end);
  return n;
}

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->size;
  f->pos = base + off;
  return f->pos;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// The library's messages go nowhere: failures are told by return values and
// reported with this program's own texts.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffDeleter {
  void operator()(TIFF* t) const { LibTiff().TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, TiffDeleter>;

// A file opened on the given procedures, the library's messages kept quiet
// and one allocation bounded.
Tiff OpenOn(thandle_t handle, const char* mode, TIFFReadWriteProc read, TIFFReadWriteProc write, TIFFSeekProc seek,
            TIFFSizeProc size) {
  // Messages from calls that have no file to report to use the global handlers.
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    LibTiff().TIFFSetErrorHandler(nullptr);
    LibTiff().TIFFSetWarningHandler(nullptr);
  });
  const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(LibTiff().TIFFOpenOptionsAlloc(),
                                                                             LibTiff().TIFFOpenOptionsFree);
  if (!options) throw std::bad_alloc();
  LibTiff().TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxSingleAllocation);
  LibTiff().TIFFOpenOptionsSetErrorHandlerExtR(options.get(), Quiet, nullptr);
  LibTiff().TIFFOpenOptionsSetWarningHandlerExtR(options.get(), Quiet, nullptr);
  return Tiff(LibTiff().TIFFClientOpenExt("", mode, handle, read, write, seek, CloseProc, size, MapProc, UnmapProc,
                                          options.get()));
}

Tiff Open(MemoryFile& file, const char* mode) { return OpenOn(&file, mode, ReadProc, WriteProc, SeekProc, SizeProc); }

[[noreturn]] void FailRead(const MemoryFile& file) {
  if (file.truncated) ThrowReadError();
  ThrowInvalidBitmap();
}

// A layout this reader does not turn into pixels: the damaged-file text, and
// on a second line what it is.
[[noreturn]] void Unsupported(const std::string& what) {
  throw EInvalidGraphic(std::string(msg::InvalidBitmap) + "\nTIFF pages with " + what + " are not read");
}

// How a page becomes a TBitmap.
enum class Shape { Bilevel, Grey, GreyAlpha, Indexed, Rgb, Lab, ViaRgba };

struct Page {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT, extraCount = 0, extra = EXTRASAMPLE_UNSPECIFIED;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  double whiteX = formats::kD50x, whiteY = formats::kD50y;  // CIELab's white
  Shape shape = Shape::ViaRgba;
};

// Grey depths read: those of PNG, and 12 and 32 bits, which scanners and
// measuring instruments write (signed samples at 8, 16 and 32 bits).
bool IsGreyDepth(const Page& p) {
  const bool isSigned = p.sampleFormat == SAMPLEFORMAT_INT;
  switch (p.bits) {
    case 2:
    case 4:
    case 12: return !isSigned;
    case 8:
    case 16:
    case 32: return true;
    default: return false;
  }
}

// "photometric 5, 8 bits, 4 samples": a layout, for the failure's second line.
std::string Layout(const Page& p) {
  return "photometric " + std::to_string(p.photometric) + ", " + std::to_string(p.bits) + " bits, " +
         std::to_string(p.samples) + " samples";
}

Page ReadPage(TIFF* tif) {
  Page p;
  LibTiff().TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
  LibTiff().TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
  LibTiff().TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
  LibTiff().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
  LibTiff().TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p.planar);
  LibTiff().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p.sampleFormat);
  LibTiff().TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &p.orientation);
  if (!LibTiff().TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric)) ThrowInvalidBitmap();
  std::uint16_t* extras = nullptr;
  if (LibTiff().TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &p.extraCount, &extras) && p.extraCount > 0) p.extra = extras[0];
  if (p.sampleFormat == SAMPLEFORMAT_IEEEFP || p.sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP) {
    Unsupported("floating-point samples");
  }
  if (p.sampleFormat != SAMPLEFORMAT_UINT && p.sampleFormat != SAMPLEFORMAT_VOID &&
      p.sampleFormat != SAMPLEFORMAT_INT) {
    Unsupported("complex samples");
  }
  if (p.photometric == PHOTOMETRIC_SEPARATED) Unsupported("CMYK or other inks");
  const bool isSigned = p.sampleFormat == SAMPLEFORMAT_INT;
  const bool contig = p.planar == PLANARCONFIG_CONTIG || p.samples == 1;
  const bool grey = p.photometric == PHOTOMETRIC_MINISWHITE || p.photometric == PHOTOMETRIC_MINISBLACK;
  const bool lab = p.photometric == PHOTOMETRIC_CIELAB || p.photometric == PHOTOMETRIC_ICCLAB;
  if (grey && p.samples == 1 && p.bits == 1 && !isSigned) {
    p.shape = Shape::Bilevel;
  } else if (grey && p.samples == 1 && IsGreyDepth(p)) {
    p.shape = Shape::Grey;
  } else if (isSigned) {
    Unsupported("signed samples, " + Layout(p) + ",");
  } else if (grey && contig && p.samples == 2 && (p.bits == 8 || p.bits == 16)) {
    p.shape = Shape::GreyAlpha;
  } else if (p.photometric == PHOTOMETRIC_PALETTE && p.samples == 1 && p.bits <= 8) {
    p.shape = Shape::Indexed;
  } else if (p.photometric == PHOTOMETRIC_RGB && contig && (p.bits == 8 || p.bits == 16) &&
             (p.samples == 3 || p.samples == 4)) {
    p.shape = Shape::Rgb;
  } else if (lab && contig && p.samples == 3 && (p.bits == 8 || p.bits == 16)) {
    p.shape = Shape::Lab;
    float* white = nullptr;
    if (LibTiff().TIFFGetField(tif, TIFFTAG_WHITEPOINT, &white) && white != nullptr) {
      p.whiteX = white[0];
      p.whiteY = white[1];
    }
  } else {
    char why[1024];
    if (!LibTiff().TIFFRGBAImageOK(tif, why)) Unsupported(Layout(p));
    p.shape = Shape::ViaRgba;
  }
  return p;
}

std::uint16_t Sample16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);  // the library gives samples in host order
  return v;
}

std::uint32_t Sample32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Grey samples of any depth read into levels 0..255: widened or narrowed by
// the rule of PixelRules.h, signed samples offset to unsigned first (-2^(n-1)
// becomes 0), min-is-white turned round.
void GreyRow(const Page& p, const std::uint8_t* in, std::uint8_t* out) {
  const std::size_t w = p.width;
  // Offsetting a two's-complement sample by 2^(n-1) flips its sign bit.
  const std::uint32_t sign = p.sampleFormat == SAMPLEFORMAT_INT ? 1u << (p.bits - 1) : 0u;
  switch (p.bits) {
    case 8:
      for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<std::uint8_t>(in[x] ^ sign);
      break;
    case 12:
      // Packed, the first sample in the high bits: a pair of samples in 3 bytes.
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* b = in + x / 2 * 3;
        const std::uint32_t v = x % 2 == 0 ? (b[0] << 4) | (b[1] >> 4) : ((b[1] & 0x0Fu) << 8) | b[2];
        out[x] = formats::NarrowBits(v, 12);
      }
      break;
    case 16:
      for (std::size_t x = 0; x < w; ++x) out[x] = formats::Narrow16(Sample16(in + 2 * x) ^ sign);
      break;
    case 32:
      for (std::size_t x = 0; x < w; ++x) out[x] = formats::NarrowBits(Sample32(in + 4 * x) ^ sign, 32);
      break;
    default: {  // 2 and 4 bits: v * 255 / max is exact
      formats::UnpackSamples(in, p.bits, w, out);
      const unsigned scale = 255u / ((1u << p.bits) - 1);
      for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<std::uint8_t>(out[x] * scale);
    }
  }
  if (p.photometric == PHOTOMETRIC_MINISWHITE) {
    for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<std::uint8_t>(255 - out[x]);
  }
}

// A sample after the colours is alpha only when the file says so.
bool HasAlpha(const Page& p, std::size_t colours) {
  return p.samples > colours && p.extraCount > 0 && p.extra != EXTRASAMPLE_UNSPECIFIED;
}

// A channel at 8 or 16 bits of a pixel of `colours` channels, put over white.
// Associated alpha is already multiplied in: only the paper is added.
std::uint8_t OverWhite(const Page& p, std::size_t colours, const std::uint8_t* in, std::size_t x, std::size_t c) {
  const std::size_t n = p.samples;
  const bool alpha = HasAlpha(p, colours);
  const bool associated = p.extra == EXTRASAMPLE_ASSOCALPHA;
  // Min-is-white grey is turned round before it is put on the paper.
  const std::uint32_t flip = p.photometric == PHOTOMETRIC_MINISWHITE ? 0xFFFFu : 0u;
  if (p.bits == 16) {
    const std::uint32_t s = Sample16(in + 2 * (n * x + c)) ^ flip;
    const std::uint32_t a = alpha ? Sample16(in + 2 * (n * x + colours)) : 65535u;
    return !alpha     ? formats::Narrow16(s)
           : associated ? formats::Narrow16(std::min<std::uint32_t>(65535u, s + (65535u - a)))
                        : formats::OverWhite16(s, a);
  }
  const std::uint32_t s = in[n * x + c] ^ (flip & 0xFFu);
  const std::uint32_t a = alpha ? in[n * x + colours] : 255u;
  return !alpha       ? static_cast<std::uint8_t>(s)
         : associated ? static_cast<std::uint8_t>(std::min<std::uint32_t>(255u, s + (255u - a)))
                      : formats::OverWhite8(s, a);
}

// L*a*b* samples: CIELab stores a* and b* signed, ICCLab offset by half the
// range; both relative to the WhitePoint tag's white (D50 without one).
void LabRow(const Page& p, const std::uint8_t* in, std::uint8_t* out) {
  const bool icc = p.photometric == PHOTOMETRIC_ICCLAB;
  const formats::LabToSrgb toSrgb(p.whiteX, p.whiteY);
  for (std::size_t x = 0; x < p.width; ++x) {
    double l = 0, a = 0, b = 0;
    if (p.bits == 16) {
      std::uint16_t s[3];
      std::memcpy(s, in + 6 * x, sizeof s);
      l = s[0] * 100.0 / 65535;
      a = icc ? s[1] / 256.0 - 128 : static_cast<std::int16_t>(s[1]) / 256.0;
      b = icc ? s[2] / 256.0 - 128 : static_cast<std::int16_t>(s[2]) / 256.0;
    } else {
      const std::uint8_t* s = in + 3 * x;
      l = s[0] * 100.0 / 255;
      a = icc ? s[1] - 128.0 : static_cast<std::int8_t>(s[1]);
      b = icc ? s[2] - 128.0 : static_cast<std::int8_t>(s[2]);
    }
    const formats::Srgb c = toSrgb(l, a, b);
    out[3 * x] = c.b;
    out[3 * x + 1] = c.g;
    out[3 * x + 2] = c.r;
  }
}

// One row of decoded samples into a TBitmap row.
void ConvertRow(const Page& p, const std::uint8_t* in, std::uint8_t* out) {
  const std::size_t w = p.width;
  const bool white = p.photometric == PHOTOMETRIC_MINISWHITE;
  switch (p.shape) {
    case Shape::Bilevel: {
      const std::size_t bytes = (w + 7) / 8;
      for (std::size_t i = 0; i < bytes; ++i) out[i] = white ? static_cast<std::uint8_t>(~in[i]) : in[i];
      if (w % 8 != 0) out[bytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> (w % 8));
      break;
    }
    case Shape::Grey: GreyRow(p, in, out); break;
    case Shape::GreyAlpha:
      for (std::size_t x = 0; x < w; ++x) out[x] = OverWhite(p, 1, in, x, 0);
      break;
    case Shape::Indexed: formats::UnpackSamples(in, p.bits, w, out); break;
    case Shape::Rgb:
      if (p.bits == 8 && !HasAlpha(p, 3)) {  // the common case, kept to a plain copy
        const std::size_t n = p.samples;
        for (std::size_t x = 0; x < w; ++x) {
          out[3 * x] = in[n * x + 2];
          out[3 * x + 1] = in[n * x + 1];
          out[3 * x + 2] = in[n * x];
        }
        break;
      }
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 3; ++c) out[3 * x + 2 - c] = OverWhite(p, 3, in, x, c);
      }
      break;
    case Shape::Lab: LabRow(p, in, out); break;
    case Shape::ViaRgba: break;
  }
}

TBitmapFormat FormatOf(TIFF* tif, const Page& p) {
  TBitmapFormat f;
  switch (p.shape) {
    case Shape::Bilevel: f = TBitmapFormat::Monochrome(); break;
    case Shape::Grey:
    case Shape::GreyAlpha: f = formats::GreyFormat(); break;
    case Shape::Indexed: {
      std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!LibTiff().TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) ThrowInvalidBitmap();
      const std::size_t n = std::size_t{1} << p.bits;
      // Writers store an 8-bit colour v as v·256 or v·257, and some as v
      // itself (every entry below 256): the high byte, or the value itself,
      // is the colour every reader shows. The 16-bit channel rule would be a
      // level off for v·256.
      bool eightBit = true;
      for (std::size_t i = 0; i < n; ++i) eightBit = eightBit && r[i] < 256 && g[i] < 256 && b[i] < 256;
      auto narrow = [&](std::uint16_t v) { return static_cast<std::uint8_t>(eightBit ? v : v >> 8); };
      std::vector<std::uint32_t> table(n);
      for (std::size_t i = 0; i < n; ++i) table[i] = formats::TableEntry(narrow(r[i]), narrow(g[i]), narrow(b[i]));
      f = formats::IndexedFormat(std::move(table));
      break;
    }
    case Shape::Rgb:
    case Shape::Lab:
    case Shape::ViaRgba: f = TBitmapFormat::Display(); break;
  }
  float x = 0, y = 0;
  std::uint16_t unit = RESUNIT_INCH;
  LibTiff().TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (LibTiff().TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && LibTiff().TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
    const double scale = unit == RESUNIT_CENTIMETER ? kCentimetresPerMetre / kInchesPerMetre
                         : unit == RESUNIT_INCH     ? 1.0
                                                    : 0.0;
    f.xPelsPerMeter = formats::PerInchToPerMetre(x * scale);
    f.yPelsPerMeter = formats::PerInchToPerMetre(y * scale);
  }
  return f;
}

// The page cut into units the library decodes one at a time, each into rows
// of its own: its strips, or bands of tiles across the picture.
struct Units {
  bool tiled = false;
  std::uint32_t rows = 0;   // rows per unit (strip or tile length; the last may have fewer)
  std::uint32_t count = 0;  // units in the page
  std::uint32_t tileWidth = 0;
  tmsize_t rowSize = 0;     // bytes of a decoded row of the page
  tmsize_t unitSize = 0;    // bytes of a decoded strip or tile
  tmsize_t tileRow = 0;     // bytes of a decoded row of a tile
  std::size_t bitsPerPixel = 0;
};

Units UnitsOf(TIFF* tif, const Page& p) {
  Units u;
  u.tiled = LibTiff().TIFFIsTiled(tif) != 0;
  u.rowSize = LibTiff().TIFFScanlineSize(tif);
  if (u.tiled) {
    LibTiff().TIFFGetField(tif, TIFFTAG_TILEWIDTH, &u.tileWidth);
    LibTiff().TIFFGetField(tif, TIFFTAG_TILELENGTH, &u.rows);
    u.unitSize = LibTiff().TIFFTileSize(tif);
    u.tileRow = LibTiff().TIFFTileRowSize(tif);
    if (u.tileWidth == 0 || u.rows == 0 || u.unitSize <= 0 || u.tileRow <= 0 || u.rowSize <= 0) ThrowInvalidBitmap();
    // Tiles start on whole bytes, as their widths are multiples of 16.
    u.bitsPerPixel = std::size_t{p.bits} * (p.planar == PLANARCONFIG_CONTIG ? p.samples : 1);
  } else {
    u.rows = p.height;
    LibTiff().TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &u.rows);
    u.rows = std::clamp<std::uint32_t>(u.rows, 1, p.height);
    u.unitSize = LibTiff().TIFFStripSize(tif);
    if (u.unitSize <= 0 || u.rowSize <= 0) ThrowInvalidBitmap();
  }
  u.count = (p.height - 1) / u.rows + 1;
  return u;
}

// Decodes units into the page's rows, with buffers of its own: one per
// thread.
class UnitReader {
 public:
  UnitReader(const Units& u, const Page& p)
      : u_(u), p_(p), unit_(static_cast<std::size_t>(u.unitSize)),
        band_(u.tiled ? static_cast<std::size_t>(u.rowSize) * u.rows : 0) {}

  // Unit i into rows (rows[y] is row y of the TBitmap); false when the
  // library fails on it.
  bool Read(TIFF* tif, std::uint32_t i, std::uint8_t* const* rows) {
    const std::uint32_t y = i * u_.rows;
    const std::uint32_t count = std::min(u_.rows, p_.height - y);
    const auto rowSize = static_cast<std::size_t>(u_.rowSize);
    const std::uint8_t* decoded = unit_.data();
    if (u_.tiled) {
      // The band of tiles assembled into whole rows.
      for (std::uint32_t x = 0; x < p_.width; x += u_.tileWidth) {
        if (LibTiff().TIFFReadTile(tif, unit_.data(), x, y, 0, 0) != u_.unitSize) return false;
        const std::size_t offset = x * u_.bitsPerPixel / 8;
        const std::size_t bytes = std::min(static_cast<std::size_t>(u_.tileRow), rowSize - offset);
        for (std::uint32_t r = 0; r < count; ++r) {
          std::memcpy(band_.data() + r * rowSize + offset, unit_.data() + r * static_cast<std::size_t>(u_.tileRow), bytes);
        }
      }
      decoded = band_.data();
    } else {
      const auto want = static_cast<tmsize_t>(rowSize * count);
      if (LibTiff().TIFFReadEncodedStrip(tif, LibTiff().TIFFComputeStrip(tif, y, 0), unit_.data(), want) != want) {
        return false;
      }
    }
    for (std::uint32_t r = 0; r < count; ++r) ConvertRow(p_, decoded + r * rowSize, rows[y + r]);
    return true;
  }

 private:
  const Units& u_;
  const Page& p_;
  // Large ones (a strip of many rows, a band of tiles) on huge pages, whose
  // first touch costs far less than that of small pages.
  PixelBuffer unit_, band_;
};

// Every unit read in order on the one handle; the first that fails fails
// the page.
void DecodeUnits(TIFF* tif, const MemoryFile& file, const Page& p, const Units& u, std::uint8_t* const* rows) {
  UnitReader reader(u, p);
  for (std::uint32_t i = 0; i < u.count; ++i) {
    if (!reader.Read(tif, i, rows)) FailRead(file);
  }
}

// Decoding set up alike on every handle of the page.
void PrepareDecoding(TIFF* tif, const Page& p) {
  std::uint16_t compression = COMPRESSION_NONE;
  LibTiff().TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (p.shape == Shape::Rgb && compression == COMPRESSION_JPEG) {
    // YCbCr JPEG data is given as RGB by the library.
    LibTiff().TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
}

// A thread decodes at least this many bytes of rows: a second thread with
// its handle on the file costs about 0.4 ms of processor time here (its
// start, its first memory, the directory read again), and LZW decodes a MiB
// in about 4 ms.
constexpr std::size_t kBytesPerThread = std::size_t{1} << 20;
constexpr int kMaxDecodeThreads = 8;

// How many threads share the page's units: at most `threads` (0: every
// processor), at most one per unit and per kBytesPerThread of rows.
int DecodeThreads(const Page& p, const Units& u, int threads) {
  if (threads <= 0) threads = std::min(AvailableProcessors(), kMaxDecodeThreads);
  const std::size_t bytes = static_cast<std::size_t>(u.rowSize) * p.height;
  const std::size_t byBytes = std::max<std::size_t>(1, bytes / kBytesPerThread);
  return static_cast<int>(std::min({static_cast<std::size_t>(threads), static_cast<std::size_t>(u.count), byBytes}));
}

// The units shared out among threads, each with a handle of its own on the
// same file (the library's handles are not shared between threads) at the
// page's directory; the calling thread is one of them. False when any unit
// or handle fails: the caller then reads the page in order for the failure
// it would have met first. Every thread has ended when it returns.
bool DecodeUnitsInParallel(const MemoryFile& file, std::uint64_t directory, const Page& p, const Units& u,
                           std::uint8_t* const* rows, int threads) {
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&]() noexcept {
    try {
      MemoryFile own;
      own.in = file.in;
      own.fd = file.fd;
      own.size = file.size;
      const Tiff tif = Open(own, "rm");
      bool ready = tif != nullptr;
      if (ready && LibTiff().TIFFCurrentDirOffset(tif.get()) != directory) {
        ready = LibTiff().TIFFSetSubDirectory(tif.get(), directory) != 0;
      }
      if (!ready) {
        failed = true;
        return;
      }
      PrepareDecoding(tif.get(), p);
      UnitReader reader(u, p);
      for (std::uint32_t i = next++; i < u.count && !failed; i = next++) {
        if (!reader.Read(tif.get(), i, rows)) failed = true;
      }
    } catch (...) {
      failed = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads) - 1);
    for (int t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads to be had: those there are share the units
      }
    }
    work();
  }  // joined
  return !failed;
}

// Whether a strip or tile of the page reaches past the end of the file: a
// file cut short, however the library noticed.
bool EndsEarly(TIFF* tif, const MemoryFile& file) {
  const std::uint32_t count =
      LibTiff().TIFFIsTiled(tif) ? LibTiff().TIFFNumberOfTiles(tif) : LibTiff().TIFFNumberOfStrips(tif);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t offset = LibTiff().TIFFGetStrileOffset(tif, i);
    const std::uint64_t bytes = LibTiff().TIFFGetStrileByteCount(tif, i);
    if (offset > file.size || bytes > file.size - offset) return true;
  }
  return false;
}

struct RgbaImage {
  TIFFRGBAImage image{};
  bool begun = false;
  ~RgbaImage() {
    if (begun) LibTiff().TIFFRGBAImageEnd(&image);
  }
};

// Pages the library turns into RGBA itself (YCbCr, planar, old JPEG). It
// stops at the first strip or tile that fails, so nothing of the raster it
// never wrote is shown. Its pixels come as stored, whatever the Orientation
// tag says, as every other layout's do. Its colours come with the alpha
// multiplied in (it multiplies unassociated alpha itself).
void DecodeViaRgba(TIFF* tif, const MemoryFile& file, const Page& p, TBitmap& bitmap) {
  RgbaImage rgba;
  char why[1024] = "";
  if (!LibTiff().TIFFRGBAImageBegin(&rgba.image, tif, 1, why)) Unsupported(Layout(p));
  rgba.begun = true;
  rgba.image.req_orientation = rgba.image.orientation;
  // Not zero-filled: a file that claims a large picture and fails early
  // touches little of it.
  const std::unique_ptr<std::uint32_t[]> raster(new std::uint32_t[std::size_t{p.width} * p.height]);
  if (!LibTiff().TIFFRGBAImageGet(&rgba.image, raster.get(), p.width, p.height)) {
    if (EndsEarly(tif, file)) ThrowReadError();
    FailRead(file);
  }
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* out = bitmap.ScanLine(static_cast<int>(y));
    const std::uint32_t* in = raster.get() + std::size_t{y} * p.width;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint32_t paper = 255u - TIFFGetA(in[x]);
      out[3 * x] = static_cast<std::uint8_t>(std::min(255u, TIFFGetB(in[x]) + paper));
      out[3 * x + 1] = static_cast<std::uint8_t>(std::min(255u, TIFFGetG(in[x]) + paper));
      out[3 * x + 2] = static_cast<std::uint8_t>(std::min(255u, TIFFGetR(in[x]) + paper));
    }
  }
}

// The page of the directory the library is at.
TBitmap DecodeDirectory(const Tiff& tif, const MemoryFile& file, formats::PictureTags* tags, int threads);
// The picture as the directory the library is making, then written.
void WriteDirectory(TIFF* t, const TBitmap& bitmap);

}  // namespace

bool IsTiff(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return false;
  const bool little = data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0;
  const bool big = data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43);
  return little || big;
}

TBitmap DecodeTiff(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags, int threads) {
  // Loaded before Open, whose std::call_once no exception may leave.
  LibTiff(LibraryUse::Read);
  MemoryFile file;
  file.in = data;
  file.size = size;
  const Tiff tif = Open(file, "rm");
  if (!tif) FailRead(file);
  return DecodeDirectory(tif, file, tags, threads);
}

namespace {

TBitmap DecodeDirectory(const Tiff& tif, const MemoryFile& file, formats::PictureTags* tags, int threads) {
  Page p = ReadPage(tif.get());
  if (p.width == 0 || p.height == 0) ThrowInvalidBitmap();
  if (tags != nullptr && p.orientation >= 1 && p.orientation <= formats::kOrientationLast) {
    tags->orientation = p.orientation;
  }
  // The size bound, from the directory, before any pixel is decoded.
  TBitmap::CheckReadSize(p.width, p.height);
  const TBitmapFormat format = FormatOf(tif.get(), p);
  TBitmap bitmap(static_cast<int>(p.width), static_cast<int>(p.height), format);
  PrepareDecoding(tif.get(), p);
  if (p.shape == Shape::ViaRgba) {
    DecodeViaRgba(tif.get(), file, p, bitmap);
    return bitmap;
  }
  const Units units = UnitsOf(tif.get(), p);
  std::vector<std::uint8_t*> rows(p.height);
  for (std::uint32_t y = 0; y < p.height; ++y) rows[y] = bitmap.ScanLine(static_cast<int>(y));
  // Old-style JPEG keeps state from one strip to the next: read in order.
  std::uint16_t compression = COMPRESSION_NONE;
  LibTiff().TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
  const int n = compression == COMPRESSION_OJPEG ? 1 : DecodeThreads(p, units, threads);
  if (n > 1 &&
      DecodeUnitsInParallel(file, LibTiff().TIFFCurrentDirOffset(tif.get()), p, units, rows.data(), n)) {
    return bitmap;
  }
  DecodeUnits(tif.get(), file, p, units, rows.data());
  return bitmap;
}

}  // namespace

std::vector<std::uint8_t> EncodeTiff(const TBitmap& bitmap) {
  if (bitmap.Empty()) return {};
  LibTiff(LibraryUse::Write);
  std::vector<std::uint8_t> bytes;
  MemoryFile file;
  file.out = &bytes;
  Tiff tif = Open(file, "w");
  if (!tif) ThrowWriteError();
  WriteDirectory(tif.get(), bitmap);
  tif.reset();
  return bytes;
}

namespace {

void WriteDirectory(TIFF* t, const TBitmap& bitmap) {
  const TBitmapFormat& f = bitmap.Format();
  const auto w = static_cast<std::uint32_t>(bitmap.Width());
  const auto h = static_cast<std::uint32_t>(bitmap.Height());
  using formats::WrittenKind;
  const WrittenKind kind = formats::WrittenKindOf(f);
  LibTiff().TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  LibTiff().TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  LibTiff().TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  LibTiff().TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  const std::uint16_t samples = kind == WrittenKind::Rgb ? 3 : 1;
  const std::uint16_t bits = kind == WrittenKind::Bilevel ? 1 : 8;
  LibTiff().TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  LibTiff().TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  std::vector<std::uint16_t> red, green, blue;
  const bool mostlyBlack = kind == WrittenKind::Bilevel && formats::MostlyBlack(bitmap);
  if (kind == WrittenKind::Bilevel) {
    // Group 4 has the shorter codes for long runs of the colour it calls
    // white: a page (mostly paper) is written min-is-white, a mostly black
    // picture min-is-black (2 % smaller on the benchmark's threshold result).
    LibTiff().TIFFSetField(t, TIFFTAG_PHOTOMETRIC, mostlyBlack ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE);
    LibTiff().TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    LibTiff().TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);  // Group 4 codes a page as one strip
  } else {
    LibTiff().TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                           kind == WrittenKind::Rgb       ? PHOTOMETRIC_RGB
                           : kind == WrittenKind::Indexed ? PHOTOMETRIC_PALETTE
                                                          : PHOTOMETRIC_MINISBLACK);
    LibTiff().TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    LibTiff().TIFFSetField(t, TIFFTAG_PREDICTOR, kind == WrittenKind::Indexed ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL);
    const std::size_t rowBytes = std::size_t{w} * samples;
    LibTiff().TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(std::max<std::size_t>(1, kStripBytes / rowBytes)));
    if (kind == WrittenKind::Indexed) {
      const std::vector<std::uint32_t> table = bitmap.ColorTable();
      red.assign(256, 0);
      green.assign(256, 0);
      blue.assign(256, 0);
      for (std::size_t i = 0; i < table.size() && i < 256; ++i) {
        red[i] = static_cast<std::uint16_t>(((table[i] >> 16) & 0xFF) * 257);
        green[i] = static_cast<std::uint16_t>(((table[i] >> 8) & 0xFF) * 257);
        blue[i] = static_cast<std::uint16_t>((table[i] & 0xFF) * 257);
      }
      LibTiff().TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }
  }
  if (f.xPelsPerMeter > 0 && f.yPelsPerMeter > 0) {
    LibTiff().TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    LibTiff().TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(f.xPelsPerMeter / kCentimetresPerMetre));
    LibTiff().TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(f.yPelsPerMeter / kCentimetresPerMetre));
  }

  const tmsize_t rowSize = LibTiff().TIFFScanlineSize(t);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rowSize));
  std::vector<std::uint32_t> scratch;
  for (std::uint32_t y = 0; y < h; ++y) {
    formats::WrittenRow(bitmap, kind, static_cast<int>(y), row.data(), scratch);
    // Min-is-white: a set bit is black.
    if (kind == WrittenKind::Bilevel && !mostlyBlack) {
      for (std::uint8_t& b : row) b = static_cast<std::uint8_t>(~b);
    }
    if (LibTiff().TIFFWriteScanline(t, row.data(), y, 0) < 0) ThrowWriteError();
  }
  if (!LibTiff().TIFFWriteDirectory(t)) ThrowWriteError();
}

}  // namespace

// ---------------------------------------------------------------------------
// Every page of a file, one at a time.

namespace {

// A regular file read where the library asks, by offset: a document of
// hundreds of pages is never held whole.
tmsize_t ReadFromFile(MemoryFile& f, void* buf, tmsize_t n) {
  std::size_t got = 0;
  try {
    got = ReadFileAt(f.fd, f.pos, static_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n));
  } catch (const std::exception&) {
    return -1;  // no exception crosses the library
  }
  if (got < static_cast<std::size_t>(n)) f.truncated = true;
  f.pos += got;
  return static_cast<tmsize_t>(got);
}

}  // namespace

struct TiffPages::State {
  MemoryFile file;
  Tiff tif;
};

TiffPages::TiffPages(const std::uint8_t* data, std::size_t size) : state_(std::make_unique<State>()) {
  state_->file.in = data;
  state_->file.size = size;
  Open();
}

TiffPages::TiffPages(int fd, std::uint64_t size) : state_(std::make_unique<State>()) {
  state_->file.fd = fd;
  state_->file.size = size;
  Open();
}

TiffPages::~TiffPages() = default;

void TiffPages::Open() {
  LibTiff(LibraryUse::Read);
  state_->tif = ::Open(state_->file, "rm");
  if (!state_->tif) FailRead(state_->file);
  // Counting follows the chain of directories without reading their
  // pixels; it stops at a loop or a broken link.
  count_ = LibTiff().TIFFNumberOfDirectories(state_->tif.get());
  if (count_ == 0) FailRead(state_->file);
}

void TiffPages::Select(std::size_t index) {
  if (index >= count_ || !LibTiff().TIFFSetDirectory(state_->tif.get(), static_cast<tdir_t>(index))) {
    FailRead(state_->file);
  }
}

TiffPages::Size TiffPages::PageSize(std::size_t index) {
  Select(index);
  Size size;
  LibTiff().TIFFGetField(state_->tif.get(), TIFFTAG_IMAGEWIDTH, &size.width);
  LibTiff().TIFFGetField(state_->tif.get(), TIFFTAG_IMAGELENGTH, &size.height);
  return size;
}

TBitmap TiffPages::Decode(std::size_t index, formats::PictureTags* tags, int threads) {
  Select(index);
  state_->file.truncated = false;
  return DecodeDirectory(state_->tif, state_->file, tags, threads);
}

// ---------------------------------------------------------------------------
// Group 4 data for other containers, and documents of many pages.

Group4Page EncodeGroup4(const TBitmap& bitmap) {
  // The TIFF writer's own coding, taken from the one strip it writes.
  const std::vector<std::uint8_t> tiff = EncodeTiff(bitmap);
  LibTiff(LibraryUse::Read);
  MemoryFile file;
  file.in = tiff.data();
  file.size = tiff.size();
  const Tiff tif = Open(file, "rm");
  std::uint16_t compression = COMPRESSION_NONE, photometric = PHOTOMETRIC_MINISWHITE;
  std::uint64_t* counts = nullptr;
  if (!tif || !LibTiff().TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression) ||
      compression != COMPRESSION_CCITTFAX4 ||
      !LibTiff().TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) ||
      !LibTiff().TIFFGetField(tif.get(), TIFFTAG_STRIPBYTECOUNTS, &counts) || counts == nullptr) {
    ThrowWriteError();
  }
  Group4Page page;
  page.data.resize(static_cast<std::size_t>(counts[0]));
  const auto size = static_cast<tmsize_t>(page.data.size());
  if (LibTiff().TIFFReadRawStrip(tif.get(), 0, page.data.data(), size) != size) ThrowWriteError();
  page.blackIs1 = photometric == PHOTOMETRIC_MINISBLACK;
  return page;
}

namespace {

// Small writes (directories, their tables, the header) as the file holds
// them now: linking a new directory reads back the last one's entry count and
// link. Strips, the bulk, are only passed on.
constexpr std::size_t kKeptWrite = 4096;

struct DocumentFile {
  DocumentOutput* output = nullptr;
  std::uint64_t size = 0, pos = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> kept;
  bool failed = false;
};

tmsize_t DocumentRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<DocumentFile*>(h);
  auto it = f->kept.upper_bound(f->pos);
  if (n < 0 || it == f->kept.begin()) return -1;
  --it;
  const std::uint64_t from = f->pos - it->first;
  if (from + static_cast<std::uint64_t>(n) > it->second.size()) return -1;
  std::memcpy(buf, it->second.data() + from, static_cast<std::size_t>(n));
  f->pos += static_cast<std::uint64_t>(n);
  return n;
}

tmsize_t DocumentWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<DocumentFile*>(h);
  if (n < 0) return -1;
  const auto* data = static_cast<const std::uint8_t*>(buf);
  const auto size = static_cast<std::size_t>(n);
  try {
    f->output->WriteAt(f->pos, data, size);
  } catch (const std::exception&) {
    f->failed = true;
    return -1;  // no exception crosses the library
  }
  // Kept copies this write covers take its bytes.
  for (auto& [at, bytes] : f->kept) {
    const std::uint64_t lo = std::max(at, f->pos), hi = std::min(at + bytes.size(), f->pos + size);
    if (lo < hi) std::memcpy(bytes.data() + (lo - at), data + (lo - f->pos), static_cast<std::size_t>(hi - lo));
  }
  if (size <= kKeptWrite) f->kept[f->pos].assign(data, data + size);
  f->pos += size;
  f->size = std::max(f->size, f->pos);
  return n;
}

toff_t DocumentSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<DocumentFile*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->size;
  f->pos = base + off;
  return f->pos;
}

toff_t DocumentSize(thandle_t h) { return static_cast<DocumentFile*>(h)->size; }

struct HeldPage : CodedPage {
  explicit HeldPage(TBitmap p) : picture(std::move(p)) {}
  TBitmap picture;
};

class TiffDocument : public DocumentWriter {
 public:
  explicit TiffDocument(std::unique_ptr<DocumentOutput> output) : final_(std::move(output)) {
    // A pipe cannot go back to link the directories: the document is made
    // in memory and sent whole.
    file_.output = final_->Sequential() ? (held_ = DocumentOutput::ToMemory(whole_)).get() : final_.get();
    LibTiff(LibraryUse::Write);
    tif_ = OpenDocument();
    if (!tif_) ThrowWriteError();
  }

  // libtiff codes a page as it writes its directory: the coded page is the
  // picture itself (a shared copy).
  [[nodiscard]] std::unique_ptr<CodedPage> Code(const TBitmap& page) const override {
    if (page.Empty()) return nullptr;
    return std::make_unique<HeldPage>(page);
  }

  void Add(std::unique_ptr<CodedPage> coded) override {
    if (!coded) return;
    WriteDirectory(tif_.get(), static_cast<const HeldPage&>(*coded).picture);
    if (file_.failed) ThrowWriteError();
    ++pages_;
  }

  void Finish() override {
    tif_.reset();  // writes nothing more once every directory is written
    if (file_.failed) ThrowWriteError();
    if (held_) {
      held_->Commit();
      final_->WriteAt(0, whole_.data(), whole_.size());
    }
    final_->Commit();
  }

  [[nodiscard]] std::size_t PageCount() const override { return pages_; }

 private:
  Tiff OpenDocument() { return OpenOn(&file_, "w", DocumentRead, DocumentWrite, DocumentSeek, DocumentSize); }

  std::unique_ptr<DocumentOutput> final_, held_;
  std::vector<std::uint8_t> whole_;
  DocumentFile file_;
  Tiff tif_;
  std::size_t pages_ = 0;
};

}  // namespace

std::unique_ptr<DocumentWriter> CreateTiffDocument(std::unique_ptr<DocumentOutput> output) {
  return std::make_unique<TiffDocument>(std::move(output));
}
