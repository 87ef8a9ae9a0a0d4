/*
 * Looks up libtiff's functions through the same macro list that declares the table's members.
 */
#include "platform/formats/TiffLibrary.h"

const TiffLibrary& LibTiff(LibraryUse use) {
  return LoadedTable<TiffLibrary>(BMPFX_TIFF_SONAME, use, [](SharedLibrary& library, TiffLibrary& table) {
    BMPFX_TIFF_FUNCTIONS(BMPFX_LIBRARY_FIND)
  });
}
