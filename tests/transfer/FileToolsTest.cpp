/*
 * Tests FileTools in three parts: file names built from an id and the folders in the settings,
 * thin calls on the file system, and plain text work on paths. The settings are a singleton whose
 * values outlast a test, so tests that build data names first point m_AppDataDataDir into their
 * own scratch folder. The PathTextTest cases need neither settings nor disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FileTransfer/FileTools.h"
#include "TransferTestSupport.h"
#include "main/SettingsManager.h"

using SVTools::FileTools;
typedef sti::arrayx<unsigned char, 16> UID;

namespace {

// The first three groups read as numbers stored low byte first, so the bytes 00 01 02 03 show as
// 03020100; the last eight bytes stand in their own order.
const char kSequenceText[] = "03020100-0504-0706-0809-0a0b0c0d0e0f";

using transfer_test::MakeId;

// A scratch folder per test, removed afterwards.
class FileToolsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty root, names such as
  // "/Uploads" would point at the top of the file system.
  void SetUp() override { ASSERT_FALSE(m_root.empty()); }

  // Must stay declared before m_root: members are initialised in this order, and m_root reads the
  // folder's path.
  transfer_test::TempFolder m_folder;
  const std::string m_root = m_folder.path();
};

// GetXmlFileDetails works on the caller's own type through these member names: it reads FileID and
// fills in the other two. The size starts at 77 so that a written 0 can be told from an untouched
// field.
struct Details {
  UID FileID;
  std::string sFileName;
  unsigned long long fileSize = 77;
};

}  // namespace

TEST_F(FileToolsTest, NamesFollowTheFolderSettings) {
  CSettingsManager& settings = *CSettingsManager::Singleton::Instance();
  settings.SetTempDirectory("/tmp/one");
  // Setting a folder turns the one before it into the old folder. It reaches back one step only:
  // after "three" the old one is "two".
  settings.SetTempDirectory("/tmp/two");
  settings.m_AppDataDataDir = m_root;
  const UID id = MakeId(0);
  EXPECT_EQ(FileTools::GetTmpFileName(id), std::string("/tmp/two/") + kSequenceText + ".dat");
  EXPECT_EQ(FileTools::GetOldTmpFileName(id), std::string("/tmp/one/") + kSequenceText + ".dat");
  EXPECT_EQ(FileTools::GetXmlShortFileName(id), std::string(kSequenceText) + ".xml");
  EXPECT_EQ(FileTools::GetDataShortFileName(id), std::string(kSequenceText) + ".ddt");
  EXPECT_EQ(FileTools::GetXmlFileName(id, "Uploads"), m_root + "/Uploads/" + kSequenceText + ".xml");
  EXPECT_EQ(FileTools::GetDataFileName(id, "Downloads"), m_root + "/Downloads/" + kSequenceText + ".ddt");
  // The names are read at each call: a new folder shows at once.
  settings.SetTempDirectory("/tmp/three");
  EXPECT_EQ(FileTools::GetTmpFileName(id), std::string("/tmp/three/") + kSequenceText + ".dat");
  EXPECT_EQ(FileTools::GetOldTmpFileName(id), std::string("/tmp/two/") + kSequenceText + ".dat");
}

// The folders are made the user's alone, whatever the umask lets through:
// they name the user's transfers and peers.
TEST_F(FileToolsTest, IndexNameCreatesBothFolders) {
  const std::string dataFolder = m_root + "/Data";
  CSettingsManager::Singleton::Instance()->m_AppDataDataDir = dataFolder;
  EXPECT_FALSE(FileTools::IsDirExist(dataFolder));
  // The umask belongs to the whole process, so it is put back right after the call. With 022 a
  // folder made with mode 0777 would end as 0755, which the check for 0700 would catch.
  const mode_t was = ::umask(022);
  EXPECT_EQ(FileTools::GetIndexFileName("Downloads"), dataFolder + "/Downloads/.packages.idx");
  ::umask(was);
  EXPECT_TRUE(FileTools::IsDirExist(dataFolder + "/Downloads"));
  for (const std::string& folder : {dataFolder, dataFolder + "/Downloads"}) {
    struct stat info;
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  // Existing folders are fine.
  EXPECT_EQ(FileTools::GetIndexFileName("Downloads"), dataFolder + "/Downloads/.packages.idx");
  EXPECT_EQ(FileTools::GetIndexFileName("Uploads"), dataFolder + "/Uploads/.packages.idx");
  EXPECT_TRUE(FileTools::IsDirExist(dataFolder + "/Uploads"));
}

TEST_F(FileToolsTest, XmlFileDetails) {
  CSettingsManager::Singleton::Instance()->m_AppDataDataDir = m_root;
  Details details;
  details.FileID = MakeId(0);
  // Even when the document is missing, the name is filled in and the size set to 0; the test then
  // writes the document under that name.
  EXPECT_FALSE(FileTools::GetXmlFileDetails(details, "Uploads"));
  EXPECT_EQ(details.sFileName, m_root + "/Uploads/" + kSequenceText + ".xml");
  EXPECT_EQ(details.fileSize, 0u);

  ASSERT_TRUE(FileTools::CreateNewDirectory(m_root + "/Uploads"));
  transfer_test::WriteFileBytes(details.sFileName, std::string(1234, 'x'));
  EXPECT_TRUE(FileTools::GetXmlFileDetails(details, "Uploads"));
  EXPECT_EQ(details.fileSize, 1234u);

  // A folder in the document's place is not a document.
  Details folder;
  folder.FileID = UID();
  ASSERT_TRUE(FileTools::CreateNewDirectory(m_root + "/Uploads/" + FileTools::GetXmlShortFileName(UID())));
  EXPECT_FALSE(FileTools::GetXmlFileDetails(folder, "Uploads"));
  EXPECT_EQ(folder.fileSize, 0u);
}

TEST_F(FileToolsTest, FileSystemWrappers) {
  const std::string file = m_root + "/f.bin";
  const std::string moved = m_root + "/g.bin";
  EXPECT_FALSE(FileTools::IsFileExist(file));
  // Failure is -1, for a missing file and, further down, for a folder as well.
  EXPECT_EQ(FileTools::GetFileSize(file), -1);
  EXPECT_EQ(FileTools::FileOpen(file, "rb"), nullptr);
  FILE* handle = FileTools::FileOpen(file, "wb");
  ASSERT_NE(handle, nullptr);
  std::fputs("hello", handle);
  std::fclose(handle);
  EXPECT_TRUE(FileTools::IsFileExist(file));
  EXPECT_FALSE(FileTools::IsDirExist(file));
  EXPECT_EQ(FileTools::GetFileSize(file), 5);
  EXPECT_EQ(FileTools::FileRename(file, moved), 0);
  EXPECT_FALSE(FileTools::IsFileExist(file));
  // The first rename took the source away, so the same call now fails with a nonzero result.
  EXPECT_NE(FileTools::FileRename(file, moved), 0);
  EXPECT_EQ(FileTools::FileRemove(moved), 0);
  EXPECT_NE(FileTools::FileRemove(moved), 0);

  EXPECT_TRUE(FileTools::IsDirExist(m_root));
  EXPECT_FALSE(FileTools::IsFileExist(m_root));
  EXPECT_EQ(FileTools::GetFileSize(m_root), -1);
  // False also means that the folder was already there, and a missing parent is not created.
  // GetIndexFileName, in contrast, copes with both cases.
  EXPECT_FALSE(FileTools::CreateNewDirectory(m_root));
  EXPECT_FALSE(FileTools::CreateNewDirectory(m_root + "/missing/child"));
}

TEST(PathTextTest, Table) {
  struct Case {
    const char* path;
    const char* shortName;
    const char* pathOnly;
    const char* extension;
    const char* withoutExt;
  };
  // Short name and folder are split at the last "/"; without one, both are empty. The extension is
  // split at the last "." of the whole path, not of its last part, so "/x.d/file" gives "d/file"
  // and "/x". Without a dot the name without extension is empty too.
  const Case cases[] = {
      {"name.txt", "", "", "txt", "name"},
      {"/x/y.txt", "y.txt", "/x", "txt", "/x/y"},
      {"/x.d/file", "file", "/x.d", "d/file", "/x"},
      {"", "", "", "", ""},
      {"/", "", "", "", ""},
      {"a/b/", "", "a/b", "", ""},
      {"archive.tar.gz", "", "", "gz", "archive.tar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileTools::GetShortFileName(c.path), c.shortName);
    EXPECT_EQ(FileTools::GetPathOnly(c.path), c.pathOnly);
    EXPECT_EQ(FileTools::GetFileExtension(c.path), c.extension);
    EXPECT_EQ(FileTools::GetFileNameWithoutExt(c.path), c.withoutExt);
  }
}

TEST(PathTextTest, OrdinalNames) {
  struct Case {
    const char* path;
    const char* next;
  };
  // A number in brackets goes up by one wherever it stands in the name, and 9 grows to 10.
  // Otherwise "(1)" goes in before the last dot. In "a)b(" the brackets are the wrong way round,
  // and "-3" is not plain digits, so both get a new "(1)". The row "noext" follows from the table
  // above: stem and extension are both empty, which leaves "(1)" and the dot.
  const Case cases[] = {
      {"/d/photo.jpg", "/d/photo(1).jpg"},
      {"/d/photo(1).jpg", "/d/photo(2).jpg"},
      {"/d/photo(9) copy.jpg", "/d/photo(10) copy.jpg"},
      {"noext", "(1)."},
      {"/d/a)b(.txt", "/d/a)b((1).txt"},
      {"/d/x(-3).txt", "/d/x(-3)(1).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileTools::GetOrdinalFileName(c.path), c.next);
  }
}
