#pragma once
// A document of several pages (a PDF, a TIFF) written one page at a time:
// each page is coded and sent to its DocumentOutput as it is added, so that
// memory stays that of one page whatever the page count.
//
// Coding and adding are apart so that pages can be coded on several threads
// at once: Code may run on any thread, for any page, while Add (one thread at
// a time) puts coded pages into the document in the order it is called.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/TBitmap.h"

// A page made ready for one kind of document by its Code.
class CodedPage {
 public:
  virtual ~CodedPage() = default;
};

class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  // The next page. EWriteError when the output refuses it; an empty picture
  // makes no page.
  void AddPage(const TBitmap& page) { Add(Code(page)); }
  // The page coded as Add takes it (null for an empty picture, which makes no
  // page). Safe to call from several threads at once.
  [[nodiscard]] virtual std::unique_ptr<CodedPage> Code(const TBitmap& page) const = 0;
  // A JPEG file's own bytes as the page, where the document can hold them
  // as they are and the file's header allows it; null otherwise (then the
  // file is decoded and coded as any picture). Only the header is read: the
  // coded picture is taken on trust. Safe to call from several threads.
  [[nodiscard]] virtual std::unique_ptr<CodedPage> CodeJpeg(std::vector<std::uint8_t>& /*file*/) const {
    return nullptr;
  }
  // A page from this document's Code or CodeJpeg, after those added before it
  // (null: nothing). EWriteError when the output refuses it.
  virtual void Add(std::unique_ptr<CodedPage> page) = 0;
  // Completes the document and commits its output (see DocumentOutput).
  // Destroyed without it, the document leaves nothing.
  virtual void Finish() = 0;
  // Pages added so far.
  [[nodiscard]] virtual std::size_t PageCount() const = 0;
};
