/*
 * Fills the igzip function table from the same list that declares its members.
 */
#include "platform/formats/IsalLibrary.h"

const IsalLibrary& LibIsal(LibraryUse use) {
  return LoadedTable<IsalLibrary>(BMPFX_ISAL_SONAME, use, [](SharedLibrary& library, IsalLibrary& table) {
    BMPFX_ISAL_FUNCTIONS(BMPFX_LIBRARY_FIND)
  });
}
