#pragma once
// Picture files of every format bmpfx-cli reads and writes: the one place
// that knows which format a file is and which codec handles it.
//
// Read by content: BMP, PNG, TIFF, JPEG (see each codec's header for how its
// pixels become a TBitmap). Written by name or choice: BMP, PNG, TIFF; never
// JPEG, whose loss would blur a black-and-white result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/PictureTags.h"
#include "platform/graphics/TBitmap.h"

enum class ImageFormat { Bmp, Png, Tiff, Jpeg };

// The picture in the named file, whatever its format (told by its first
// bytes; anything not PNG, TIFF or JPEG is read as BMP, exactly as
// ReadBmpFile reads it). Failures: EFOpenError ("ファイル %s は開けません"),
// EReadError (the file ends early), EInvalidGraphic (damaged or not a picture),
// EOutOfResources code 8 (over the size bound, told from the header).
// The pixels come as stored; what the file says of them beside (its
// orientation) goes to tags when asked.
TBitmap LoadImage(const std::string& fileName, formats::PictureTags* tags = nullptr);
// The same for a file's bytes held in memory.
TBitmap LoadImage(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr);

// The format the bytes are in, by their first bytes (BMP for anything else).
ImageFormat DetectFormat(const std::uint8_t* data, std::size_t size);

// The bytes of the picture as a file of the given format (BMP, PNG or TIFF).
std::vector<std::uint8_t> EncodeImage(const TBitmap& bitmap, ImageFormat format);

// Saves the picture as a file of the given format (BMP, PNG or TIFF) with
// every guarantee of WriteBmpFile: on failure the old file is kept byte for
// byte and nothing else is left (see FileReplacement). Failures: EFCreateError,
// EWriteError, EOutOfResources.
void SaveImage(const TBitmap& bitmap, const std::string& fileName, ImageFormat format);

// Writes the picture as a file of the given format (BMP, PNG or TIFF) to an
// open descriptor (standard output, say), from its current position.
// EWriteError when the system refuses it.
void WriteImage(const TBitmap& bitmap, int fd, ImageFormat format);

// The written format a name stands for: "bmp", "png", "tif" or "tiff", in any
// case; nothing for any other (JPEG included).
std::optional<ImageFormat> FormatFromName(std::string_view name);

// A choice of output format the user cannot have.
class EUnknownFormat : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The format to write OUTPUT in: formatOption (the --format value) when given,
// else OUTPUT's extension. EUnknownFormat with a text naming the known
// extensions when neither gives a written format.
ImageFormat FormatForOutput(const std::string& path, std::string_view formatOption);
