#pragma once
// Error diffusion for the command line's "--dither": a one-bit picture that
// keeps the tones of a grey or colour photograph, for printers and screens
// that show only black and white. The value dithered is min(R, G, B), the one
// the threshold rules compare, so that a picture dithered and one thresholded
// agree on what is dark.

#include <atomic>

#include "imaging/SourceRows.h"
#include "platform/graphics/TBitmap.h"

namespace imaging {

enum class DitherMethod {
  // Floyd and Steinberg's weights 7, 3, 5, 1 (/16), rows walked in turn
  // left to right and right to left: the mean grey of any 8 x 8 block stays
  // within a few levels of the source's.
  FloydSteinberg,
  // Atkinson's: 1/8 of the error to each of six neighbours and the last 2/8
  // dropped, which keeps fine detail crisp and pushes the lightest and
  // darkest tones to white and black.
  Atkinson,
};

// The one-bit result, in the form ThresholdPicture gives (table entry 0
// black, entry 1 white), with the source's resolution. The source is read
// one row at a time, from the top.
// Where rowsDone is given, the source is still being written by another
// thread, which tells in it how many rows are done (RowsDone.h): each row is
// taken once it is; the failure of that writing ends the dither with
// SourceNotRead.
TBitmap DitherPicture(const TBitmap& source, DitherMethod method = DitherMethod::FloydSteinberg,
                      const std::atomic<int>* rowsDone = nullptr);

}  // namespace imaging
