/*
 * Expands the header's function list into one lookup per DeflateLibrary member, so both stay in
 * step.
 */
#include "platform/formats/DeflateLibrary.h"

const DeflateLibrary& LibDeflate(LibraryUse use) {
  return LoadedTable<DeflateLibrary>(BMPFX_DEFLATE_SONAME, use, [](SharedLibrary& library, DeflateLibrary& table) {
    BMPFX_DEFLATE_FUNCTIONS(BMPFX_LIBRARY_FIND)
  });
}
