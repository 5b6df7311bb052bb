/*
 * Checks the file query class and the mapped record file against real files, with a fresh
 * temporary folder for each case. The CFileAssist cases change a file from outside the object and
 * then ask the object again, so an answer kept from construction would fail. The CFileMap cases
 * open a map from a record size, a record count and a header size, then read the outcome from
 * GetStatus, the created flag and the mapped addresses. Failures are expected as status values
 * with a null address.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"
#include "sti/FileAssist.h"
#include "sti/FileMap.h"

using sti::CFileAssist;
using sti::CFileMap;
using testsupport::TempDir;

TEST(FileAssistTest, AnswersFollowChangesAfterConstruction) {
  TempDir dir;
  const std::string path = dir.file("watched");
  // The object is made while the path does not exist. That state is reported as size 0 and a
  // Refresh result of -1, and the same object must answer correctly once the file appears.
  CFileAssist file(path);
  EXPECT_FALSE(file.IsFileExists());
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_EQ(file.Refresh(), -1);

  testsupport::writeFile(path, "12345");
  EXPECT_TRUE(file.IsFileExists());
  EXPECT_EQ(file.GetSize(), 5u);
  EXPECT_EQ(file.Refresh(), 0);

  // utimensat takes the access time first and the modification time second. The two differ so that
  // returning the wrong one is noticed.
  struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(file.GetMTime(), 1234567890u);

  testsupport::writeFile(path, "123456789");
  EXPECT_EQ(file.GetSize(), 9u);
  EXPECT_STREQ(file.GetName(), path.c_str());

  file.Erase();
  EXPECT_FALSE(testsupport::fileExists(path));
  EXPECT_FALSE(file.IsFileExists());
}

TEST(FileAssistTest, SizeIsReducedToItsLow32Bits) {
  TempDir dir;
  const std::string path = dir.file("sparse");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // The low 32 bits of 2^32 + 10 are 10. The LL suffix matters: shifting a 32-bit int by 32 is
  // undefined.
  const int truncated = ::ftruncate(fd, (1LL << 32) + 10);
  ::close(fd);
  if (truncated != 0) GTEST_SKIP() << "this machine: the file system refuses a 4 GiB sparse file";
  EXPECT_EQ(CFileAssist(path).GetSize(), 10u);
}

TEST(FileAssistTest, FileOpenReturnsNullForWhatCannotBeOpened) {
  TempDir dir;
  EXPECT_EQ(CFileAssist::FileOpen(dir.file("missing"), "r"), nullptr);
  FILE* f = CFileAssist::FileOpen(dir.file("new"), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("x", f);
  std::fclose(f);
  EXPECT_EQ(testsupport::readFile(dir.file("new")), "x");
}

TEST(FileAssistTest, ScramblingChangesOnlyTheFirstFourBytesAndIsReversible) {
  TempDir dir;
  // The lengths 0, 2, 4 and 8 lie around the four-byte limit. The last content holds a zero byte,
  // so its length is passed explicitly; otherwise the string would end after \xff.
  struct Case {
    std::string content;
  } cases[] = {{""}, {"ab"}, {"abcd"}, {"abcdefgh"}, {std::string("\xff\x00\x10\x80tail", 8)}};
  for (const Case& c : cases) {
    const std::string path = dir.file("scrambled");
    testsupport::writeFile(path, c.content);
    CFileAssist::EncryptFile(path.c_str());
    const std::string scrambled = testsupport::readFile(path);
    // Stops here if the length changed, because the loop below indexes both strings by the
    // original size.
    ASSERT_EQ(scrambled.size(), c.content.size());
    for (size_t i = 0; i < c.content.size(); ++i) {
      if (i < 4)
        EXPECT_NE(scrambled[i], c.content[i]) << i;  // every key letter is non-zero
      else
        EXPECT_EQ(scrambled[i], c.content[i]) << i;
    }
    CFileAssist::EncryptFile(path.c_str());
    CFileAssist::DecryptFile(path.c_str());
    CFileAssist::DecryptFile(path.c_str());
    EXPECT_EQ(testsupport::readFile(path), c.content);
  }
  // A missing file is left alone, and not created.
  CFileAssist::EncryptFile(dir.file("absent").c_str());
  EXPECT_FALSE(testsupport::fileExists(dir.file("absent")));
}

TEST(FileMapTest, NewMapCreatesAZeroFileOfFullSize) {
  TempDir dir;
  const std::string path = dir.file("records.map");
  bool created = false;
  {
    // The file takes 64 header bytes plus 16 * 100 record bytes, 1664 in all. The inner scope
    // destroys this map before the file is examined and opened again.
    CFileMap map(CFileAssist(path), 16, 100, 64, created);
    ASSERT_EQ(map.GetStatus(), eSuccess);
    EXPECT_TRUE(created);
    EXPECT_EQ(map.GetNumEntries(), 100);
    EXPECT_EQ(static_cast<unsigned char*>(map.GetDataAddress()) - static_cast<unsigned char*>(map.GetAddress()), 64);
    EXPECT_EQ(static_cast<unsigned char*>(map.GetEnd()) - static_cast<unsigned char*>(map.GetAddress()), 1664);
    const unsigned char* bytes = static_cast<unsigned char*>(map.GetAddress());
    for (int i = 0; i < 1664; ++i) ASSERT_EQ(bytes[i], 0) << i;
    std::memcpy(map.GetDataAddress(), "record-zero", 11);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1664);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Opened again, the map shows what was written through the first one.
  CFileMap again(CFileAssist(path), 16, 100, 64, created);
  ASSERT_EQ(again.GetStatus(), eSuccess);
  EXPECT_FALSE(created);
  EXPECT_EQ(std::memcmp(again.GetDataAddress(), "record-zero", 11), 0);
}

TEST(FileMapTest, ExistingFileOfTheWrongSizeIsAnErrorNotAnExit) {
  TempDir dir;
  const std::string path = dir.file("other.map");
  testsupport::writeFile(path, std::string(100, 'x'));
  // Starts as true so that the false seen below must come from the constructor. The file has 100
  // bytes where this geometry needs 1664, and its content must stay as it was.
  bool created = true;
  CFileMap map(CFileAssist(path), 16, 100, 64, created);
  EXPECT_EQ(map.GetStatus(), eInvalidParam);
  EXPECT_FALSE(created);
  EXPECT_EQ(map.GetAddress(), nullptr);
  EXPECT_EQ(testsupport::readFile(path), std::string(100, 'x'));
}

TEST(FileMapTest, UncreatableFileAndImpossibleGeometryAreErrors) {
  TempDir dir;
  bool created = true;
  CFileMap noFolder(CFileAssist(dir.file("no/such/folder.map")), 16, 10, 0, created);
  EXPECT_EQ(noFolder.GetStatus(), eIOError);
  EXPECT_FALSE(created);
  EXPECT_EQ(noFolder.GetAddress(), nullptr);

  CFileMap empty(CFileAssist(dir.file("empty.map")), 16, 0, 0, created);
  EXPECT_EQ(empty.GetStatus(), eInvalidParam);
  // 2^20 * 2^12 is 2^32, which would wrap to 0 in 32 bits. The size must be refused before a file
  // is created.
  CFileMap huge(CFileAssist(dir.file("huge.map")), 1 << 20, 1 << 12, 0, created);
  EXPECT_EQ(huge.GetStatus(), eInvalidParam);
  EXPECT_FALSE(testsupport::fileExists(dir.file("huge.map")));
}
