#pragma once
// A document of several pages (a PDF, a TIFF) written one page at a time:
// each page is coded and sent to its DocumentOutput as it is added, so that
// memory stays that of one page whatever the page count.

#include <cstddef>

#include "platform/graphics/TBitmap.h"

class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  // The next page. EWriteError when the output refuses it; an empty picture
  // makes no page.
  virtual void AddPage(const TBitmap& page) = 0;
  // Completes the document and commits its output (see DocumentOutput).
  // Destroyed without it, the document leaves nothing.
  virtual void Finish() = 0;
  // Pages added so far.
  [[nodiscard]] virtual std::size_t PageCount() const = 0;
};
