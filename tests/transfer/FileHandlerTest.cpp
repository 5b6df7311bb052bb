/*
 * Runs CFileHandler against real files in the fixture's folder: opening on first access, reads and
 * writes by offset, flushing, renaming, removing and moving. A test usually lays down bytes with
 * WriteFileBytes, acts through a handler made with a write flag and a name, and looks at the disk
 * with ReadFileBytes, which bypasses the handler. The handler buffers what it writes, so it has to
 * be flushed, closed or destroyed before the disk shows the bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTransfer/FileHandler.h"
#include "TransferTestSupport.h"

namespace {

using transfer_test::DataFolderTest;
using transfer_test::FileExists;
using transfer_test::ReadFileBytes;
using transfer_test::WriteFileBytes;

class FileHandlerTest : public DataFolderTest {};

// The pointer leads into s itself. With a literal argument the temporary string lives to the end
// of the full expression, which covers the Write call; storing the pointer for later would leave
// it dangling.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST_F(FileHandlerTest, WriteModeCreatesAMissingFileOnFirstAccess) {
  const std::string name = Path("new.dat");
  CFileHandler file(true, name);
  EXPECT_FALSE(FileExists(name));  // nothing is opened at construction
  // The conversion to bool is itself the first access and creates the file, so it must come before
  // the existence check.
  ASSERT_TRUE(static_cast<bool>(file));
  EXPECT_TRUE(FileExists(name));
  EXPECT_EQ(ReadFileBytes(name).size(), 0u);
}

TEST_F(FileHandlerTest, WriteModeUpdatesAnExistingFileInPlace) {
  const std::string name = Path("big.dat");
  WriteFileBytes(name, std::string(1000, 'a'));
  {
    // The inner block destroys the handler before the file is read back, which gets the buffered
    // bytes to the disk.
    CFileHandler file(true, name);
    EXPECT_EQ(file.Write(100, 10, Bytes("0123456789")), 10u);
  }
  const std::string contents = ReadFileBytes(name);
  // An open that truncated would leave 110 bytes; 100 kept, 10 written and 890 kept make 1000.
  ASSERT_EQ(contents.size(), 1000u);
  EXPECT_EQ(contents.substr(100, 10), "0123456789");
  EXPECT_EQ(contents.substr(0, 100), std::string(100, 'a'));
  EXPECT_EQ(contents.substr(110), std::string(890, 'a'));
}

// A file at the name that is not the download's own (another name for a
// file elsewhere, or another user's file): nothing is written to it. The
// name is let go and starts afresh as an empty file of the user's own.
TEST_F(FileHandlerTest, WriteModeLeavesAFileWithOtherLinksOrAnotherOwnerAndStartsAfresh) {
  // A failed ASSERT in here leaves only the lambda, not the test. The mask 07777 drops the file
  // type bits and keeps the permissions.
  const auto expectOwnFresh = [](const std::string& name) {
    struct stat info;
    ASSERT_EQ(::lstat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFileBytes(name), "0123456789");
  };
  const std::string elsewhere = Path("elsewhere.bin");
  WriteFileBytes(elsewhere, std::string(1000, 'e'));
  const std::string linked = Path("linked.part");
  // Both names now share one inode, so a write in place through linked would show up in elsewhere.
  ASSERT_EQ(::link(elsewhere.c_str(), linked.c_str()), 0);
  {
    CFileHandler file(true, linked);
    ASSERT_TRUE(static_cast<bool>(file));
    EXPECT_EQ(file.Write(0, 10, Bytes("0123456789")), 10u);
    EXPECT_EQ(file.Flush(), eSuccess);
  }
  EXPECT_EQ(ReadFileBytes(elsewhere), std::string(1000, 'e'));
  expectOwnFresh(linked);
  if (::geteuid() != 0) return;  // only root can give a file to another user
  const std::string his = Path("his.part");
  WriteFileBytes(his, std::string(1000, 'h'));
  ASSERT_EQ(::chown(his.c_str(), 61999, 61999), 0);
  // His file is read afterwards through a handle: the name is ours by then.
  const int hisFile = ::open(his.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(hisFile, 0);
  {
    CFileHandler file(true, his);
    EXPECT_EQ(file.Write(0, 10, Bytes("0123456789")), 10u);
    EXPECT_EQ(file.Flush(), eSuccess);
  }
  std::string held(1000, '\0');
  EXPECT_EQ(::pread(hisFile, held.data(), held.size(), 0), 1000);
  ::close(hisFile);
  EXPECT_EQ(held, std::string(1000, 'h'));
  expectOwnFresh(his);
}

TEST_F(FileHandlerTest, ChunksArriveOutOfOrderAndReadBackByOffset) {
  const std::string name = Path("chunks.dat");
  CFileHandler writer(true, name);
  // The first write starts past the end of an empty file; the second one fills the gap at bytes 0
  // to 3.
  EXPECT_EQ(writer.Write(4, 4, Bytes("EFGH")), 4u);
  EXPECT_EQ(writer.Write(0, 4, Bytes("ABCD")), 4u);
  unsigned char buffer[8] = {};
  EXPECT_EQ(writer.Read(2, 4, buffer), 4u);  // a write handle reads too
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "CDEF");
  writer.Close();
  CFileHandler reader(false, name);
  EXPECT_EQ(reader.Read(0, 8, buffer), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "ABCDEFGH");
}

TEST_F(FileHandlerTest, ReadModeOnAMissingFileStaysClosedAndFailsWithZero) {
  CFileHandler file(false, Path("missing.dat"));
  EXPECT_FALSE(static_cast<bool>(file));
  EXPECT_FALSE(file.IsOpen());
  unsigned char buffer[4];
  EXPECT_EQ(file.Read(0, 4, buffer), 0u);
  EXPECT_EQ(file.Write(0, 4, Bytes("abcd")), 0u);
  // Failure is nonzero here, while Read and Write report it as a count of 0.
  EXPECT_NE(file.setFilePointer(0), 0);
  EXPECT_FALSE(FileExists(Path("missing.dat")));
  // A later access tries again and succeeds once the file is there.
  WriteFileBytes(Path("missing.dat"), "data");
  EXPECT_EQ(file.Read(0, 4, buffer), 4u);
}

TEST_F(FileHandlerTest, ReadPastTheEndReturnsWhatIsThere) {
  const std::string name = Path("short.dat");
  WriteFileBytes(name, "0123456789");
  CFileHandler file(false, name);
  unsigned char buffer[16];
  // Ten bytes less the offset 6 leaves 4, so the count is short although the buffer has room for
  // 16.
  EXPECT_EQ(file.Read(6, 16, buffer), 4u);
  EXPECT_EQ(file.Read(10, 4, buffer), 0u);
  EXPECT_EQ(file.Read(100, 4, buffer), 0u);
}

TEST_F(FileHandlerTest, SetNameKeepsTheOpenFileOnlyForTheSameName) {
  WriteFileBytes(Path("a.dat"), "aaaa");
  WriteFileBytes(Path("b.dat"), "bbbb");
  CFileHandler file(false, Path("a.dat"));
  ASSERT_TRUE(static_cast<bool>(file));
  file.SetName(Path("a.dat"));
  EXPECT_TRUE(file.IsOpen());
  // Another name closes the old file at once, but the new one opens only at the Read below.
  file.SetName(Path("b.dat"));
  EXPECT_FALSE(file.IsOpen());
  unsigned char buffer[4];
  ASSERT_EQ(file.Read(0, 4, buffer), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "bbbb");
}

TEST_F(FileHandlerTest, FlushHandsWrittenBytesToTheSystem) {
  const std::string name = Path("flush.dat");
  CFileHandler file(true, name);
  ASSERT_EQ(file.Write(0, 5, Bytes("hello")), 5u);
  // Small writes sit in the stream's buffer until flushed.
  EXPECT_EQ(ReadFileBytes(name), "");
  EXPECT_EQ(file.Flush(), eSuccess);
  EXPECT_EQ(ReadFileBytes(name), "hello");
  EXPECT_TRUE(file.IsOpen());
}

TEST_F(FileHandlerTest, FlushReportsAWriteTheDiskRefused) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CFileHandler file(true, "/dev/full");
  ASSERT_TRUE(static_cast<bool>(file));
  // The result is ignored because five bytes may only reach the buffer; the refusal must show at
  // Flush.
  file.Write(0, 5, Bytes("hello"));
  EXPECT_EQ(file.Flush(), eIOError);
}

TEST_F(FileHandlerTest, RelocateAndRemove) {
  const std::string from = Path("from.dat");
  const std::string to = Path("to.dat");
  WriteFileBytes(from, "payload");
  CFileHandler file(false, from);
  ASSERT_TRUE(static_cast<bool>(file));
  // Relocate closes the open file, renames it on disk and takes over the new name, so Remove then
  // acts on that name.
  file.Relocate(to);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetName(), to);
  EXPECT_FALSE(FileExists(from));
  EXPECT_EQ(ReadFileBytes(to), "payload");
  EXPECT_EQ(file.Remove(), 0);
  EXPECT_FALSE(FileExists(to));
  EXPECT_NE(file.Remove(), 0);
}

TEST_F(FileHandlerTest, MovedHandleKeepsTheOpenFile) {
  WriteFileBytes(Path("m.dat"), "move");
  CFileHandler first(false, Path("m.dat"));
  ASSERT_TRUE(static_cast<bool>(first));
  // Both handlers are destroyed at the end, second before first, so the open file must have a
  // single owner or it would be closed twice.
  CFileHandler second(std::move(first));
  EXPECT_TRUE(second.IsOpen());
  unsigned char buffer[4];
  EXPECT_EQ(second.Read(0, 4, buffer), 4u);
}

}  // namespace
