/*
 * Fills the zlib table from the list declaring its members, keeping both in step.
 */
#include "platform/formats/ZlibLibrary.h"

const ZlibLibrary& LibZlib(LibraryUse use) {
  return LoadedTable<ZlibLibrary>(BMPFX_ZLIB_SONAME, use, [](SharedLibrary& library, ZlibLibrary& table) {
    BMPFX_ZLIB_FUNCTIONS(BMPFX_LIBRARY_FIND)
  });
}
