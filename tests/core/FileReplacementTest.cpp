// The file-replacement writer every format saves through: where the new
// content lives until it is complete, and what a save leaves behind.

#include "platform/sysutils/FileReplacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

ino_t Inode(const fs::path& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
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

// A file with another hard link is written in place: every name shows the
// new content; a save given up puts the old content back under every name.
TEST(FileReplacement, OtherHardLinksKeepSharingTheFile) {
  TempDir dir;
  const fs::path file = dir / "a.bin", other = dir / "b.bin";
  const bytes old = RandomBytes(3000, 1), content = RandomBytes(7000, 2);
  bmptest::WriteAll(file, old);
  fs::create_hard_link(file, other);
  const ino_t inode = Inode(file);
  {
    auto r = FileReplacement::Create(file.string());
    ASSERT_NE(r, nullptr);
    r->WriteAt(0, content.data(), 5000);  // given up part-way
  }
  EXPECT_EQ(bmptest::ReadAll(file), old);
  EXPECT_EQ(bmptest::ReadAll(other), old);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.bin", "b.bin"}));

  SaveFile(file.string(), {content});
  EXPECT_EQ(bmptest::ReadAll(other), content);
  EXPECT_EQ(Inode(file), inode);
  EXPECT_EQ(Inode(other), inode);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// The disk fills during an in-place write: the old content comes back byte
// for byte and the copy goes.
TEST(FileReplacement, FullDiskDuringAnInPlaceWriteKeepsTheOldContent) {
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

// Another user's file that this user may write keeps its owner: a new file
// could not be given it, so the file itself is written.
TEST(FileReplacement, AnotherUsersFileKeepsItsOwner) {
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
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(bmptest::ReadAll(file), content);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"theirs.bin"});
}

}  // namespace
