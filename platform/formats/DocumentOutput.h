#pragma once
// Where the bytes of a document (a PDF, a TIFF of several pages) go while its
// pages are made one at a time: straight into the hidden file of a
// FileReplacement, so that memory stays that of one page whatever the page
// count, or in order to an open descriptor (standard output).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DocumentOutput {
 public:
  // The named file, saved as every output is (see FileReplacement: nothing
  // under the name until Commit, the old file kept on failure). A name that
  // takes no replacement (a device, a pipe) gets the whole content at Commit,
  // as SaveFile writes it.
  static std::unique_ptr<DocumentOutput> ToFile(const std::string& fileName);
  // An open descriptor, written from its current position. Bytes are taken
  // in order only (see Sequential).
  static std::unique_ptr<DocumentOutput> ToDescriptor(int fd);
  // Held in memory until Commit, which hands them to done.
  static std::unique_ptr<DocumentOutput> ToMemory(std::vector<std::uint8_t>& done);

  virtual ~DocumentOutput() = default;
  DocumentOutput(const DocumentOutput&) = delete;
  DocumentOutput& operator=(const DocumentOutput&) = delete;

  // Whether WriteAt takes only the offset that follows the last byte written
  // (a pipe); a writer that must go back holds its document in memory then.
  [[nodiscard]] virtual bool Sequential() const { return false; }
  // All of data at offset, or EWriteError.
  virtual void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;
  // The document is complete: the file takes its name. EWriteError or
  // EFCreateError, the old file left as it was. Given up without it
  // (destroyed), nothing is left.
  virtual void Commit() = 0;

 protected:
  DocumentOutput() = default;
};
