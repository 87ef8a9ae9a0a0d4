#include "platform/sysutils/FileReplacement.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/PageCache.h"
#include "platform/sysutils/UnfinishedFiles.h"

namespace {

// Writes all pieces in order; false when the system refused part of it.
bool WriteAll(int fd, std::vector<iovec> pieces) {
  iovec* iov = pieces.data();
  int count = static_cast<int>(pieces.size());
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    const ssize_t done = ::writev(fd, iov, std::min(count, IOV_MAX));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) return false;
    auto left = static_cast<std::size_t>(done);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

std::vector<iovec> ToIovecs(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  std::vector<iovec> out;
  for (const auto& p : pieces) out.push_back(iovec{const_cast<std::uint8_t*>(p.data()), p.size()});
  return out;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a name finally stands for: symbolic links are followed so that the
// link survives and its target gets the new content.
std::string ResolveLinks(const std::string& fileName) {
  constexpr int kMaxLinks = 40;
  std::string path = fileName;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, PATH_MAX)) + 1);
    const ssize_t len = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (len < 0) return path;
    std::string next(target.data(), static_cast<std::size_t>(len));
    path = (next.starts_with('/') || path.find('/') == std::string::npos) ? next : DirectoryOf(path) + "/" + next;
  }
  return path;
}

void WriteInPlace(const std::string& path, const std::string& fileName, std::vector<iovec> pieces) {
  // Non-blocking open so that a pipe without a reader fails instead of waiting.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) ThrowCreateError(fileName);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const bool written = WriteAll(fd.get(), std::move(pieces));
  if (!fd.Close() || !written) ThrowWriteError();
}

// What saving to a name does: replace the file it stands for by a new file,
// write it in place, or refuse.
enum class SaveKind { Replace, InPlace, Refuse };

struct SavePlan {
  SaveKind kind = SaveKind::Refuse;
  std::string path;  // the file the name finally stands for
  bool exists = false;
  struct stat st {};
};

// A file with other hard links, or another user's, is replaced all the same:
// writing it in place would leave it cut short under every name if the
// process were killed meanwhile, which no program can answer. Its other names
// keep the old content, and its owner becomes this user where the system
// gives no other, as with most tools that edit files.
SavePlan PlanSave(const std::string& fileName) {
  SavePlan plan;
  plan.path = ResolveLinks(fileName);
  plan.exists = ::stat(plan.path.c_str(), &plan.st) == 0;
  if (plan.exists && S_ISDIR(plan.st.st_mode)) {
    plan.kind = SaveKind::Refuse;
  } else if (plan.exists && !S_ISREG(plan.st.st_mode)) {
    plan.kind = SaveKind::InPlace;  // devices, pipes and the like are written to, never replaced
  } else if (plan.exists && ::faccessat(AT_FDCWD, plan.path.c_str(), W_OK, AT_EACCESS) != 0) {
    plan.kind = SaveKind::Refuse;  // a file that may not be written is not replaced either
  } else {
    plan.kind = SaveKind::Replace;
  }
  return plan;
}

// The tests' way to take the path of file systems without unnamed files (NFS
// among them) anywhere; a build without tests, as the package's, has none.
bool UnnamedFilesRefused() {
#ifdef BMPFX_FILE_TEST_HOOK
  return std::getenv("BMPFX_TEST_NO_TMPFILE") != nullptr;
#else
  return false;
#endif
}

}  // namespace

// The new content of a file, in one of two places until Commit:
//  - Unnamed: a file without a name in the target's folder (O_TMPFILE), which
//    gets one only when complete, so that nothing is left behind even when
//    the process is killed outright or crashes;
//  - Named: a hidden file beside the target, where the file system makes no
//    unnamed files; removed when the save is given up or interrupted, and
//    by a later run when the process was killed.
// Commit renames the finished file over the target.
class FileReplacementImpl {
 public:
  FileReplacementImpl(std::string fileName, const SavePlan& plan)
      : fileName_(std::move(fileName)), path_(plan.path), exists_(plan.exists), old_(plan.st) {}
  FileReplacementImpl(const FileReplacementImpl&) = delete;
  FileReplacementImpl& operator=(const FileReplacementImpl&) = delete;

  // Makes the place of the new content; false when the folder takes no new
  // file.
  bool Start() {
    if (!UnnamedFilesRefused()) {
      fd_.Reset(::open(DirectoryOf(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    }
    // The unnamed file is given its name through /proc; without it, a named one.
    if (fd_.get() >= 0 && ::access(ProcPath().c_str(), F_OK) == 0) {
      unnamed_ = true;
      hidden_.MarkLive(fd_.get());
    } else {
      fd_ = hidden_.Create(path_);
      if (fd_.get() < 0) return false;
    }
    if (exists_) {
      // A new file is made in place of an existing one: the file system's
      // writing out and the old file's pages are seen to as it is written.
      writeOutEarly_ = WritesOutWhenReplacing(fd_.get());
      oldPages_.Start(path_, old_);
    }
    return true;
  }

  void CopyAt(std::uint64_t offset, int from, std::uint64_t fromOffset, std::size_t size, const std::uint8_t* same) {
    std::size_t done = 0;
    auto in = static_cast<off64_t>(fromOffset);
    auto out = static_cast<off64_t>(offset);
    while (done < size) {
      const ssize_t n = ::copy_file_range(from, &in, fd_.get(), &out, size - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // not between these files, or the source ended
      done += static_cast<std::size_t>(n);
    }
    StartWriteOut(offset, done);
    WriteAt(offset + done, same + done, size - done);
  }

  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    const std::uint64_t start = offset;
    const std::size_t total = size;
    while (size > 0) {
      const ssize_t done = ::pwrite(fd_.get(), data, size, static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) ThrowWriteError();
      data += done;
      size -= static_cast<std::size_t>(done);
      offset += static_cast<std::uint64_t>(done);
    }
    StartWriteOut(start, total);
  }

  void Commit() {
    if (exists_) {
      // The replacement takes the old file's owner where the system allows it
      // (ownership first: a change of owner clears set-id bits) and its mode.
      if (::fchown(fd_.get(), old_.st_uid, old_.st_gid) != 0) {
        // Not allowed for this user: the new file stays this user's.
      }
      if (::fchmod(fd_.get(), old_.st_mode & 07777) != 0) ThrowWriteError();
    }
    // The old pages' release is waited for before the file has a name: a
    // kill between the name and the rename leaves a hidden file for the next
    // run to remove, and that moment stays a few system calls long.
    oldPages_.Finish();
    if (unnamed_ && !hidden_.Name(ProcPath(), path_)) ThrowCreateError(fileName_);
    if (!fd_.Close()) ThrowWriteError();
    if (!hidden_.MoveOver(path_)) ThrowCreateError(fileName_);
  }

 private:
  void StartWriteOut(std::uint64_t offset, std::size_t size) {
    if (writeOutEarly_) ::StartWriteOut(fd_.get(), offset, size);
  }

  [[nodiscard]] std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

  std::string fileName_;  // as the caller gave it, for messages
  std::string path_;      // the file replaced
  bool exists_ = false;
  struct stat old_ {};  // the file replaced, when it exists
  bool unnamed_ = false;
  UnfinishedFile hidden_;  // the new file's hidden name, once it has one
  FileDescriptor fd_;
  bool writeOutEarly_ = false;
  OldPagesRelease oldPages_;  // last: joined before anything else goes
};

namespace {

std::unique_ptr<FileReplacementImpl> StartReplacement(const std::string& fileName, const SavePlan& plan) {
  if (plan.kind != SaveKind::Replace) return nullptr;
  RemoveDeadFilesBeside(plan.path);
  auto r = std::make_unique<FileReplacementImpl>(fileName, plan);
  if (!r->Start()) return nullptr;
  return r;
}

}  // namespace

std::unique_ptr<FileReplacement> FileReplacement::Create(const std::string& fileName) {
  auto impl = StartReplacement(fileName, PlanSave(fileName));
  if (!impl) return nullptr;
  return std::unique_ptr<FileReplacement>(new FileReplacement(std::move(impl)));
}

FileReplacement::FileReplacement(std::unique_ptr<FileReplacementImpl> impl) : impl_(std::move(impl)) {}
FileReplacement::~FileReplacement() = default;

void FileReplacement::WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  impl_->WriteAt(offset, data, size);
}

void FileReplacement::CopyAt(std::uint64_t offset, int from, std::uint64_t fromOffset, std::size_t size,
                             const std::uint8_t* same) {
  impl_->CopyAt(offset, from, fromOffset, size, same);
}

void FileReplacement::Commit() { impl_->Commit(); }

void SaveFile(const std::string& fileName, std::initializer_list<std::span<const std::uint8_t>> pieces) {
  const SavePlan plan = PlanSave(fileName);
  if (const auto r = StartReplacement(fileName, plan)) {
    std::uint64_t offset = 0;
    for (const auto& piece : pieces) {
      r->WriteAt(offset, piece.data(), piece.size());
      offset += piece.size();
    }
    r->Commit();
    return;
  }
  // No new file to put in place: a file that exists and may be written is
  // written in place (a device or pipe; a regular file in a folder that takes
  // no new file, where nothing can be kept beside it), anything else cannot
  // be created.
  if (plan.kind == SaveKind::Refuse || !plan.exists) ThrowCreateError(fileName);
  WriteInPlace(plan.path, fileName, ToIovecs(pieces));
}
void RemoveDeadHiddenFiles(const std::string& fileName) { RemoveDeadFilesBeside(ResolveLinks(fileName)); }
