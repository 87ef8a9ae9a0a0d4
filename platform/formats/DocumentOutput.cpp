/*
 * Implements the three targets of DocumentOutput behind one interface. A file goes through
 * FileReplacement where one can be made and is otherwise gathered in memory for SaveFile. Memory
 * output is gathered the same way and moved out at Commit, while a descriptor takes its bytes at
 * once and in order.
 */
#include "platform/formats/DocumentOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/FileReplacement.h"

namespace {

class ReplacementOutput : public DocumentOutput {
 public:
  explicit ReplacementOutput(std::unique_ptr<FileReplacement> file) : file_(std::move(file)) {}
  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    file_->WriteAt(offset, data, size);
  }
  void Commit() override { file_->Commit(); }

 private:
  std::unique_ptr<FileReplacement> file_;
};

// The bytes in memory, then handed on whole.
class MemoryOutput : public DocumentOutput {
 public:
  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    // A gap before offset is filled with zeros: 4 bytes at 20 with 10 held make 24, bytes 10 to 19
    // being 0.
    if (offset + size > bytes_.size()) bytes_.resize(offset + size);
    if (size > 0) std::memcpy(bytes_.data() + offset, data, size);
  }

 protected:
  std::vector<std::uint8_t> bytes_;
};

class SavedWhole : public MemoryOutput {
 public:
  explicit SavedWhole(std::string fileName) : fileName_(std::move(fileName)) {}
  void Commit() override { SaveFile(fileName_, {bytes_}); }

 private:
  std::string fileName_;
};

class HandedOver : public MemoryOutput {
 public:
  // done is held by reference, so it must outlive this object; it is unchanged until Commit.
  explicit HandedOver(std::vector<std::uint8_t>& done) : done_(done) {}
  void Commit() override { done_ = std::move(bytes_); }

 private:
  std::vector<std::uint8_t>& done_;
};

class StreamOutput : public DocumentOutput {
 public:
  explicit StreamOutput(int fd) : fd_(fd) {}
  [[nodiscard]] bool Sequential() const override { return true; }
  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    // A descriptor cannot go back, so the offset must be the count already sent; a gap or an
    // overlap fails before anything is written.
    if (offset != written_) ThrowWriteError();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t put = ::write(fd_, data + done, size - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ThrowWriteError();
      done += static_cast<std::size_t>(put);
    }
    written_ += size;
  }
  // Nothing is left to do: each WriteAt has already sent its bytes.
  void Commit() override {}

 private:
  int fd_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<DocumentOutput> DocumentOutput::ToFile(const std::string& fileName) {
  std::unique_ptr<FileReplacement> file = FileReplacement::Create(fileName);
  if (!file) return std::make_unique<SavedWhole>(fileName);
  return std::make_unique<ReplacementOutput>(std::move(file));
}

std::unique_ptr<DocumentOutput> DocumentOutput::ToDescriptor(int fd) { return std::make_unique<StreamOutput>(fd); }

std::unique_ptr<DocumentOutput> DocumentOutput::ToMemory(std::vector<std::uint8_t>& done) {
  return std::make_unique<HandedOver>(done);
}
