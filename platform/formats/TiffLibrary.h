#pragma once
// libtiff, which reads and writes TIFF files for TiffCodec.cpp (see SharedLibrary.h).

#include <tiffio.h>

#include "platform/formats/SharedLibrary.h"

// The functions the codec calls.
#define BMPFX_TIFF_FUNCTIONS(X) \
  X(TIFFClientOpenExt) \
  X(TIFFClose) \
  X(TIFFComputeStrip) \
  X(TIFFCurrentDirOffset) \
  X(TIFFGetField) \
  X(TIFFGetFieldDefaulted) \
  X(TIFFGetStrileByteCount) \
  X(TIFFGetStrileOffset) \
  X(TIFFIsTiled) \
  X(TIFFNumberOfDirectories) \
  X(TIFFNumberOfStrips) \
  X(TIFFNumberOfTiles) \
  X(TIFFOpenOptionsAlloc) \
  X(TIFFOpenOptionsFree) \
  X(TIFFOpenOptionsSetErrorHandlerExtR) \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc) \
  X(TIFFOpenOptionsSetWarningHandlerExtR) \
  X(TIFFRGBAImageBegin) \
  X(TIFFRGBAImageEnd) \
  X(TIFFRGBAImageGet) \
  X(TIFFRGBAImageOK) \
  X(TIFFReadEncodedStrip) \
  X(TIFFReadRawStrip) \
  X(TIFFReadRGBAImageOriented) \
  X(TIFFReadTile) \
  X(TIFFScanlineSize) \
  X(TIFFSetDirectory) \
  X(TIFFSetErrorHandler) \
  X(TIFFSetField) \
  X(TIFFSetSubDirectory) \
  X(TIFFSetWarningHandler) \
  X(TIFFStripSize) \
  X(TIFFTileRowSize) \
  X(TIFFTileSize) \
  X(TIFFWriteDirectory) \
  X(TIFFWriteScanline)

struct TiffLibrary {
  BMPFX_TIFF_FUNCTIONS(BMPFX_LIBRARY_MEMBER)
};

// The functions, the library loaded by the first call (see SharedLibrary.h).
const TiffLibrary& LibTiff(LibraryUse use = LibraryUse::Read);
