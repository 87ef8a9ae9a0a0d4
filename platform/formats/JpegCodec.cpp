#include "platform/formats/JpegCodec.h"

#include <csetjmp>
#include <jerror.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/formats/ExifOrientation.h"
#include "platform/formats/JpegLibrary.h"
#include "platform/formats/PixelRules.h"
#include "platform/graphics/Darkest.h"
#include "platform/graphics/RowsDone.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/Processors.h"

namespace {

// Progressive files may hold any number of scans, each a pass over the whole
// picture; real files have at most a few dozen.
constexpr int kMaxScans = 1000;
constexpr long kMaxMemory = 1L << 31;
constexpr int kDensityPerInch = 1;
constexpr int kDensityPerCentimetre = 2;
// The library scales while decoding in eighths of the full size.
constexpr int kEighths = 8;
// APP1 segments, where EXIF data sits, are kept for its orientation.
constexpr int kExifMarker = JPEG_APP0 + 1;
constexpr unsigned kMaxSegment = 0xFFFF;
// Samples of 8 bits, the only ones a PDF reader takes from a JPEG.
constexpr int kPlainPrecision = 8;

enum class Failure { None, Invalid, Truncated, Memory };

// The library's error and message hooks: a fatal error jumps back into
// DecodeInto (whose frame holds nothing with a destructor), messages are
// never printed, and the end of the data is noted.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  Failure failure = Failure::None;
  bool endedEarly = false;
  bool garbage = false;  // bytes that belong to no segment were skipped
};

// Past the end of the data the library reads an end marker it made up, and
// whatever fails then (a segment, a scan cut in half) failed for the cut,
// unless garbage had been skipped before the data ran out.
bool Cut(const ErrorManager& err) { return err.endedEarly && !err.garbage; }

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->failure = cinfo->err->msg_code == JERR_OUT_OF_MEMORY ? Failure::Memory
                 : Cut(*err)                                ? Failure::Truncated
                                                            : Failure::Invalid;
  std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) err->endedEarly = true;
  // Made-up data past the end is skipped as garbage too: only garbage before
  // the end counts.
  if (level < 0 && cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA && !err->endedEarly) err->garbage = true;
}

void OnProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
      auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
      err->failure = Failure::Invalid;
      std::longjmp(err->jump, 1);
    }
  }
}

// The library's steps, each in a function whose frame holds nothing with a
// destructor, so that a jump out of the library lands safely: false when the
// library failed (err.failure says how).
bool ReadHeader(jpeg_decompress_struct& cinfo, ErrorManager& err, jpeg_progress_mgr& progress,
                const std::uint8_t* data, std::size_t size) {
  if (setjmp(err.jump) != 0) return false;
  LibJpeg().jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);  // jpeg_create_decompress()
  cinfo.progress = &progress;  // creating clears everything but the error hooks
  cinfo.mem->max_memory_to_use = kMaxMemory;
  LibJpeg().jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  LibJpeg().jpeg_save_markers(&cinfo, kExifMarker, kMaxSegment);
  if (LibJpeg().jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    err.failure = Cut(err) ? Failure::Truncated : Failure::Invalid;
    return false;
  }
  return true;
}

// The EXIF orientation of the first APP1 segment that has one, 0 for none.
int Orientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    const int orientation = formats::ExifSegmentOrientation(m->data, m->data_length);
    if (m->marker == kExifMarker && orientation != 0) return orientation;
  }
  return 0;
}

// Rows first..last-1 (last past the picture: to its end) into the sink, one
// at a time, as the library makes them; the rows above first are skipped,
// their codes decoded but no pixel made. A part that ends above the last row
// leaves the rest of the file unread.
bool ReadRowRangeInto(jpeg_decompress_struct& cinfo, ErrorManager& err, JDIMENSION first, JDIMENSION last,
                      RowSink& sink) {
  if (setjmp(err.jump) != 0) return false;
  LibJpeg().jpeg_start_decompress(&cinfo);
  if (first > 0 && LibJpeg().jpeg_skip_scanlines(&cinfo, first) != first) {
    err.failure = Failure::Invalid;
    return false;
  }
  while (cinfo.output_scanline < std::min(last, cinfo.output_height) && !err.endedEarly) {
    JSAMPROW row = sink.Next();
    if (LibJpeg().jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      err.failure = Failure::Invalid;
      return false;
    }
    sink.Add();
  }
  if (!err.endedEarly && cinfo.output_scanline == cinfo.output_height) LibJpeg().jpeg_finish_decompress(&cinfo);
  if (err.endedEarly) err.failure = Failure::Truncated;
  return !err.endedEarly;
}

bool ReadRowsInto(jpeg_decompress_struct& cinfo, ErrorManager& err, RowSink& sink) {
  return ReadRowRangeInto(cinfo, err, 0, std::numeric_limits<JDIMENSION>::max(), sink);
}

// A picture's rows, each decoded where it lies (JCS_EXT_BGR is a 24-bit
// TBitmap's order).
class PictureRows final : public RowSink {
 public:
  explicit PictureRows(TBitmap& picture) : picture_(picture) {}
  void Start(int /*width*/, int /*height*/) override {}
  std::uint8_t* Next() override { return picture_.ScanLine(y_); }
  void Add() override { ++y_; }

 private:
  TBitmap& picture_;
  int y_ = 0;
};

bool ReadRows(jpeg_decompress_struct& cinfo, ErrorManager& err, TBitmap& bitmap) {
  PictureRows rows(bitmap);
  return ReadRowsInto(cinfo, err, rows);
}

// Each pixel's darkest channel into rows[y] from row `first` on: a colour row
// (JCS_EXT_BGRX) through `scratch`, which stays in the cache, reduced into
// the grey picture, a third of the colour one; a grey row (scratch null)
// straight in. Where `done` is given, the count of rows written is told in it
// a band at a time, all but the picture's last (which the reader tells once
// the file has been read to its end without a fault).
class DarkestRows final : public RowSink {
 public:
  DarkestRows(std::uint8_t* const* rows, std::uint8_t* scratch, int width, int first, int height,
              std::atomic<int>* done)
      : rows_(rows), scratch_(scratch), width_(static_cast<std::size_t>(width)), height_(height), done_(done),
        y_(first) {}
  void Start(int /*width*/, int /*height*/) override {}
  std::uint8_t* Next() override { return scratch_ != nullptr ? scratch_ : rows_[y_]; }
  void Add() override {
    if (scratch_ != nullptr) DarkestOf32(scratch_, width_, rows_[y_]);
    ++y_;
    if (done_ != nullptr && y_ % kRowsTold == 0 && y_ < height_) TellRowsDone(*done_, y_);
  }

 private:
  std::uint8_t* const* rows_;
  std::uint8_t* scratch_;
  std::size_t width_;
  int height_;
  std::atomic<int>* done_;
  int y_;
};

// Owns the decompressor, its error hooks set.
struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  jpeg_progress_mgr progress{};
  Decompressor() {
    cinfo.err = LibJpeg().jpeg_std_error(&err.base);
    err.base.error_exit = OnError;
    err.base.emit_message = OnMessage;
    err.base.output_message = [](j_common_ptr) {};
    progress.progress_monitor = OnProgress;
  }
  ~Decompressor() { LibJpeg().jpeg_destroy_decompress(&cinfo); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
};

// The JFIF density in pixels per metre, left as it is where the file gives
// none.
void ReadDensity(const jpeg_decompress_struct& cinfo, std::int32_t& x, std::int32_t& y) {
  if (!cinfo.saw_JFIF_marker || cinfo.X_density == 0 || cinfo.Y_density == 0) return;
  if (cinfo.density_unit == kDensityPerInch) {
    x = formats::PerInchToPerMetre(cinfo.X_density);
    y = formats::PerInchToPerMetre(cinfo.Y_density);
  } else if (cinfo.density_unit == kDensityPerCentimetre) {
    x = cinfo.X_density * 100;
    y = cinfo.Y_density * 100;
  }
}

// The output size at the scale set in cinfo (the library rounds it up).
bool ScaledSize(jpeg_decompress_struct& cinfo, ErrorManager& err) {
  if (setjmp(err.jump) != 0) return false;
  LibJpeg().jpeg_calc_output_dimensions(&cinfo);
  return true;
}

[[noreturn]] void Fail(Failure failure) {
  if (failure == Failure::Truncated) ThrowReadError();
  if (failure == Failure::Memory) ThrowOutOfMemory();
  ThrowInvalidBitmap();
}

// The header read, a picture of a kind bmpfx reads (not CMYK), its
// orientation told.
void StartDecoding(Decompressor& d, const std::uint8_t* data, std::size_t size, formats::PictureTags* tags) {
  if (!ReadHeader(d.cinfo, d.err, d.progress, data, size)) Fail(d.err.failure);
  if (d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK) ThrowInvalidBitmap();
  if (tags != nullptr && Orientation(d.cinfo) != 0) tags->orientation = Orientation(d.cinfo);
}

}  // namespace

bool IsJpeg(const std::uint8_t* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

TBitmap DecodeJpeg(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags) {
  LibJpeg();  // loaded before the decompressor that it frees
  Decompressor d;
  jpeg_decompress_struct& cinfo = d.cinfo;
  ErrorManager& err = d.err;
  StartDecoding(d, data, size, tags);
  const bool grey = cinfo.num_components == 1;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  TBitmapFormat format = grey ? formats::GreyFormat() : TBitmapFormat::Display();
  ReadDensity(cinfo, format.xPelsPerMeter, format.yPelsPerMeter);
  // The size bound, from the header, before the library sets up any decoding
  // memory.
  TBitmap::CheckReadSize(cinfo.image_width, cinfo.image_height);
  TBitmap bitmap(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), format);
  if (!ReadRows(cinfo, err, bitmap)) Fail(err.failure);
  return bitmap;
}

namespace {

// A large picture of one scan is read by two decompressors at once: the
// first makes the rows above the split, the second skips them and makes the
// rest. Huffman codes cannot be skipped, only decoded without making pixels,
// which costs about half of making them (a 24 MP scan: 40 of 85 ms), so the
// first takes two thirds of the rows: 85 ms became 60.
constexpr std::uint64_t kSplitPixels = std::uint64_t{1} << 20;
constexpr int kSplitNumerator = 2, kSplitDenominator = 3;

// The row where the picture is split between two decompressors, at the top
// of a row of MCUs; 0 where one reads it all: one thread, a small picture,
// or a file of several scans (each decompressor would read every scan before
// its first row) or of arithmetic codes.
int SplitRow(const jpeg_decompress_struct& cinfo, int threads) {
  if (threads <= 0) threads = AvailableProcessors();
  if (threads < 2 || cinfo.progressive_mode || cinfo.arith_code || cinfo.comps_in_scan != cinfo.num_components) {
    return 0;
  }
  if (std::uint64_t{cinfo.image_width} * cinfo.image_height < kSplitPixels) return 0;
  const int band = cinfo.max_v_samp_factor * DCTSIZE;
  const auto split = static_cast<int>(std::uint64_t{cinfo.image_height} * kSplitNumerator / kSplitDenominator);
  return split / band * band;
}

}  // namespace

struct JpegDarkestReader::State {
  State() { LibJpeg(); }  // loaded before the decompressor that it frees
  Decompressor d;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int split = 0;
  TBitmap picture;
  std::vector<std::uint8_t*> rows;  // taken once: the picture may be shared while they are written
  bool grey = false;

  // A row's worth of colour for DarkestRows; empty for a grey file.
  [[nodiscard]] std::vector<std::uint8_t> Scratch() const {
    return std::vector<std::uint8_t>(grey ? 0 : static_cast<std::size_t>(picture.Width()) * 4);
  }
  DarkestRows Rows(std::vector<std::uint8_t>& scratch, int first, std::atomic<int>* done) const {
    return DarkestRows(rows.data(), scratch.empty() ? nullptr : scratch.data(), picture.Width(), first,
                       picture.Height(), done);
  }
};

JpegDarkestReader::JpegDarkestReader(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags,
                                     int threads)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  jpeg_decompress_struct& cinfo = s.d.cinfo;
  StartDecoding(s.d, data, size, tags);
  s.data = data;
  s.size = size;
  s.grey = cinfo.num_components == 1;
  cinfo.out_color_space = s.grey ? JCS_GRAYSCALE : JCS_EXT_BGRX;
  TBitmapFormat format = formats::GreyFormat();
  ReadDensity(cinfo, format.xPelsPerMeter, format.yPelsPerMeter);
  TBitmap::CheckReadSize(cinfo.image_width, cinfo.image_height);
  s.picture = TBitmap(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), format);
  for (int y = 0; y < s.picture.Height(); ++y) s.rows.push_back(s.picture.ScanLine(y));
  s.split = SplitRow(cinfo, threads);
}

JpegDarkestReader::~JpegDarkestReader() = default;

const TBitmap& JpegDarkestReader::Picture() const { return state_->picture; }

void JpegDarkestReader::Read(std::atomic<int>* done) {
  State& s = *state_;
  std::vector<std::uint8_t> scratch = s.Scratch();
  // The second decompressor, and the thread that runs it, where the picture
  // is split and both can be had.
  std::optional<Decompressor> second;
  std::thread bottom;
  bool bottomRead = false;
  if (s.split > 0) {
    second.emplace();
    StartDecoding(*second, s.data, s.size, nullptr);
    second->cinfo.out_color_space = s.d.cinfo.out_color_space;
    try {
      bottom = std::thread([&s, &second, &bottomRead] {
        try {
          std::vector<std::uint8_t> own = s.Scratch();
          DarkestRows rows = s.Rows(own, s.split, nullptr);
          bottomRead = ReadRowRangeInto(second->cinfo, second->err, static_cast<JDIMENSION>(s.split),
                                        std::numeric_limits<JDIMENSION>::max(), rows);
        } catch (const std::bad_alloc&) {
          second->err.failure = Failure::Memory;
        }
      });
    } catch (const std::system_error&) {
      second.reset();  // no thread to be had: one decompressor reads it all
    }
  }
  DarkestRows rows = s.Rows(scratch, 0, done);
  const JDIMENSION end = second ? static_cast<JDIMENSION>(s.split) : std::numeric_limits<JDIMENSION>::max();
  const bool topRead = ReadRowRangeInto(s.d.cinfo, s.d.err, 0, end, rows);
  if (bottom.joinable()) bottom.join();
  // The failure met first in the file: the top part's, then the bottom's.
  if (!topRead) Fail(s.d.err.failure);
  if (second && !bottomRead) Fail(second->err.failure);
  if (done != nullptr) TellRowsDone(*done, s.picture.Height());
}

TBitmap DecodeJpegDarkest(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags, int threads) {
  JpegDarkestReader reader(data, size, tags, threads);
  reader.Read(nullptr);
  return reader.Picture();
}

std::optional<JpegHeader> ReadJpegHeader(const std::uint8_t* data, std::size_t size) {
  if (!IsJpeg(data, size)) return std::nullopt;
  LibJpeg();  // loaded before the decompressor that it frees
  Decompressor d;
  if (!ReadHeader(d.cinfo, d.err, d.progress, data, size)) return std::nullopt;
  const jpeg_decompress_struct& cinfo = d.cinfo;
  TBitmap::CheckReadSize(cinfo.image_width, cinfo.image_height);
  JpegHeader header;
  header.width = static_cast<int>(cinfo.image_width);
  header.height = static_cast<int>(cinfo.image_height);
  header.components = cinfo.num_components;
  header.plain = cinfo.data_precision == kPlainPrecision && !cinfo.arith_code &&
                 ((cinfo.num_components == 1 && cinfo.jpeg_color_space == JCS_GRAYSCALE) ||
                  (cinfo.num_components == 3 && cinfo.jpeg_color_space == JCS_YCbCr));
  header.complete = size >= 2 && data[size - 2] == 0xFF && data[size - 1] == JPEG_EOI;
  ReadDensity(cinfo, header.xPelsPerMeter, header.yPelsPerMeter);
  return header;
}

namespace {

// The header read, the shape told, the library set to decode grey at the
// scale for reduction: the format of the rows it will make.
TBitmapFormat StartGrey(Decompressor& d, const std::uint8_t* data, std::size_t size,
                        const std::function<int(int, int)>& reduction, formats::PictureShape& shape,
                        formats::PictureTags* tags) {
  jpeg_decompress_struct& cinfo = d.cinfo;
  StartDecoding(d, data, size, tags);
  shape.width = static_cast<int>(cinfo.image_width);
  shape.height = static_cast<int>(cinfo.image_height);
  shape.format = cinfo.num_components == 1 ? formats::GreyFormat() : TBitmapFormat::Display();
  ReadDensity(cinfo, shape.format.xPelsPerMeter, shape.format.yPelsPerMeter);
  // The size bound of the full picture, as DecodeJpeg fails.
  TBitmap::CheckReadSize(cinfo.image_width, cinfo.image_height);
  const int r = std::max(1, reduction(shape.width, shape.height));
  cinfo.out_color_space = JCS_GRAYSCALE;
  cinfo.scale_num = static_cast<unsigned>(std::clamp((kEighths + r - 1) / r, 1, kEighths));
  cinfo.scale_denom = kEighths;
  if (!ScaledSize(cinfo, d.err)) Fail(d.err.failure);
  TBitmapFormat format = formats::GreyFormat();
  format.xPelsPerMeter =
      static_cast<std::int32_t>(std::int64_t{shape.format.xPelsPerMeter} * cinfo.output_width / cinfo.image_width);
  format.yPelsPerMeter =
      static_cast<std::int32_t>(std::int64_t{shape.format.yPelsPerMeter} * cinfo.output_height / cinfo.image_height);
  return format;
}

}  // namespace

TBitmap DecodeJpegGrey(const std::uint8_t* data, std::size_t size, const std::function<int(int, int)>& reduction,
                       formats::PictureShape& shape, formats::PictureTags* tags) {
  LibJpeg();  // loaded before the decompressor that it frees
  Decompressor d;
  const TBitmapFormat format = StartGrey(d, data, size, reduction, shape, tags);
  TBitmap bitmap(static_cast<int>(d.cinfo.output_width), static_cast<int>(d.cinfo.output_height), format);
  if (!ReadRows(d.cinfo, d.err, bitmap)) Fail(d.err.failure);
  return bitmap;
}

void DecodeJpegGreyRows(const std::uint8_t* data, std::size_t size, const std::function<int(int, int)>& reduction,
                        formats::PictureShape& shape, formats::PictureTags* tags, RowSink& sink) {
  LibJpeg();  // loaded before the decompressor that it frees
  Decompressor d;
  StartGrey(d, data, size, reduction, shape, tags);
  sink.Start(static_cast<int>(d.cinfo.output_width), static_cast<int>(d.cinfo.output_height));
  if (!ReadRowsInto(d.cinfo, d.err, sink)) Fail(d.err.failure);
}
