// The engine's guards that need no peer: exports outside SVSInit..SVSDeinit,
// the download machine's refusals of what a peer may send, and the names a
// peer may give files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileTransfer/DownloadFile.h"
#include "FileTransfer/FileTools.h"
#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferManager.h"
#include "TransferTestSupport.h"
#include "main/SVService.h"
#include "main/SettingsManager.h"

namespace {

using transfer_test::DataFolderTest;
using transfer_test::MakeId;

class TransferEngineTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    CSettingsManager::Singleton::Instance()->SetTempDirectory(m_folder);
  }
};

void NoteLink(const char*) {}

TEST_F(TransferEngineTest, ExportsOutsideTheEngineLifeReturnTheirFailureValues) {
  SVSRegisterTransferLinkRecievedCallback(NoteLink);  // creates the engine, not started
  for (int round = 0; round < 2; ++round) {
    TLHANDLE link = TLCreate();
    unsigned char id[16] = {1, 2, 3};
    EXPECT_EQ(SVSGetConnectionState(), 0);
    EXPECT_EQ(SVSGetTransferStatus(65536), -1);
    EXPECT_EQ(SVSGetTransferedSize(65536), 0u);
    EXPECT_EQ(SVSGetTransferSpeed(65536), 0.0);
    EXPECT_EQ(SVSGetUploadTransferID(id), 0u);
    EXPECT_EQ(SVSGetDownloadTransferID(id), 0u);
    EXPECT_FALSE(SVSInitiateDownload(link));
    EXPECT_FALSE(SVSInitiateUpload(link));
    EXPECT_FALSE(SVSInitiateUploadToUser(link, id));
    EXPECT_FALSE(SVSInitiateDownload(nullptr));
    EXPECT_EQ(SVSGetActiveDownloads(), 0);
    EXPECT_EQ(SVSGetActiveUploads(), 0);
    SVSActivateTransfers();
    SVSResetTransfer(65536);
    SVSSetTransferStatus(65536, 7);
    EXPECT_EQ(SVSDisconnect(), 0);
    SVSDeinit();  // neither before SVSInit nor twice does it touch anything
    TLDelete(link);
  }
  SVSRegisterTransferLinkRecievedCallback(nullptr);
  Finalize();
}

TEST(TransferEngineNames, PeerFileNamesAreCheckedBeforeUse) {
  // Each name a peer may offer, and the name it is received under: itself
  // where it stays below the package's folder, else a safe spelling.
  const std::string part255(255, 'p'), part256(256, 'p');
  // "é" is two bytes: a cut never splits it.
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string name, received;
  } cases[] = {{"report.pdf", "report.pdf"},
               {"a b (2).txt", "a b (2).txt"},
               // Legal on Linux and harmless below the folder: kept as sent.
               {"draft..v2.txt", "draft..v2.txt"},
               {".hidden", ".hidden"},
               {"..dots", "..dots"},
               {"a..", "a.."},
               {"dir\\x", "dir\\x"},
               {"..\\..\\x", "..\\..\\x"},
               {"dir/.hidden/.x", "dir/.hidden/.x"},
               {"Photos(1)/2012/a.jpg", "Photos(1)/2012/a.jpg"},
               {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
               {part255, part255},
               // Would leave the folder, or name no file: made safe.
               {"", "_"},
               {".", "_"},
               {"..", "_"},
               {"/", "_"},
               {"../x", "x"},
               {"../../etc/passwd", "etc/passwd"},
               {"dir/../x", "dir/x"},
               {"/etc/x", "etc/x"},
               {"dir//x", "dir/x"},
               {"dir/", "dir"},
               {"./dir/./x", "dir/x"},
               {std::string("a\0b", 3), "a_b"},
               {"tab\tname", "tab_name"},
               {"line\nfeed\r", "line_feed_"},
               {"\x7f", "_"},
               {"dir/sub\x01/x", "dir/sub_/x"},
               // Longer than a file system keeps: cut, the extension kept.
               {part256, part255},
               {part256 + ".txt", std::string(251, 'p') + ".txt"},
               {part256 + "." + std::string(40, 'e'), part255},
               {"dir/" + accented + ".txt", "dir/" + accented.substr(0, 250) + ".txt"},
               {accented, accented.substr(0, 254)},
               // Bytes that are not UTF-8 are cut where the limit falls, not
               // back to nothing (an empty part would name a folder).
               {"dir/" + std::string(300, '\x83'), "dir/" + std::string(255, '\x83')},
               {std::string(2, 'a') + std::string(298, '\x91'), std::string(2, 'a') + std::string(253, '\x91')}};
  for (const Case& c : cases) {
    EXPECT_EQ(CDownloadFile::IsSafeFileName(c.name), c.name == c.received) << c.name;
    EXPECT_EQ(CDownloadFile::SafeFileName(c.name), c.received) << c.name;
    EXPECT_TRUE(CDownloadFile::IsSafeFileName(CDownloadFile::SafeFileName(c.name))) << c.name;
  }
  // Too deep a path keeps its file's own name.
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += part255 + "/";
  EXPECT_FALSE(CDownloadFile::IsSafeFileName(deep + "x.bin"));
  EXPECT_EQ(CDownloadFile::SafeFileName(deep + "x.bin"), "x.bin");
}

// A download of one package whose document is still being fetched.
class DownloadMachineTest : public TransferEngineTest {
 protected:
  void SetUp() override {
    TransferEngineTest::SetUp();
    download.reset(new CDownloadFile(65536));
    package = MakeId(0x40);
    download->SetPackageUID(package);
    CFileDetails xml;
    xml.FileID = package;
    xml.sFileName = SVTools::FileTools::GetXmlFileName(package, "Downloads");
    download->AddDownloadFile(0, xml);
  }
  void TearDown() override {
    download.reset();
    Finalize();
  }
  std::unique_ptr<CDownloadFile> download;
  sti::arrayx<unsigned char, 16> package;
};

// Texts cut to a limit (names, and the C interface's text buffers) keep
// whole UTF-8 characters; bytes that are not UTF-8 are cut at the limit.
TEST(TransferEngineNames, TextsAreCutBetweenCharactersOrAtTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit, kept;
  };
  const std::string emoji = "\xf0\x9f\x98\x80";
  const Case cases[] = {{"abcdef", 4, 4},
                        {"abc", 4, 3},
                        {"ab\xc3\xa9", 3, 2},
                        {"ab\xc3\xa9", 4, 4},
                        {"a" + emoji, 4, 1},
                        {"a" + emoji, 5, 5},
                        {std::string(10, '\x83'), 4, 4},
                        {"a" + std::string(10, '\x91'), 6, 6}};
  for (const Case& c : cases)
    EXPECT_EQ(SVTools::StringTools::Utf8HeadLength(c.text, c.limit), c.kept) << c.text << " " << c.limit;
}

TEST_F(DownloadMachineTest, RepliesChunksAndDocumentsAPeerChoosesAreRefused) {
  // A reply for another file than the one asked for opens nothing.
  CFileDetails other;
  other.FileID = MakeId(0x70);
  other.fileSize = 10;
  download->OnReplyFile(other);
  EXPECT_FALSE(transfer_test::FileExists(SVTools::FileTools::GetTmpFileName(other.FileID)));
  // A package document above the cap is refused as well.
  CFileDetails huge;
  huge.FileID = package;
  huge.fileSize = CDownloadFile::kMaxPackageXmlSize + 1;
  download->OnReplyFile(huge);
  const std::string xmlPath = SVTools::FileTools::GetXmlFileName(package, "Downloads");
  EXPECT_FALSE(transfer_test::FileExists(xmlPath));
  // The right reply opens the document; then chunks are checked.
  CFileDetails reply;
  reply.FileID = package;
  reply.fileSize = 100;
  download->OnReplyFile(reply);
  ASSERT_TRUE(transfer_test::FileExists(xmlPath));
  std::vector<unsigned char> data(CDownloadFile::kMaxChunk + 1, 'x');
  download->OnChunkReceived(package, 0, CDownloadFile::kMaxChunk + 1, data.data());  // too big
  download->OnChunkReceived(package, 10, 20, data.data());                            // not at the position
  download->OnChunkReceived(MakeId(0x70), 0, 20, data.data());                        // another file
  download->OnChunkReceived(package, 0, 101, data.data());                            // beyond the size
  EXPECT_EQ(transfer_test::ReadFileBytes(xmlPath).size(), 0u);
  download->OnChunkReceived(package, 0, 40, data.data());
  EXPECT_EQ(transfer_test::ReadFileBytes(xmlPath), std::string(40, 'x'));
  // An unsolicited document changes nothing.
  download->OnXMLMessage("<FilesPackage/>");
  EXPECT_EQ(transfer_test::ReadFileBytes(xmlPath), std::string(40, 'x'));
}

}  // namespace
