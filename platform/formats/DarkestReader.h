#pragma once
// A picture read as a threshold sees it (each pixel its darkest channel) in
// two steps, so that one thread can take its rows while another reads them:
// the header is read and the picture made when the reader is made (with the
// failures of a whole read), its rows by Read. The file's bytes must stay
// until Read ends. JpegCodec.h and PngCodec.h make them.

#include <atomic>

#include "platform/graphics/TBitmap.h"

class DarkestReader {
 public:
  DarkestReader() = default;
  virtual ~DarkestReader() = default;
  DarkestReader(const DarkestReader&) = delete;
  DarkestReader& operator=(const DarkestReader&) = delete;

  // The picture, its rows written by Read (zeros before).
  [[nodiscard]] virtual const TBitmap& Picture() const = 0;
  // Decodes the rows; where done is given, tells in it how many are written
  // as they come (TellRowsDone), the last only once the whole file has been
  // read without a fault. Failures as the format's whole read.
  virtual void Read(std::atomic<int>* done) = 0;
};
