/*
 * Spreads the page cache work of replacing a file over the time the new one is being written.
 * Every step is a hint to the kernel, so a call that fails is passed over and the save goes on
 * without it.
 */
#include "platform/sysutils/PageCache.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <system_error>

#include "platform/sysutils/FileIO.h"

namespace {

#ifdef __linux__
void Release(const std::string& path, const struct stat& old) {
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr long kCachestat = 451;  // Linux 6.5 on; older kernels answer ENOSYS
  // A length of 0 reaches to the end of the file, so the counts cover all of it.
  struct Range {
    std::uint64_t offset, length;
  } range{0, 0};
  struct Counts {
    std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
  } counts{};
  // The path may name something else by now: a symbolic link is refused, and a pipe does not hold
  // up the open.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  // Device and inode together tell whether the path still leads to the file that was examined
  // before.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != old.st_dev || st.st_ino != old.st_ino) return;
  if (::syscall(kCachestat, fd.get(), &range, &counts, 0) != 0) return;
  if (counts.dirty != 0 || counts.writeback != 0) return;
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
#else
  (void)path;
  (void)old;
#endif
}
#endif

}  // namespace

#ifdef __linux__

bool WritesOutWhenReplacing(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr decltype(fs.f_type) kExt4 = 0xEF53, kBtrfs = 0x9123683E;
  return fs.f_type == kExt4 || fs.f_type == kBtrfs;
}

void StartWriteOut(int fd, std::uint64_t offset, std::size_t size) {
  static const std::uint64_t page = static_cast<std::uint64_t>(std::max(::sysconf(_SC_PAGESIZE), 512L));
  // Both ends round down, so a last page only partly written waits for the next call. With
  // 4096-byte pages, 10000 bytes at 5000 give 4096 to 12288, and a following write at 15000 starts
  // again from 12288.
  const std::uint64_t from = offset / page * page, to = (offset + size) / page * page;
  if (to > from) {
    (void)::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WRITE);
  }
}

void OldPagesRelease::Start(const std::string& path, const struct stat& old) {
  constexpr off_t kWorthIt = off_t{16} << 20;  // smaller files are freed in no time
  if (!S_ISREG(old.st_mode) || old.st_size < kWorthIt) return;
  try {
    // Path and status are captured by value, since the thread can outlast the caller's arguments.
    thread_ = std::thread([path, old] { Release(path, old); });
  } catch (const std::system_error&) {
    // No thread to be had: the rename frees the pages as before.
  }
}

#else

bool WritesOutWhenReplacing(int) { return false; }
void StartWriteOut(int, std::uint64_t, std::size_t) {}
void OldPagesRelease::Start(const std::string&, const struct stat&) {}

#endif
