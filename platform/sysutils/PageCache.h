#pragma once
// What replacing a file asks of the system's page cache, to spread the work a
// rename over an existing file would do all at its end: the new file's pages
// sent to the disk as they are written, and the old file's pages released
// while the new content is made. Linux only; elsewhere each does nothing.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

// True on file systems that write a new file out when it is renamed over an
// existing one, so that a crash leaves the old content or the new rather than
// an empty file: ext4 (auto_da_alloc) and btrfs.
bool WritesOutWhenReplacing(int fd);

// Starts writing out the whole pages of bytes [offset, offset + size) of fd,
// as soon as they are written: spread beside the work that makes the rest,
// not all at the rename. A page left partly written is started with the next
// bytes, or at the rename. Advice only: a failure leaves the work to the rename.
void StartWriteOut(int fd, std::uint64_t offset, std::size_t size);

// The cached pages of a file about to be replaced, dropped on a thread of its
// own while the new content is made. The rename would free them all at its
// end, one after another; dropped early, they are freed beside the work, and
// the new file's pages reuse their memory. Only pages already on the disk are
// dropped (never a write forced for a file about to go), so only a file whose
// pages are all clean, as the system reports them, is touched; a file that
// changed under us is left alone.
class OldPagesRelease {
 public:
  OldPagesRelease() = default;
  OldPagesRelease(const OldPagesRelease&) = delete;
  OldPagesRelease& operator=(const OldPagesRelease&) = delete;
  ~OldPagesRelease() { Finish(); }

  void Start(const std::string& path, const struct stat& old);
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};
