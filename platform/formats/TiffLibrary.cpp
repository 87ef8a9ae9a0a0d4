#include "platform/formats/TiffLibrary.h"

namespace {

struct LoadedTiff : SharedLibrary {
  TiffLibrary table;
  LoadedTiff() : SharedLibrary(BMPFX_TIFF_SONAME) { BMPFX_TIFF_FUNCTIONS(BMPFX_LIBRARY_FIND) }
};

}  // namespace

const TiffLibrary& LibTiff(LibraryUse use) {
  static const LoadedTiff library;
  library.Check(use);
  return library.table;
}
