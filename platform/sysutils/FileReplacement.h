#pragma once
// Saving a file without ever destroying the old one on failure: the new
// content goes into a hidden file beside it, which takes the old file's place
// only once it is complete. Knows bytes, not pictures: every file format is
// written through it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "platform/sysutils/FileIO.h"

class FileReplacementImpl;

// A file being replaced, written by offset (from several threads at once if
// need be) and put in place of the old one by Commit. Given up before Commit
// (destroyed, a failure thrown, the process interrupted), it leaves the old
// file as it was and no hidden file behind.
class FileReplacement {
 public:
  // The replacement of the file the name stands for (symbolic links are
  // followed, so that the link stays and its target gets the new content), or
  // null where no new file is made: the name stands for a folder, a device or
  // pipe, or a file that may not be written, or the folder takes no new file.
  // SaveFile then says what happens. A file with other hard links is replaced
  // all the same (the other names keep the old content), and so is another
  // user's (the new file is this user's where the system allows no other):
  // written in place, either would be cut short by a kill during the write.
  static std::unique_ptr<FileReplacement> Create(const std::string& fileName);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // All of data at offset, or EWriteError.
  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  // The size bytes of the open file `from` at fromOffset, copied file to file
  // at offset as far as the system can copy them; the rest written from
  // `same`, which holds the same bytes. EWriteError as WriteAt.
  void CopyAt(std::uint64_t offset, int from, std::uint64_t fromOffset, std::size_t size, const std::uint8_t* same);
  // Finishes the file and puts it in place of the old one (which lends it its
  // permissions, and its owner where the system allows): EWriteError or
  // EFCreateError, the old file left as it was.
  void Commit();

 private:
  explicit FileReplacement(std::unique_ptr<FileReplacementImpl> impl);
  std::unique_ptr<FileReplacementImpl> impl_;
};

// Saves the pieces, one after the other, as the whole content of the named
// file: through a FileReplacement where one can be made, else written in place
// when the name stands for something that exists and may be written (a device
// or pipe, where a pipe without a reader fails rather than waits; a file in a
// folder that takes no new file, the one save a kill can cut short, since
// nothing can be kept beside it). Failures: EFCreateError ("ファイル %s を作成
// できません") or EWriteError.
void SaveFile(const std::string& fileName, std::initializer_list<std::span<const std::uint8_t>> pieces);

// Removes the hidden files that saves killed outright (kill -9, a crash) left
// beside the file the name stands for, once per folder in a process; those
// that a process still holds stay. Every replacement does it before it
// starts; a batch that may pass over its outputs does it first.
void RemoveDeadHiddenFiles(const std::string& fileName);
