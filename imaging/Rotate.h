#pragma once
// Rotation about the centre by any angle in degrees (RotationAngle: whole
// degrees as the window takes them, or fractions), clockwise on screen for
// positive angles, by inverse mapping with nearest-pixel sampling. All
// arithmetic is in x87 extended precision (64-bit mantissa), in the order
// written, so that every implementation picks the same source pixels.

#include <cstdint>

#include "imaging/RotateReference.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Progress.h"

namespace imaging {

// TW x TH of a width x height picture turned by angle degrees.
RotatedExtent RotatedSize(int width, int height, RotationAngle angle);

// Turns src by angle degrees into a TW x TH picture (uncovered parts take
// bkColor, a colour value 0x00BBGGRR) and draws it onto target with its
// top-left corner at (x, y), at its own size. Progress: SetMax(TH - 1) before
// the rows (an empty src fails there), SetPosition(r) after each row r.
// Does not reset the position afterwards.
// With threads > 1, the rows are rendered by that many threads side by side;
// progress is still reported on the calling thread, row by row in order.
void DrawRotated(TBitmap& target, int x, int y, int angle, const TBitmap& src, TColor bkColor,
                 ProgressSink& progress, int threads = 1);

// The Rotate command on a source picture, as bmpfx-cli runs it: the result
// becomes a new TW x TH picture in the display format with src turned onto
// it, then the progress position goes back to 0. (The window's new result is
// whitened by its SetWidth and SetHeight first; every pixel is overwritten,
// so the bytes are the same.) The corners it uncovers take bkColor: black as
// in the window unless the command line asks for another.
void Rotate(const TBitmap& source, TBitmap& result, RotationAngle angle, ProgressSink& progress, int threads = 1,
            TColor bkColor = clBlack);

// The same turn about the centre, framed at the source's own width and
// height (a page stays the size it was): the result is a new picture of
// that size in the display format with the source's resolution; the parts of
// it the turned source does not cover take bkColor. Every pixel samples the
// source as Rotate's does, from a frame of W × H instead of TW × TH.
// Progress as Rotate's.
void RotateKeepingSize(const TBitmap& source, TBitmap& result, RotationAngle angle, ProgressSink& progress,
                       int threads, TColor bkColor);

// How many threads the rotation can use here: the processors this process may
// run on, at most 8.
int RenderThreads();

// Takes the rows of a turned picture as they are finished.
class RotatedRowSink {
 public:
  virtual ~RotatedRowSink() = default;
  // Rows [first, first + count) of the picture (row 0 at the top), in the
  // order a bottom-up 24-bit BMP file stores them: row first + count - 1 at
  // rows, row first at the end, each StrideFor(TW, 24) bytes with zero
  // padding. With several threads, called at once for different rows.
  virtual void Rows(int first, int count, const std::uint8_t* rows) = 0;
};

// The picture that turning src onto a new TW x TH 24-bit image with
// DrawRotated at (0, 0) would leave there, handed over band by band instead
// of held whole. Progress as DrawRotated's; an empty src fails the same way.
void StreamRotated(RotationAngle angle, const TBitmap& src, TColor bkColor, ProgressSink& progress,
                   RotatedRowSink& sink, int threads = 1);

// RotateKeepingSize's picture handed over band by band as StreamRotated
// hands over its own: W × H rows of StrideFor(W, 24) bytes.
void StreamRotatedKeepingSize(RotationAngle angle, const TBitmap& src, TColor bkColor, ProgressSink& progress,
                              RotatedRowSink& sink, int threads = 1);

}  // namespace imaging
