/*
 * Loads libjpeg-turbo and fills the table of functions the codec calls.
 */
#include "platform/formats/JpegLibrary.h"

const JpegLibrary& LibJpeg(LibraryUse use) {
  return LoadedTable<JpegLibrary>(BMPFX_JPEG_SONAME, use, [](SharedLibrary& library, JpegLibrary& table) {
    BMPFX_JPEG_FUNCTIONS(BMPFX_LIBRARY_FIND)
  });
}
