#include "platform/formats/SpngLibrary.h"

namespace {

struct LoadedSpng : SharedLibrary {
  SpngLibrary table;
  LoadedSpng() : SharedLibrary(BMPFX_SPNG_SONAME) { BMPFX_SPNG_FUNCTIONS(BMPFX_LIBRARY_FIND) }
};

}  // namespace

const SpngLibrary& LibSpng(LibraryUse use) {
  static const LoadedSpng library;
  library.Check(use);
  return library.table;
}
