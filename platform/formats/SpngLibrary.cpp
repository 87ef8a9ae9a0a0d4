/*
 * Loads libspng at the first call, expanding the function list into one lookup per name.
 */
#include "platform/formats/SpngLibrary.h"

const SpngLibrary& LibSpng(LibraryUse use) {
  return LoadedTable<SpngLibrary>(BMPFX_SPNG_SONAME, use, [](SharedLibrary& library, SpngLibrary& table) {
    BMPFX_SPNG_FUNCTIONS(BMPFX_LIBRARY_FIND)
  });
}
