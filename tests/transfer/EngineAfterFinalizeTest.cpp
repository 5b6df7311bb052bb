// A host program that ends the library (Finalize) and starts an engine again
// in the same process, on another data folder: the new engine begins with
// what its own folder holds, not with what the ended engine left.

#include <gtest/gtest.h>

#include <string>

#include "EngineRig.h"
#include "FileTransfer/TransferIndex.h"
#include "main/SVService.h"
#include "main/SettingsManager.h"

namespace engine_rig {
// Named: the program is built as one unit with the other engine cases.
namespace after_finalize {

using transfer_test::MakeId;
using transfer_test::WriteFileBytes;

const UID kReceiver = MakeId(0xB0);

std::string Bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return bytes;
}

// ".packages.idx" with one record: the magic, then the id (8 bytes, little
// endian) and the package's 16 bytes.
std::string IndexWithOneRecord(unsigned long long id, const UID& package) {
  std::string bytes("IDX0");
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  bytes.append(reinterpret_cast<const char*>(package.data()), 16);
  return bytes;
}

class EngineAfterFinalize : public EngineRigTest {
 protected:
  // The host ends the library and starts it again on the folder `name`, with
  // the settings it gives every start.
  void EndAndStartAgainOn(const std::string& name) {
    m_engine->SetLinks(nullptr);
    Finalize();
    m_engine = nullptr;
    UseFolders(name);
    CSettingsManager& settings = *CSettingsManager::Singleton::Instance();
    settings.SetMyGUID(m_me);
    settings.m_MaxDownloads = 10;
    settings.m_MaxUploads = 10;
    Start();
  }

  // A share of the new engine goes out whole under its own id.
  void ExpectAShareMovesWhole(unsigned char seed) {
    const CShare share = Offer({Bytes(70000, seed), Bytes(10, seed + 1)}, kReceiver, seed);
    ASSERT_NE(share.id, 0u) << "the new engine hands out no transfer id";
    ASSERT_NE(UploadOf(share.id), nullptr);
    EXPECT_EQ(UploadOf(share.id)->GetPackageUID(), share.package);
    CUploadFile* upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(FetchAll(upload, share, kReceiver), eSuccess);
    Close(upload, eDisconnectByPeer, eCloseCompleted);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);
  }
};

TEST_F(EngineAfterFinalize, TheEndedEnginesTransfersAreNotTheNewOnes) {
  UseFolders("first");
  Start();
  const CShare old = Offer({Bytes(5000, 1)}, kReceiver, 0x10);
  ASSERT_NE(old.id, 0u);
  EndAndStartAgainOn("second");
  EXPECT_EQ(UploadOf(old.id), nullptr) << "the new engine still holds the ended engine's upload";
  ExpectAShareMovesWhole(0x40);
}

TEST_F(EngineAfterFinalize, AFolderThatSpentTheIdsDoesNotSpendThemForTheNextEngine) {
  UseFolders("first");
  WriteFileBytes(Path("Uploads/.packages.idx"), IndexWithOneRecord(CTransferIndex::kLastID, MakeId(0x70)));
  Start();
  EndAndStartAgainOn("second");
  ExpectAShareMovesWhole(0x40);
}

}  // namespace after_finalize
}  // namespace engine_rig
