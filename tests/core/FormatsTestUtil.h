#pragma once
// Fixtures for the format tests, made with the libraries' own low-level
// writers and readers, never through bmpfx's codecs: files whose pixels the
// test chose, and the pixels of files bmpfx wrote, as the library reads them.

#include <spng.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <algorithm>
#include <jpeglib.h>
#include <stdexcept>
#include <vector>

#include "platform/formats/PixelRules.h"
#include "platform/graphics/TBitmap.h"

namespace fmttest {

using bytes = std::vector<std::uint8_t>;

struct PngSpec {
  int width = 0, height = 0;
  std::uint8_t colorType = SPNG_COLOR_TYPE_TRUECOLOR, depth = 8;
  bool interlaced = false;
  bytes rows;  // as the PNG stores them (big-endian 16-bit samples)
  std::vector<std::uint32_t> palette;  // 0xRRGGBB
  bool hasTrns = false;
  std::uint16_t trnsGrey = 0;
  std::uint16_t trnsRed = 0, trnsGreen = 0, trnsBlue = 0;  // the key colour of RGB files
  std::vector<std::uint8_t> trnsAlpha;  // palette alpha
  std::uint32_t ppmX = 0, ppmY = 0;
};

inline bytes WritePng(const PngSpec& s) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr h{};
  h.width = static_cast<std::uint32_t>(s.width);
  h.height = static_cast<std::uint32_t>(s.height);
  h.color_type = s.colorType;
  h.bit_depth = s.depth;
  h.interlace_method = s.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  int err = spng_set_ihdr(ctx, &h);
  if (!s.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(s.palette.size());
    for (std::size_t i = 0; i < s.palette.size(); ++i) {
      plte.entries[i].red = static_cast<std::uint8_t>(s.palette[i] >> 16);
      plte.entries[i].green = static_cast<std::uint8_t>(s.palette[i] >> 8);
      plte.entries[i].blue = static_cast<std::uint8_t>(s.palette[i]);
    }
    err = err ? err : spng_set_plte(ctx, &plte);
  }
  if (s.hasTrns) {
    spng_trns t{};
    t.gray = s.trnsGrey;
    t.red = s.trnsRed;
    t.green = s.trnsGreen;
    t.blue = s.trnsBlue;
    t.n_type3_entries = static_cast<std::uint32_t>(s.trnsAlpha.size());
    for (std::size_t i = 0; i < s.trnsAlpha.size(); ++i) t.type3_alpha[i] = s.trnsAlpha[i];
    err = err ? err : spng_set_trns(ctx, &t);
  }
  if (s.ppmX != 0) {
    spng_phys p{s.ppmX, s.ppmY, 1};
    err = err ? err : spng_set_phys(ctx, &p);
  }
  // Big-endian samples as stored: the raw form.
  err = err ? err : spng_encode_image(ctx, s.rows.data(), s.rows.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  void* out = err ? nullptr : spng_get_png_buffer(ctx, &len, &err);
  spng_ctx_free(ctx);
  if (out == nullptr) throw std::runtime_error("fixture PNG not written: " + std::string(spng_strerror(err)));
  bytes png(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + len);
  std::free(out);
  return png;
}

// A PNG's pixels as 0xRRGGBB, alpha dropped (what the library itself gives).
inline std::vector<std::uint32_t> ReadPngRgb(const bytes& png, int& width, int& height) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr h{};
  std::size_t size = 0;
  int err = spng_get_ihdr(ctx, &h);
  err = err ? err : spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  bytes rgba(size);
  err = err ? err : spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0);
  spng_ctx_free(ctx);
  if (err) throw std::runtime_error("PNG not read back: " + std::string(spng_strerror(err)));
  width = static_cast<int>(h.width);
  height = static_cast<int>(h.height);
  std::vector<std::uint32_t> out(rgba.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (rgba[4 * i] << 16) | (rgba[4 * i + 1] << 8) | rgba[4 * i + 2];
  return out;
}

// TIFF in memory, read and written through a temporary file (the library's
// ordinary way in).

// A new temporary file holding content, by its name (the caller removes it).
inline std::string NewTempFile(const bytes& content = {}) {
  std::string name = (std::filesystem::temp_directory_path() / "bmpfx-fixture-XXXXXX").string();
  const int fd = mkstemp(name.data());
  const bool written =
      fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (fd >= 0) close(fd);
  if (!written) throw std::runtime_error("no temporary file");
  return name;
}

inline bytes FileBytes(std::FILE* f) {
  bytes out;
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// The bytes of a fixture file the library wrote, which is then removed.
inline bytes TakeFile(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  bytes out = FileBytes(f);
  std::fclose(f);
  std::remove(name);
  return out;
}

struct TiffSpec {
  int width = 0, height = 0;
  std::uint16_t photometric = PHOTOMETRIC_RGB, bits = 8, samples = 3;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t extra = 0;  // EXTRASAMPLE_* of a fourth sample, 0 for none
  int tile = 0;             // tile size (multiple of 16), 0 for strips
  int rowsPerStrip = 3;
  bytes rows;  // samples in host order, rows packed as the library takes them
  std::vector<std::uint16_t> red, green, blue;  // colour map
  float xRes = 0, yRes = 0;  // dots per inch
  int pages = 1;
  bool planar = false;       // one plane per sample (rows still given contiguous)
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  std::uint16_t orientation = 0;  // 0: no tag
  float whitePoint[2] = {0, 0};   // chromaticity x, y; 0: no tag
};

inline bytes WriteTiff(const TiffSpec& s) {
  const std::string temp = NewTempFile();
  const char* name = temp.c_str();
  TIFF* t = TIFFOpen(name, "w");
  for (int page = 0; page < s.pages; ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.sampleFormat);
    if (s.orientation != 0) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
    if (s.whitePoint[1] > 0) TIFFSetField(t, TIFFTAG_WHITEPOINT, s.whitePoint);
    if (s.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGQUALITY, 100);
    // YCbCr JPEG is written from RGB rows, the library converting them.
    if (s.compression == COMPRESSION_JPEG && s.photometric == PHOTOMETRIC_YCBCR) {
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (s.extra != 0) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &s.extra);
    if (!s.red.empty()) TIFFSetField(t, TIFFTAG_COLORMAP, s.red.data(), s.green.data(), s.blue.data());
    if (s.xRes > 0) {
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(t, TIFFTAG_XRESOLUTION, s.xRes);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, s.yRes);
    }
    if (s.planar) {
      // Samples of whole bytes, each plane's rows gathered from the contiguous ones.
      const std::size_t sampleBytes = s.bits / 8, pixel = sampleBytes * s.samples;
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
      bytes plane(static_cast<std::size_t>(s.width) * sampleBytes);
      for (std::uint16_t c = 0; c < s.samples; ++c) {
        for (int y = 0; y < s.height; ++y) {
          for (int x = 0; x < s.width; ++x) {
            const std::size_t from = (static_cast<std::size_t>(y) * s.width + x) * pixel + c * sampleBytes;
            std::memcpy(plane.data() + x * sampleBytes, s.rows.data() + from, sampleBytes);
          }
          TIFFWriteScanline(t, plane.data(), y, c);
        }
      }
      TIFFWriteDirectory(t);
      continue;
    }
    const tmsize_t rowSize = TIFFScanlineSize(t);
    if (s.tile > 0) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
      const std::size_t bitsPerPixel = std::size_t{s.bits} * s.samples;
      bytes tile(static_cast<std::size_t>(TIFFTileSize(t)));
      for (int y = 0; y < s.height; y += s.tile) {
        for (int x = 0; x < s.width; x += s.tile) {
          std::fill(tile.begin(), tile.end(), 0);
          const std::size_t tileRow = static_cast<std::size_t>(TIFFTileRowSize(t));
          for (int r = 0; r < s.tile && y + r < s.height; ++r) {
            const std::size_t from = static_cast<std::size_t>(y + r) * rowSize + x * bitsPerPixel / 8;
            const std::size_t n = std::min<std::size_t>(tileRow, rowSize - x * bitsPerPixel / 8);
            std::memcpy(tile.data() + r * tileRow, s.rows.data() + from, n);
          }
          TIFFWriteTile(t, tile.data(), x, y, 0, 0);
        }
      }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
      for (int y = 0; y < s.height; ++y) {
        TIFFWriteScanline(t, const_cast<std::uint8_t*>(s.rows.data()) + y * rowSize, y, 0);
      }
    }
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return TakeFile(name);
}

// A TIFF's first page as 0xRRGGBB, top row first, as the library gives it.
inline std::vector<std::uint32_t> ReadTiffRgb(const bytes& tiff, int& width, int& height) {
  const std::string temp = NewTempFile(tiff);
  const char* name = temp.c_str();
  TIFF* t = TIFFOpen(name, "r");
  std::remove(name);
  if (t == nullptr) throw std::runtime_error("TIFF not read back");
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint32_t> rgba(std::size_t{w} * h);
  const int ok = TIFFReadRGBAImageOriented(t, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  if (!ok) throw std::runtime_error("TIFF pixels not read back");
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  for (std::uint32_t& p : rgba) p = (TIFFGetR(p) << 16) | (TIFFGetG(p) << 8) | TIFFGetB(p);
  return rgba;
}

// A JPEG of the given 8-bit samples (1 or 3 per pixel).
inline bytes WriteJpeg(int width, int height, int components, const bytes& samples, bool progressive, int quality = 95,
                       int density = 0, const std::function<void(jpeg_compress_struct&)>& tune = nullptr) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  if (density > 0) {
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(density);
  }
  if (tune) tune(c);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + static_cast<std::size_t>(y) * width * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  bytes jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

// A JPEG's pixels as the library decodes them, 0xRRGGBB.
inline std::vector<std::uint32_t> ReadJpegRgb(const bytes& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<std::uint32_t> out;
  bytes row(d.output_width * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
    for (std::size_t x = 0; x < d.output_width; ++x) out.push_back((row[3 * x] << 16) | (row[3 * x + 1] << 8) | row[3 * x + 2]);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// The CRC of PNG chunks.
inline std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A TIFF whose directory claims the spec's size but holds a one-byte strip.
inline bytes WriteTiffHeaderOnly(const TiffSpec& s) {
  const std::string temp = NewTempFile();
  const char* name = temp.c_str();
  TIFF* t = TIFFOpen(name, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
  std::uint8_t one = 0;
  TIFFWriteRawStrip(t, 0, &one, 1);
  TIFFWriteDirectory(t);
  TIFFClose(t);
  return TakeFile(name);
}

// Shared by the readers' and writers' tests.
// 0xRRGGBB of a TBitmap pixel (GetPixel gives 0x00BBGGRR).
inline std::uint32_t Rgb(const TBitmap& b, int x, int y) { return RowPixelToColor(b.GetPixel(x, y)); }

inline std::vector<std::uint32_t> AllRgb(const TBitmap& b) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.push_back(Rgb(b, x, y));
  }
  return out;
}

inline std::uint32_t Grey(std::uint32_t v) { return v * 0x010101u; }

// A sample at (x, y, channel) of the given depth, covering the whole range.
inline std::uint32_t Sample(int x, int y, int c, int depth) {
  const std::uint32_t max = (1u << depth) - 1;
  return static_cast<std::uint32_t>((x * 37 + y * 101 + c * 59 + x * y) * (depth == 16 ? 257 : 1)) & max;
}

// Rows of samples as a PNG stores them (packed below 8 bits, big-endian 16).
inline bytes PackRows(int width, int height, int channels, int depth) {
  bytes rows;
  for (int y = 0; y < height; ++y) {
    std::uint32_t acc = 0;
    int bits = 0;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint32_t v = Sample(x, y, c, depth);
        if (depth == 16) {
          rows.push_back(static_cast<std::uint8_t>(v >> 8));
          rows.push_back(static_cast<std::uint8_t>(v));
        } else if (depth == 8) {
          rows.push_back(static_cast<std::uint8_t>(v));
        } else {
          acc = (acc << depth) | v;
          bits += depth;
          if (bits == 8) {
            rows.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            bits = 0;
          }
        }
      }
    }
    if (bits > 0) rows.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  }
  return rows;
}

inline std::uint32_t Widen(std::uint32_t v, int depth) { return depth == 16 ? formats::Narrow16(v) : v * 255 / ((1u << depth) - 1); }


}  // namespace fmttest
