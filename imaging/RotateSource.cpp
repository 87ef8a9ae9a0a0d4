#include "imaging/RotateSource.h"

#include <bit>

namespace imaging::rotation {
namespace {

// The row pixel of every value a 1-, 4-, 8- or 16-bit pixel of pic can
// store, as the picture's own decoding gives it.
std::vector<std::uint32_t> StoredValueColours(const TBitmap& pic) {
  if (pic.BitCount() <= 8) return pic.ColorTable();  // 2^bits entries, black past the stored table
  constexpr int kValues = 1 << 16;
  TBitmapFormat format = pic.Format();
  format.topDown = true;
  TBitmap values(kValues, 1, format);
  std::uint8_t* row = values.ScanLine(0);
  for (int v = 0; v < kValues; ++v) {
    const auto stored = static_cast<std::uint16_t>(v);
    std::memcpy(row + 2 * static_cast<std::size_t>(v), &stored, 2);
  }
  std::vector<std::uint32_t> table(kValues);
  values.DecodeRow(0, table.data());
  return table;
}

// The widest channel of 32-bit pixels with bit fields that is read through a
// table of its values (256 KiB at most); wider ones are rare enough to be
// converted whole.
constexpr int kWidestTabledChannel = 16;

// How many values a channel can hold: the stored bits shifted down, plus one.
std::uint64_t ChannelValues(std::uint32_t mask) {
  return mask == 0 ? 1 : std::uint64_t{mask >> std::countr_zero(mask)} + 1;
}

bool FieldsTabled(const TBitmapFormat& f) {
  constexpr std::uint64_t kValues = std::uint64_t{1} << kWidestTabledChannel;
  return ChannelValues(f.redMask) <= kValues && ChannelValues(f.greenMask) <= kValues &&
         ChannelValues(f.blueMask) <= kValues;
}

// A channel's part of the row pixel for every value of it, as the picture's
// own decoding gives it: the channel reads only the bits of its mask, so a
// pixel holding the value alone gives its part (byte `shift` / 8 of the row
// pixel).
std::vector<std::uint32_t> ChannelParts(const TBitmap& pic, std::uint32_t mask, int partShift,
                                        FieldTables::Channel& channel) {
  const auto values = static_cast<std::uint32_t>(ChannelValues(mask));
  channel.mask = mask;
  channel.shift = mask == 0 ? 0 : std::countr_zero(mask);
  TBitmapFormat format = pic.Format();
  format.topDown = true;
  TBitmap stored(static_cast<int>(values), 1, format);
  std::uint8_t* row = stored.ScanLine(0);
  for (std::uint32_t v = 0; v < values; ++v) {
    const std::uint32_t pixel = v << channel.shift;
    std::memcpy(row + 4 * static_cast<std::size_t>(v), &pixel, 4);
  }
  std::vector<std::uint32_t> parts(values);
  stored.DecodeRow(0, parts.data());
  for (std::uint32_t& part : parts) part &= std::uint32_t{0xFF} << partShift;
  return parts;
}

}  // namespace

SourcePixels::SourcePixels(const TBitmap& pic) : picture_(pic) {
  // Every format is read where it is, through the colour of each stored
  // value or of each channel value; only bit fields with a channel too wide
  // for a table are converted whole.
  if (picture_.BitCount() == 32 && picture_.Format().bitfields && !FieldsTabled(picture_.Format())) {
    picture_.SetPixelFormat(TPixelFormat::pf32bit);
  }
  const TBitmap& in = picture_;
  bits_ = in.BitCount();
  // Bit fields that give each channel a whole byte of its own decode as plain
  // pixels do, and are read as such.
  const TBitmapFormat& format = in.Format();
  fields_ = bits_ == 32 && format.bitfields &&
            !(format.redMask == 0xFF0000 && format.greenMask == 0xFF00 && format.blueMask == 0xFF);
  Source& s = view_;
  if (bits_ <= 16) table_ = StoredValueColours(in);
  if (fields_) {
    red_ = ChannelParts(in, format.redMask, 16, s.fields.red);
    green_ = ChannelParts(in, format.greenMask, 8, s.fields.green);
    blue_ = ChannelParts(in, format.blueMask, 0, s.fields.blue);
    s.fields.red.part = red_.data();
    s.fields.green.part = green_.data();
    s.fields.blue.part = blue_.data();
  }
  s.table = table_.data();
  s.width = in.Width();
  s.height = in.Height();
  s.row0 = in.ScanLine(0);
  s.pitch = s.height > 1 ? in.ScanLine(1) - in.ScanLine(0) : 0;
  const bool bottomUp = s.pitch < 0;
  s.low = bottomUp ? s.row0 + (s.height - 1) * s.pitch : s.row0;
  s.lowPitch = static_cast<std::uint64_t>(bottomUp ? -s.pitch : s.pitch);
  s.flip = bottomUp ? static_cast<std::uint64_t>(s.height - 1) : 0;
  if (s.lowPitch >= (std::uint64_t{1} << 32)) s.low = nullptr;  // the vector loop multiplies 32 by 32 bits
  if (bits_ == 24 && in.Stride() == 3 * static_cast<std::size_t>(s.width)) {
    s.edgeRow = in.Format().topDown ? s.height - 1 : 0;
  }
  if (bits_ < 8) s.pitch *= 8;  // addresses count bits
}

}  // namespace imaging::rotation
