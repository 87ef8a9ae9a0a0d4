#include "platform/graphics/PixelBuffer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/sysutils/Exceptions.h"

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// ---------------------------------------------------------------------------
// Mapped files cut short. Touching a page of a file mapping past the file's
// end raises SIGBUS; for the ranges registered here the handler puts fresh
// zero pages in place of the rest of the mapping and lets the access go on.
// A fixed set of lock-free slots, which the handler may read.

constexpr int kGuardSlots = 16;
struct GuardedRange {
  std::atomic<std::uintptr_t> begin{0};  // 0: free; 1: being filled in
  std::atomic<std::uintptr_t> end{0};
};
GuardedRange gGuarded[kGuardSlots];
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
struct sigaction gPreviousBusAction {};
std::size_t gPageSize = 4096;

extern "C" void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardedRange& range : gGuarded) {
    const std::uintptr_t begin = range.begin.load();
    const std::uintptr_t end = range.end.load();
    if (begin > 1 && addr >= begin && addr < end) {
      const std::uintptr_t page = addr & ~(std::uintptr_t{gPageSize} - 1);
      if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) != MAP_FAILED) {
        return;  // the access is repeated and now reads zeros
      }
    }
  }
  // Not one of ours: what the handler before would have done.
  if ((gPreviousBusAction.sa_flags & SA_SIGINFO) != 0) {
    gPreviousBusAction.sa_sigaction(signal, info, context);
  } else if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
    gPreviousBusAction.sa_handler(signal);
  } else {
    // The default action: restored, the fault repeats and ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
  }
}

bool InstallBusGuard() {
  static const bool installed = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) gPageSize = static_cast<std::size_t>(page);
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    return ::sigaction(SIGBUS, &action, &gPreviousBusAction) == 0;
  }();
  return installed;
}

// The slot now guarding [begin, end), or -1 when all are taken.
int Guard(std::uintptr_t begin, std::uintptr_t end) {
  for (int i = 0; i < kGuardSlots; ++i) {
    std::uintptr_t free = 0;
    if (gGuarded[i].begin.compare_exchange_strong(free, 1)) {
      gGuarded[i].end.store(end);
      gGuarded[i].begin.store(begin);
      return i;
    }
  }
  return -1;
}

void Unguard(int slot) {
  gGuarded[slot].begin.store(1);
  gGuarded[slot].end.store(0);
  gGuarded[slot].begin.store(0);
}

// ---------------------------------------------------------------------------
// Blocks given back, kept for the next ones. A batch of small pictures asks
// for blocks of the same few sizes file after file; a fresh huge page costs
// its clearing (about 0.2 ms for 2 MiB), the fault, and the unmapping with
// its flush of every processor's address cache, where clearing the bytes
// asked for in a block already at hand costs a memset of warm memory. Only
// moderate blocks are kept, and few of them, so a large picture's memory
// still goes back to the system as soon as it is freed.

constexpr std::size_t kKeptBlockBytes = std::size_t{16} << 20;
constexpr int kKeptBlocks = 4;

struct KeptBlock {
  void* base = nullptr;
  std::size_t mapped = 0;  // the whole mapping, aligned part and lead
  std::uint8_t* data = nullptr;
  std::size_t usable = 0;  // bytes from data to the end of the mapping
};

std::mutex gKeptLock;
KeptBlock gKept[kKeptBlocks];

// The smallest kept block with at least `usable` bytes; false when none fits.
bool TakeKeptBlock(std::size_t usable, KeptBlock& taken) {
  const std::lock_guard<std::mutex> lock(gKeptLock);
  KeptBlock* best = nullptr;
  for (KeptBlock& block : gKept) {
    if (block.base != nullptr && block.usable >= usable && (best == nullptr || block.usable < best->usable)) {
      best = &block;
    }
  }
  if (best == nullptr) return false;
  taken = *best;
  *best = KeptBlock{};
  return true;
}

// True when the block is kept for later; the caller unmaps it otherwise.
bool KeepBlock(const KeptBlock& block) {
  if (block.usable > kKeptBlockBytes) return false;
  const std::lock_guard<std::mutex> lock(gKeptLock);
  for (KeptBlock& slot : gKept) {
    if (slot.base == nullptr) {
      slot = block;
      return true;
    }
  }
  return false;
}
}  // namespace

PixelBuffer::PixelBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size < kMapThreshold) {
    data_ = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (data_ == nullptr) ThrowOutOfMemory();
    return;
  }
  // Map one huge page more than needed so the block can start on a 2 MiB
  // boundary; the kernel then backs it with huge pages where it can.
  if (size > SIZE_MAX - 2 * kHugePage) ThrowOutOfMemory();
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  if (KeptBlock kept; TakeKeptBlock(rounded, kept)) {
    mapBase_ = kept.base;
    mapped_ = kept.mapped;
    data_ = kept.data;
    // Zero-filled as a fresh block is, and a page beyond: readers may take
    // whole words that end past the last byte.
    std::memset(data_, 0, std::min(kept.usable, size + 4096));
    return;
  }
  const std::size_t total = rounded + kHugePage;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) ThrowOutOfMemory();
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t aligned = (addr + kHugePage - 1) & ~(kHugePage - 1);
  mapBase_ = base;
  mapped_ = total;
  data_ = reinterpret_cast<std::uint8_t*>(aligned);
  madvise(data_, rounded, MADV_HUGEPAGE);
}

PixelBuffer PixelBuffer::MapFile(int fd, std::uint64_t offset, std::size_t size) {
  PixelBuffer buffer;
  if (size == 0 || !InstallBusGuard()) return buffer;
  // The mapping starts on the page holding offset; one anonymous page beyond
  // the file's part lets a reader take a word that starts in the last byte.
  const std::uint64_t start = offset & ~std::uint64_t{gPageSize - 1};
  const auto lead = static_cast<std::size_t>(offset - start);
  if (size > SIZE_MAX - 2 * gPageSize - lead) return buffer;
  const std::size_t fileBytes = (lead + size + gPageSize - 1) / gPageSize * gPageSize;
  const std::size_t total = fileBytes + gPageSize;
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return buffer;
  if (::mmap(base, fileBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, fd,
             static_cast<off_t>(start)) == MAP_FAILED) {
    ::munmap(base, total);
    return buffer;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  const int slot = Guard(begin, begin + fileBytes);
  if (slot < 0) {
    ::munmap(base, total);
    return buffer;
  }
  buffer.fileFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  buffer.fileOffset_ = offset;
  buffer.fileMatches_ = buffer.fileFd_ >= 0;
  buffer.data_ = static_cast<std::uint8_t*>(base) + lead;
  buffer.size_ = size;
  buffer.mapped_ = total;
  buffer.mapBase_ = base;
  buffer.guardSlot_ = slot;
  return buffer;
}

void PixelBuffer::Populate(std::uint8_t* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  if (size == 0) return;
  // A huge page at a time: the system holds the process's map for the whole
  // of each call, and every other thread's mapping waits on it (a library
  // being opened, a thread's stack, a large allocation). Populated in one
  // call, a 24 MB picture held back the opening of the PNG inflater's
  // library 36 ms when another program had just used the memory; chunked,
  // a 24 MP scan's adaptive threshold after a Pillow run took 253-257 ms
  // against 265-278.
  auto begin = reinterpret_cast<std::uintptr_t>(data) & ~std::uintptr_t{gPageSize - 1};
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  while (begin < end) {
    const std::uintptr_t next = std::min(end, (begin + kHugePage) & ~(kHugePage - 1));
    if (madvise(reinterpret_cast<void*>(begin), next - begin, MADV_POPULATE_WRITE) != 0) return;
    begin = next;
  }
#else
  (void)data;
  (void)size;
#endif
}

PixelBuffer::~PixelBuffer() { release(); }

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      mapBase_(std::exchange(other.mapBase_, nullptr)),
      guardSlot_(std::exchange(other.guardSlot_, -1)),
      fileFd_(std::exchange(other.fileFd_, -1)),
      fileOffset_(std::exchange(other.fileOffset_, 0)),
      fileMatches_(std::exchange(other.fileMatches_, false)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    mapBase_ = std::exchange(other.mapBase_, nullptr);
    guardSlot_ = std::exchange(other.guardSlot_, -1);
    fileFd_ = std::exchange(other.fileFd_, -1);
    fileOffset_ = std::exchange(other.fileOffset_, 0);
    fileMatches_ = std::exchange(other.fileMatches_, false);
  }
  return *this;
}

void PixelBuffer::release() noexcept {
  if (guardSlot_ >= 0) Unguard(guardSlot_);
  if (fileFd_ >= 0) ::close(fileFd_);
  if (mapped_ != 0) {
    // A file's mapping goes back to the system; an anonymous block may be
    // kept for the next picture.
    const auto end = static_cast<std::uint8_t*>(mapBase_) + mapped_;
    const KeptBlock block{mapBase_, mapped_, data_, static_cast<std::size_t>(end - data_)};
    if (guardSlot_ >= 0 || !KeepBlock(block)) munmap(mapBase_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
  mapBase_ = nullptr;
  guardSlot_ = -1;
  fileFd_ = -1;
  fileOffset_ = 0;
  fileMatches_ = false;
}
