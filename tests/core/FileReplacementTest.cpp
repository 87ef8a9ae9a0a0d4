// The file-replacement writer every format saves through: where the new
// content lives until it is complete, and what a save leaves behind.

#include "platform/sysutils/FileReplacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bmptest::RandomBytes;
using bmptest::TempDir;
using bytes = std::vector<std::uint8_t>;

bool FolderMakesUnnamedFiles(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Until Commit the new content has no name at all where the file system can
// do that, so that a process killed outright leaves nothing behind.
TEST(FileReplacement, NewContentHasNoNameUntilCommit) {
  TempDir dir;
  if (!FolderMakesUnnamedFiles(dir.path())) GTEST_SKIP() << "the file system makes no unnamed files";
  const fs::path file = dir / "out.bin";
  bmptest::WriteAll(file, {1, 2, 3});
  const bytes content = RandomBytes(5000, 4);
  auto r = FileReplacement::Create(file.string());
  ASSERT_NE(r, nullptr);
  r->WriteAt(1000, content.data() + 1000, 4000);
  r->WriteAt(0, content.data(), 1000);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(bmptest::ReadAll(file), (bytes{1, 2, 3}));
  r->Commit();
  EXPECT_EQ(bmptest::ReadAll(file), content);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
}

// A file with another hard link is replaced like any other: written in
// place, a kill during the write would leave it cut short under every name.
// The name saved to shows the new content, the other name keeps the old; a
// save given up leaves both as they were.
TEST(FileReplacement, OtherHardLinksKeepTheOldContent) {
  TempDir dir;
  const fs::path file = dir / "a.bin", other = dir / "b.bin";
  const bytes old = RandomBytes(3000, 1), content = RandomBytes(7000, 2);
  bmptest::WriteAll(file, old);
  fs::create_hard_link(file, other);
  {
    auto r = FileReplacement::Create(file.string());
    ASSERT_NE(r, nullptr);
    r->WriteAt(0, content.data(), 5000);  // given up part-way
  }
  EXPECT_EQ(bmptest::ReadAll(file), old);
  EXPECT_EQ(bmptest::ReadAll(other), old);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.bin", "b.bin"}));

  SaveFile(file.string(), {content});
  EXPECT_EQ(bmptest::ReadAll(file), content);
  EXPECT_EQ(bmptest::ReadAll(other), old);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// The disk fills while a file with another name is replaced: the old content
// stays under both names and nothing else is left.
TEST(FileReplacement, FullDiskOverALinkedFileKeepsTheOldContent) {
  TempDir dir;
  const fs::path file = dir / "a.bin";
  const bytes old = RandomBytes(3000, 3);
  bmptest::WriteAll(file, old);
  fs::create_hard_link(file, dir / "b.bin");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      SaveFile(file.string(), {RandomBytes(20000, 5)});
    } catch (const EWriteError&) {
      _exit(0);
    } catch (...) {
      _exit(2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bmptest::ReadAll(file), old);
  EXPECT_EQ(bmptest::ReadAll(dir / "b.bin"), old);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// Another user's file that this user may write, in a folder this user may
// write, is replaced: the new file keeps the old one's permissions and
// becomes this user's (a file written in place to keep its owner would be
// cut short by a kill).
TEST(FileReplacement, AnotherUsersFileIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const fs::path file = dir / "theirs.bin";
  bmptest::WriteAll(file, RandomBytes(100, 6));
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  const bytes content = RandomBytes(300, 7);
  const int code = bmptest::RunAsOrdinaryUser([&] {
    try {
      SaveFile(file.string(), {content});
      return 0;
    } catch (...) {
      return 1;
    }
  });
  if (code < 0) GTEST_SKIP() << "cannot run as an ordinary user";
  EXPECT_EQ(code, 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(bmptest::ReadAll(file), content);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"theirs.bin"});
}

// Sets BMPFX_TEST_NO_TMPFILE while it lives: saves take the path of file
// systems without unnamed files (NFS among them), a named hidden file.
class WithoutUnnamedFiles {
 public:
  WithoutUnnamedFiles() { setenv("BMPFX_TEST_NO_TMPFILE", "1", 1); }
  ~WithoutUnnamedFiles() { unsetenv("BMPFX_TEST_NO_TMPFILE"); }
  WithoutUnnamedFiles(const WithoutUnnamedFiles&) = delete;
  WithoutUnnamedFiles& operator=(const WithoutUnnamedFiles&) = delete;
};

std::vector<std::string> Hidden(const TempDir& dir) {
  std::vector<std::string> hidden;
  for (const std::string& name : dir.Names()) {
    if (name.starts_with(".~")) hidden.push_back(name);
  }
  return hidden;
}

// Whether some process holds the file live: a shared lock is refused.
bool HeldLive(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
  close(fd);
  return held;
}

// Without unnamed files the new content is in a hidden file beside the
// target, held live (locked) from its making to the rename: a later run
// tells it from one a killed process left. Given up, it goes.
TEST(FileReplacement, NamedHiddenFileIsHeldLiveUntilItGoes) {
  const WithoutUnnamedFiles named;
  TempDir dir;
  const fs::path file = dir / "out.bin";
  bmptest::WriteAll(file, {1, 2, 3});
  const bytes content = RandomBytes(5000, 8);
  {
    auto r = FileReplacement::Create(file.string());
    ASSERT_NE(r, nullptr);
    r->WriteAt(0, content.data(), 1000);
    const std::vector<std::string> hidden = Hidden(dir);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0].starts_with(".~out.bin."));
    EXPECT_TRUE(HeldLive(dir / hidden[0]));
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
  auto r = FileReplacement::Create(file.string());
  ASSERT_NE(r, nullptr);
  r->WriteAt(0, content.data(), content.size());
  r->Commit();
  EXPECT_EQ(bmptest::ReadAll(file), content);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
}

// A save into a folder first removes the hidden files there that no process
// holds (a killed save's), and leaves those another process holds live (a
// second batch writing there) and every other file.
TEST(FileReplacement, DeadHiddenFilesGoLiveOnesStay) {
  TempDir dir;
  const std::vector<std::string> kept = {".~a.bmp.short", ".~notes", ".~x.bmp.abc-efgh", "a.bmp"};
  for (const std::string& name : kept) bmptest::WriteAll(dir / name, {7});
  bmptest::WriteAll(dir / ".~a.bmp.deadDEAD", RandomBytes(100, 9));
  bmptest::WriteAll(dir / ".~other name.png.dead1234", RandomBytes(100, 9));
  bmptest::WriteAll(dir / ".~b.bmp.LiveLive", RandomBytes(100, 9));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open((dir / ".~b.bmp.LiveLive").c_str(), O_WRONLY);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0) (void)!write(ready[1], "1", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  close(ready[1]);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  SaveFile((dir / "a.bmp").string(), {RandomBytes(10, 10)});
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::vector<std::string> expected = kept;
  expected.push_back(".~b.bmp.LiveLive");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.Names(), expected);
}

}  // namespace
