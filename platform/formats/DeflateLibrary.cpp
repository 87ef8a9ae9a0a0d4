#include "platform/formats/DeflateLibrary.h"

namespace {

struct LoadedDeflate : SharedLibrary {
  DeflateLibrary table;
  LoadedDeflate() : SharedLibrary(BMPFX_DEFLATE_SONAME) { BMPFX_DEFLATE_FUNCTIONS(BMPFX_LIBRARY_FIND) }
};

}  // namespace

const DeflateLibrary& LibDeflate(LibraryUse use) {
  static const LoadedDeflate library;
  library.Check(use);
  return library.table;
}
