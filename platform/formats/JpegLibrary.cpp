#include "platform/formats/JpegLibrary.h"

namespace {

struct LoadedJpeg : SharedLibrary {
  JpegLibrary table;
  LoadedJpeg() : SharedLibrary(BMPFX_JPEG_SONAME) { BMPFX_JPEG_FUNCTIONS(BMPFX_LIBRARY_FIND) }
};

}  // namespace

const JpegLibrary& LibJpeg(LibraryUse use) {
  static const LoadedJpeg library;
  library.Check(use);
  return library.table;
}
