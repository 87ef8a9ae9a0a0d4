/*
 * Builds BMP files byte by byte, puts them through the decoder and the writer, and compares what
 * lands on disk with what went in. The round trips cover bit depths, tables, masks and header
 * sizes; other save tests look at what surrounds the bytes: permissions, links, devices and
 * failures. BmpFileWriter is checked against WriteBmpFile, with nothing in place until Commit. The
 * file size limit and the read-only folder are tried in a forked child, which reports through its
 * exit code because a failed expectation there would not reach the parent.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bmptest::BmpLayout;
using bmptest::RandomBytes;
using bmptest::RunAsOrdinaryUser;
using bmptest::TempDir;
using bytes = std::vector<std::uint8_t>;

// A picture 13 pixels wide (every row needs padding) and 3 high.
BmpLayout Odd(std::uint16_t bitCount, std::uint32_t colors) {
  BmpLayout s;
  s.width = 13;
  s.height = 3;
  s.bitCount = bitCount;
  s.clrUsed = colors;
  s.xPelsPerMeter = 3780;
  s.yPelsPerMeter = 2835;
  // 66051 times i stays under 2^24 for the 200 entries at most asked for here (66051 * 199 =
  // 13144149), so the fourth byte of an entry is zero and no two entries are alike.
  for (std::uint32_t i = 0; i < colors; ++i) s.table.push_back(0x010203u * i);
  // Rows are rounded up to whole 32-bit words: at 24 bits, 13 * 24 + 31 = 343, 343 / 32 = 10,
  // times 4 gives 40 bytes for 39 of pixels. The division must come before the multiplication. The
  // random bytes fill the padding too, so a writer that zeroed it would fail the byte comparison.
  const std::size_t stride = (13 * bitCount + 31) / 32 * 4;
  s.pixels = RandomBytes(stride * 3, bitCount);
  return s;
}

TEST(BmpSave, LoadedFilesAreWrittenBackByteForByte) {
  std::vector<std::pair<const char*, BmpLayout>> cases;
  cases.emplace_back("1 bit", Odd(1, 2));
  cases.emplace_back("4 bits, short table", Odd(4, 5));
  cases.emplace_back("8 bits", Odd(8, 200));
  cases.emplace_back("16 bits", Odd(16, 0));
  cases.emplace_back("24 bits", Odd(24, 0));
  cases.emplace_back("32 bits", Odd(32, 0));
  {
    BmpLayout s = Odd(8, 0);
    // A count of 0 in the header with 256 entries behind it: the writer has to keep the 0 and not
    // put 256 in its place.
    s.table.assign(256, 0x00ABCDEF);
    s.clrImportant = 17;
    cases.emplace_back("8 bits, count 0", s);
  }
  {
    BmpLayout s = Odd(24, 3);
    // A negative height means the top row is stored first. Sign, row order and the table, which
    // 24-bit pixels do not need, must come back as they were.
    s.height = -3;
    cases.emplace_back("24 bits, top-down, with a table", s);
  }
  {
    BmpLayout s = Odd(16, 0);
    // Compression 3 means the channel masks are given; with the 40-byte header Bytes() puts the
    // three after it, so the pixels start at 14 + 40 + 12 = 66.
    s.compression = 3;
    s.masks = {0xF800, 0x07E0, 0x001F};
    cases.emplace_back("16 bits, 5-6-5 fields", s);
  }
  {
    BmpLayout s = Odd(32, 0);
    s.compression = 3;
    s.masks = {0x3FF00000, 0x000FFC00, 0x000003FF};
    cases.emplace_back("32 bits, 10-10-10 fields", s);
  }
  {
    BmpLayout s = Odd(8, 0);
    // The 12-byte header has 16-bit sizes, 3-byte table entries and no room for a colour count or
    // resolution, so the values Odd set for those are not in the file. The pixels start at 14 + 12
    // + 256 * 3 = 794.
    s.headerSize = 12;
    s.table.clear();
    for (std::uint32_t i = 0; i < 256; ++i) s.table.push_back(i * 0x010101u);
    cases.emplace_back("8 bits, core header", s);
  }
  {
    BmpLayout s = Odd(24, 0);
    s.headerSize = 12;
    cases.emplace_back("24 bits, core header", s);
  }
  TempDir dir;
  for (const auto& [name, layout] : cases) {
    SCOPED_TRACE(name);
    const bytes original = layout.Bytes();
    const TBitmap loaded = DecodeBmp(original.data(), original.size());
    const fs::path file = dir / "out.bmp";
    WriteBmpFile(loaded, file.string());
    EXPECT_EQ(bmptest::ReadAll(file), original);
    EXPECT_EQ(EncodeBmp(loaded), original);
    const TBitmap again = ReadBmpFile(file.string());
    EXPECT_EQ(bmptest::StoredBytes(again), layout.pixels);
    EXPECT_EQ(bmptest::Colors(again), bmptest::Colors(loaded));
  }
}

TEST(BmpSave, MonochromeHeaderIsExact) {
  TBitmap mono(9, 3, TBitmapFormat::Monochrome());
  mono.MutableBits()[0] = 0x80;
  TempDir dir;
  WriteBmpFile(mono, (dir / "m.bmp").string());
  const bytes b = bmptest::ReadAll(dir / "m.bmp");
  // Headers of 14 + 40 bytes and two table entries of 4 make 62. Nine 1-bit pixels take 2 bytes,
  // padded to 4, in each of the 3 rows.
  ASSERT_EQ(b.size(), 62u + 3 * 4);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(bmptest::Get32(b, 2), 74u);  // file size
  EXPECT_EQ(bmptest::Get32(b, 6), 0u);   // reserved
  EXPECT_EQ(bmptest::Get32(b, 10), 62u);  // pixel offset
  EXPECT_EQ(bmptest::Get32(b, 14), 40u);
  EXPECT_EQ(bmptest::Get32(b, 18), 9u);
  EXPECT_EQ(bmptest::Get32(b, 22), 3u);
  EXPECT_EQ(bmptest::Get32(b, 26), 0x00010001u);  // planes 1, 1 bit
  EXPECT_EQ(bmptest::Get32(b, 30), 0u);           // uncompressed
  EXPECT_EQ(bmptest::Get32(b, 34), 12u);          // image size
  EXPECT_EQ(bmptest::Get32(b, 38), 0u);
  EXPECT_EQ(bmptest::Get32(b, 42), 0u);
  EXPECT_EQ(bmptest::Get32(b, 46), 2u);  // colours used
  EXPECT_EQ(bmptest::Get32(b, 50), 0u);
  EXPECT_EQ(bmptest::Get32(b, 54), 0x00000000u);
  EXPECT_EQ(bmptest::Get32(b, 58), 0x00FFFFFFu);
  EXPECT_EQ(b[62], 0x80);
}

TEST(BmpSave, TableMatchesTheDeclaredCount) {
  // An indexed picture without a table is written with a full black one; a
  // count that does not describe the table is replaced by the table's size.
  TBitmapFormat f;
  f.bitCount = 4;
  TempDir dir;
  WriteBmpFile(TBitmap(3, 1, f), (dir / "a.bmp").string());
  bytes b = bmptest::ReadAll(dir / "a.bmp");
  EXPECT_EQ(bmptest::Get32(b, 10), 14u + 40 + 16 * 4);
  EXPECT_EQ(bmptest::Get32(b, 46), 0u);  // 0 stands for a full table
  f.palette = {0x111111, 0x222222, 0x333333};
  // The count of 9 disagrees with three entries; were it written as it is, a reader would take
  // pixel bytes for colours.
  f.clrUsed = 9;
  WriteBmpFile(TBitmap(3, 1, f), (dir / "a.bmp").string());
  b = bmptest::ReadAll(dir / "a.bmp");
  EXPECT_EQ(bmptest::Get32(b, 46), 3u);
  EXPECT_EQ(ReadBmpFile((dir / "a.bmp").string()).Format().palette, f.palette);
}

TEST(BmpSave, RunLengthPictureIsWrittenUncompressed) {
  BmpLayout s;
  s.width = 3;
  s.height = 2;
  s.bitCount = 8;
  s.compression = 1;
  s.clrUsed = 3;
  s.table = {0x0000FF, 0x00FF00, 0xFF0000};
  s.pixels = {3, 2, 0, 0, 1, 1, 0, 1};  // 2 2 2 / 1, then the end
  const bytes in = s.Bytes();
  // 3, 2 is a run of three pixels of index 2; 0, 0 ends the row; 1, 1 is one pixel of index 1; 0,
  // 1 ends the picture. The two pixels not reached in the second row come out as 0, and a fourth
  // byte pads both rows.
  const TBitmap loaded = DecodeBmp(in.data(), in.size());
  TempDir dir;
  WriteBmpFile(loaded, (dir / "r.bmp").string());
  const bytes out = bmptest::ReadAll(dir / "r.bmp");
  ASSERT_EQ(out.size(), 14u + 40 + 12 + 8);
  EXPECT_EQ(bmptest::Get32(out, 30), 0u);
  EXPECT_EQ(bmptest::Get32(out, 46), 3u);
  EXPECT_EQ(bytes(out.begin() + 66, out.end()), (bytes{2, 2, 2, 0, 1, 0, 0, 0}));
}

TEST(BmpSave, EmptyPictureGivesEmptyFile) {
  TempDir dir;
  const fs::path file = dir / "e.bmp";
  // The old content shows that the save empties an existing file and does not just leave it alone.
  bmptest::WriteAll(file, {1, 2, 3});
  WriteBmpFile(TBitmap(), file.string());
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_TRUE(EncodeBmp(TBitmap()).empty());
  EXPECT_TRUE(ReadBmpFile(file.string()).Empty());
}

TBitmap SmallPicture() {
  TBitmap b(5, 4, TBitmapFormat::Display());
  b.SetPixel(1, 1, 0x123456);
  return b;
}

TEST(BmpSave, ReplacesTheFileKeepingItsPermissions) {
  TempDir dir;
  const fs::path file = dir / "keep.bmp";
  bmptest::WriteAll(file, bytes(1000, 0x55));
  // 0640 differs from the 0644 a new file gets under the mask used below, so a replacement that
  // took default permissions would show.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  WriteBmpFile(SmallPicture(), file.string());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBmpFile(file.string()).GetPixel(1, 1), 0x123456u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"keep.bmp"});  // no temporary file left

  // A new file gets the usual permissions.
  const mode_t mask = umask(022);
  WriteBmpFile(SmallPicture(), (dir / "new.bmp").string());
  // The mask belongs to the whole process, so it goes back before a failed check can leave the
  // test.
  umask(mask);
  ASSERT_EQ(stat((dir / "new.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(BmpSave, SymbolicLinksStayAndTheirTargetIsReplaced) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  bmptest::WriteAll(dir / "sub" / "target.bmp", {9, 9, 9});
  // A relative link counts from the folder that holds it, not from the working directory, so the
  // writer must join this one to the folder of link.bmp.
  fs::create_symlink("sub/target.bmp", dir / "link.bmp");
  fs::create_symlink(dir / "link.bmp", dir / "link2.bmp");  // an absolute link to a link
  WriteBmpFile(SmallPicture(), (dir / "link2.bmp").string());
  EXPECT_TRUE(fs::is_symlink(dir / "link.bmp"));
  EXPECT_TRUE(fs::is_symlink(dir / "link2.bmp"));
  EXPECT_EQ(ReadBmpFile((dir / "sub" / "target.bmp").string()).GetPixel(1, 1), 0x123456u);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.bmp", "link2.bmp", "sub"}));

  // A link to a file not there yet creates it.
  fs::create_symlink("sub/later.bmp", dir / "dangling.bmp");
  WriteBmpFile(SmallPicture(), (dir / "dangling.bmp").string());
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.bmp"));
  EXPECT_TRUE(fs::is_regular_file(dir / "sub" / "later.bmp"));
}

TEST(BmpSave, UncreatableTargetsGiveTheCreateMessage) {
  TempDir dir;
  fs::create_directory(dir / "folder.bmp");
  bmptest::WriteAll(dir / "folder.bmp" / "inside", {1});
  for (const std::string& name : {(dir / "folder.bmp").string(), (dir / "gone" / "x.bmp").string()}) {
    try {
      WriteBmpFile(SmallPicture(), name);
      ADD_FAILURE() << name << " was written";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(std::string(e.what()), "ファイル " + name + " を作成できません");
    }
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"folder.bmp"});
  EXPECT_EQ(bmptest::ReadAll(dir / "folder.bmp" / "inside"), bytes{1});
}

TEST(BmpSave, DevicesAreWrittenInPlace) {
  if (access("/dev/null", W_OK) != 0 || access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/null or /dev/full";
  // A writer that renamed a new file over the target could, run as root, turn the device into a
  // regular file; hence the type checks after the writes. /dev/full can be opened but fails writes
  // with no space left.
  WriteBmpFile(SmallPicture(), "/dev/null");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  try {
    WriteBmpFile(SmallPicture(), "/dev/full");
    ADD_FAILURE() << "/dev/full took the picture";
  } catch (const EWriteError& e) {
    EXPECT_EQ(std::string(e.what()), msg::WriteError);
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(BmpSave, WriteFailingPartWayKeepsTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "old.bmp";
  const bytes old = RandomBytes(3000, 7);
  bmptest::WriteAll(file, old);
  // A file size limit makes the write fail after its first bytes; the check
  // runs in a child so that the limit does not outlive it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without this the signal's default action would kill the child at the limit; ignored, it lets
    // the write fail with an error code.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 1;
    try {
      // Larger than the limit at whatever depth: even 1 bit per pixel would need 200 rows of 28
      // bytes, 5600 in all.
      WriteBmpFile(TBitmap(200, 200, TBitmapFormat::Display()), file.string());
    } catch (const EWriteError& e) {
      code = std::string(e.what()) == msg::WriteError ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    // _exit skips destructors, so the child does not remove the folder that the parent still
    // checks. Code 1 means no exception, 2 another message, 3 another exception.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bmptest::ReadAll(file), old);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"old.bmp"});
}

// Rows written piece by piece, in any order and from two threads at once,
// make the file WriteBmpFile makes; a writer given up before Commit leaves
// the old file and nothing else.
TEST(BmpFileWriter, RowsInAnyOrderMakeTheSameFile) {
  TempDir dir;
  const TBitmap picture = DecodeBmp(Odd(24, 0).Bytes().data(), Odd(24, 0).Bytes().size());
  WriteBmpFile(picture, (dir / "whole.bmp").string());
  const fs::path file = dir / "rows.bmp";
  bmptest::WriteAll(file, {1, 2, 3});
  {
    auto writer = BmpFileWriter::Create(file.string(), 13, 3, picture.Format());
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writer->Stride(), picture.Stride());
    const std::uint8_t* rows = picture.Bits();
    std::thread other([&] { writer->WriteRows(2, 1, rows + 2 * picture.Stride()); });
    writer->WriteRows(0, 2, rows);
    // Joined before Commit, so that the last row is in by then, and before the thread object goes,
    // since destroying a joinable one ends the process.
    other.join();
    EXPECT_EQ(bmptest::ReadAll(file), (bytes{1, 2, 3}));  // not in place before Commit
    writer->Commit();
  }
  EXPECT_EQ(bmptest::ReadAll(file), bmptest::ReadAll(dir / "whole.bmp"));

  const bytes before = bmptest::ReadAll(file);
  {
    auto writer = BmpFileWriter::Create(file.string(), 13, 3, picture.Format());
    ASSERT_NE(writer, nullptr);
    writer->WriteRows(1, 1, picture.Bits());
  }
  EXPECT_EQ(bmptest::ReadAll(file), before);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"rows.bmp", "whole.bmp"}));
}

TEST(BmpFileWriter, LeavesFoldersDevicesAndOversizedPicturesAlone) {
  TempDir dir;
  fs::create_directory(dir / "folder.bmp");
  EXPECT_EQ(BmpFileWriter::Create((dir / "folder.bmp").string(), 2, 2, TBitmapFormat::Display()), nullptr);
  if (access("/dev/null", W_OK) == 0) {
    EXPECT_EQ(BmpFileWriter::Create("/dev/null", 2, 2, TBitmapFormat::Display()), nullptr);
  }
  EXPECT_THROW(BmpFileWriter::Create((dir / "big.bmp").string(), 40000, 40000, TBitmapFormat::Display()),
               EOutOfResources);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"folder.bmp"});
}

TEST(BmpSave, ReadOnlyFolder) {
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  const bytes old = RandomBytes(100, 3);
  bmptest::WriteAll(locked / "readonly.bmp", old);
  bmptest::WriteAll(locked / "writable.bmp", old);
  ASSERT_EQ(chmod((locked / "readonly.bmp").c_str(), 0444), 0);
  ASSERT_EQ(chmod((locked / "writable.bmp").c_str(), 0666), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  // mkdtemp makes the folder with mode 0700; without this another user could not even reach the
  // files inside.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The exit codes stand in for expectations: 1 the writable file was refused, 2 the read-only one
  // was accepted, 3 the message differs, 4 another exception came.
  const int code = RunAsOrdinaryUser([&] {
    // No new file can be made here: a writable target is written in place, a
    // read-only one is refused and stays as it was.
    try {
      WriteBmpFile(SmallPicture(), (locked / "writable.bmp").string());
    } catch (...) {
      return 1;
    }
    try {
      WriteBmpFile(SmallPicture(), (locked / "readonly.bmp").string());
      return 2;
    } catch (const EFCreateError& e) {
      return std::string(e.what()) == "ファイル " + (locked / "readonly.bmp").string() + " を作成できません" ? 0 : 3;
    } catch (...) {
      return 4;
    }
  });
  // Writing is allowed again before the test can return, or TempDir could not delete what the
  // folder holds when the tests do not run as root.
  chmod(locked.c_str(), 0755);
  if (code < 0) GTEST_SKIP() << "cannot run as an ordinary user";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(bmptest::ReadAll(locked / "readonly.bmp"), old);
  EXPECT_EQ(ReadBmpFile((locked / "writable.bmp").string()).GetPixel(1, 1), 0x123456u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"locked"});
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(locked)) inside.push_back(e.path().filename().string());
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"readonly.bmp", "writable.bmp"}));
}

TEST(BmpRead, UnopenableFilesGiveTheOpenMessage) {
  TempDir dir;
  // Linux lets a folder be opened for reading and fails only the read, so the second name checks
  // that it is refused with the open message all the same.
  for (const std::string& name : {(dir / "missing.bmp").string(), dir.path().string()}) {
    try {
      ReadBmpFile(name);
      ADD_FAILURE() << name << " was read";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "ファイル " + name + " は開けません");
    }
  }
}

TEST(BmpRead, ZeroByteFileIsAnEmptyPicture) {
  TempDir dir;
  bmptest::WriteAll(dir / "zero.bmp", {});
  TBitmap b;
  b.LoadFromFile((dir / "zero.bmp").string());
  EXPECT_TRUE(b.Empty());
}

}  // namespace
