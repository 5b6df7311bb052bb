// The engine's guards that need no peer: exports outside SVSInit..SVSDeinit,
// the download machine's refusals of what a peer may send, and the names a
// peer may give files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileTransfer/DownloadFile.h"
#include "FileTransfer/FileTools.h"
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
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {{"report.pdf", true},         {"a b (2).txt", true},  {"", false},
               {"../x", false},              {"dir\\x", false},      {".hidden", false},
               {"a..b", false},              {std::string("a\0b", 3), false},
               {"tab\tname", false},         {"\x7f", false},
               // A shared folder's files keep their folders, and stay below them.
               {"Photos(1)/2012/a.jpg", true}, {"dir/../x", false},   {"/etc/x", false},
               {"dir//x", false},            {"dir/", false},         {"dir/.hidden", false},
               {"dir/sub\\x", false}};
  for (const Case& c : cases) EXPECT_EQ(CDownloadFile::IsSafeFileName(c.name), c.safe) << c.name;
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
