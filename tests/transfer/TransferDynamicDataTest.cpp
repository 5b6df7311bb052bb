/*
 * Checks the state file in which a transfer keeps its id, flags, document size, peer and the
 * progress of its files, so that it can go on after a restart. Most tests change a
 * CTransferDynamicData object, read the raw bytes it left on disk and open a second object on the
 * same path to see what is loaded. The expected bytes come from a separate reference encoder, or
 * are counted out by offset. The rest cover damaged, linked, cancelled and unwritable files, and
 * the rule that file data must be flushed before its progress is recorded.
 */
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "FileTransfer/FileHandler.h"
#include "FileTransfer/FileTools.h"
#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferDynamicData.h"
#include "TransferTestSupport.h"

namespace {

// Every helper of the shared transfer test support is used here.
using namespace transfer_test;

class TransferDynamicDataTest : public DataFolderTest {
 protected:
  // Rebuilds the path the class derives from package and transfer type. If the naming changes
  // there, this must change too, or the tests will look at a file nobody writes.
  std::string StateFile(const UID& package, const char* folder) const {
    return Path(std::string(folder) + "/" + SVTools::StringTools::fid2str(package) + ".ddt");
  }
  // Takes the fields as JSON and returns the raw bytes of a state file, encoded independently of
  // the class under test.
  static std::string Reference(const std::string& json) {
    return FromHex(RunReference("encode-ddt", json));
  }
};

TEST_F(TransferDynamicDataTest, NewDownloadWritesTheFortyEightByteHeader) {
  const UID package = MakeId(0x21);
  CTransferDynamicData data(package, 65536, TT_DOWNLOAD);
  const std::string path = StateFile(package, "Downloads");
  EXPECT_EQ(data.FileName(), path);
  EXPECT_TRUE(data.IsPersistent());

  // Layout of the header: 4 bytes of mark, 12 zeros, the id at 16, flags at 20, document size at
  // 24 and peer id at 32, ending at 48. Numbers are little-endian, so 65536 is 00 00 01 00. The
  // explicit lengths keep the zero bytes in the strings.
  std::string expected = "DDT0" + std::string(12, '\0');
  expected += std::string("\x00\x00\x01\x00", 4);  // id 65536
  expected += std::string(4 + 8 + 16, '\0');       // flags, XML size, peer id
  const std::string written = ReadFileBytes(path);
  ASSERT_EQ(written.size(), 48u);
  EXPECT_EQ(ToHex(written), ToHex(expected));
  EXPECT_EQ(ToHex(written), ToHex(Reference("{\"id\": 65536}")));
}

TEST_F(TransferDynamicDataTest, UploadsAndOtherKindsLiveUnderUploads) {
  for (TTransferType type : {TT_UPLOAD, TT_BOTH, TT_NONE}) {
    // Each type gets a package of its own, so no round finds the file of the one before.
    const UID package = MakeId(static_cast<unsigned char>(0x30 + type));
    CTransferDynamicData data(package, 70000, type);
    EXPECT_EQ(data.FileName(), StateFile(package, "Uploads"));
    EXPECT_TRUE(FileExists(StateFile(package, "Uploads")));
  }
}

TEST_F(TransferDynamicDataTest, RecordedProgressMatchesTheReferenceAndReadsBack) {
  const UID package = MakeId(0x40);
  const UID peer = MakeId(0x90);
  const std::string path = StateFile(package, "Downloads");
  {
    // The inner scope destroys this object before the file is read and loaded again.
    CTransferDynamicData data(package, 65536, TT_DOWNLOAD);
    data.xmlSize(1234);
    data.peerGuid(peer);
    data.pause(true);
    data.fileListTransferred(true);
    data.progress(0, 1234);
    data.progress(3, 1000);  // entries 1 and 2 are filled with zeros
    EXPECT_EQ(data.entryCount(), 4u);
  }
  const std::string written = ReadFileBytes(path);
  // Entries are 8 bytes each and start at offset 64, not directly behind the 48-byte header: 64 +
  // 4*8 = 96.
  EXPECT_EQ(written.size(), 96u);
  // Flags 5 is pause (0x1) together with fileListTransferred (0x4).
  EXPECT_EQ(ToHex(written),
            ToHex(Reference("{\"id\": 65536, \"flags\": 5, \"xml_size\": 1234, \"peer\": \"" +
                            IdHex(peer) + "\", \"entries\": [1234, 0, 0, 1000]}")));
  EXPECT_EQ(written.substr(20, 4), std::string("\x05\x00\x00\x00", 4));

  const std::string decoded = RunReference("decode-ddt", ToHex(written));
  EXPECT_NE(decoded.find("\"entries\": [1234, 0, 0, 1000]"), std::string::npos) << decoded;

  // The id given here differs on purpose: the one stored in the file wins.
  CTransferDynamicData again(package, 99999, TT_DOWNLOAD);
  EXPECT_EQ(ReadFileBytes(path), written);  // loading writes nothing
  EXPECT_EQ(again.ID(), 65536u);
  EXPECT_TRUE(again.pause());
  EXPECT_TRUE(again.fileListTransferred());
  EXPECT_FALSE(again.approved());
  EXPECT_EQ(again.xmlSize(), 1234u);
  EXPECT_EQ(again.peerGuid(), peer);
  EXPECT_EQ(again.entryCount(), 4u);
  EXPECT_EQ(again.progress(0), 1234u);
  EXPECT_EQ(again.progress(1), 0u);
  EXPECT_EQ(again.progress(3), 1000u);
  // An index behind the last entry reads as 0 and is not an error.
  EXPECT_EQ(again.progress(4), 0u);
}

TEST_F(TransferDynamicDataTest, ProgressOnAFreshFileFillsTheGap) {
  const UID package = MakeId(0x41);
  CTransferDynamicData data(package, 65536, TT_DOWNLOAD);
  // The file holds only its header so far, so this one call must also fill bytes 48 to 63 and the
  // entries 0 to 2 with zeros.
  data.progress(3, 1000);
  const std::string written = ReadFileBytes(StateFile(package, "Downloads"));
  EXPECT_EQ(written.size(), 96u);
  EXPECT_EQ(ToHex(written),
            ToHex(Reference("{\"id\": 65536, \"entries\": [0, 0, 0, 1000]}")));
  // Entry 1 lies at 64 + 8 = 72, and 77 is 0x4d. Overwriting an entry changes neither the count
  // nor its neighbours.
  data.progress(1, 77);
  EXPECT_EQ(data.entryCount(), 4u);
  EXPECT_EQ(ReadFileBytes(StateFile(package, "Downloads")).substr(72, 8),
            std::string("\x4d\x00\x00\x00\x00\x00\x00\x00", 8));
}

TEST_F(TransferDynamicDataTest, EveryFlagHasItsBitAndClears) {
  struct Case {
    const char* name;
    // Setter and getter share one name, and these two pointer types are what selects the right
    // overload in the table.
    void (CTransferDynamicData::*set)(bool);
    bool (CTransferDynamicData::*get)() const;
    unsigned int mask;
  };
  const Case cases[] = {
      {"pause", &CTransferDynamicData::pause, &CTransferDynamicData::pause, 0x1},
      {"approved", &CTransferDynamicData::approved, &CTransferDynamicData::approved, 0x2},
      {"fileListTransferred", &CTransferDynamicData::fileListTransferred,
       &CTransferDynamicData::fileListTransferred, 0x4},
      {"requested", &CTransferDynamicData::requested, &CTransferDynamicData::requested, 0x8},
      {"sync", &CTransferDynamicData::sync, &CTransferDynamicData::sync, 0x10},
      {"newVersion", &CTransferDynamicData::newVersion, &CTransferDynamicData::newVersion, 0x4000},
  };
  const UID package = MakeId(0x42);
  const std::string path = StateFile(package, "Uploads");
  CTransferDynamicData data(package, 65536, TT_UPLOAD);
  for (const Case& c : cases) {
    (data.*c.set)(true);
    EXPECT_TRUE((data.*c.get)()) << c.name;
    // Compares the whole flag word, so a setter that touched another bit, or a bit left over from
    // the previous round, fails here.
    EXPECT_EQ(data.flags(), c.mask) << c.name;
    const std::string flags = ReadFileBytes(path).substr(20, 4);
    // Two bytes are enough because the highest mask is 0x4000: it is stored as 00 40, and 0x40 <<
    // 8 gives it back.
    EXPECT_EQ(static_cast<unsigned char>(flags[0]) | static_cast<unsigned char>(flags[1]) << 8,
              static_cast<int>(c.mask))
        << c.name;
    (data.*c.set)(false);
    EXPECT_FALSE((data.*c.get)()) << c.name;
    EXPECT_EQ(ReadFileBytes(path).substr(20, 4), std::string(4, '\0')) << c.name;
  }
}

TEST_F(TransferDynamicDataTest, ShortAndRaggedFilesLoadTheirCompleteEntries) {
  struct Case {
    const char* name;
    std::size_t keep;  // bytes of a six-entry file kept
    std::size_t entries;
  };
  // The number of entries is the length beyond 64 divided by 8, rounded down. For 100 bytes that
  // is 36 / 8, so four entries, and the 4 bytes left over are ignored. At 71 bytes the first entry
  // is still one byte short.
  const Case cases[] = {
      {"100 bytes: four entries and a tail", 100, 4},
      {"71 bytes: no entry", 71, 0},
      {"64 bytes: no entry", 64, 0},
      {"72 bytes: one entry", 72, 1},
      {"whole", 112, 6},
  };
  const std::string full =
      Reference("{\"id\": 65540, \"flags\": 2, \"entries\": [10, 20, 30, 40, 50, 60]}");
  ASSERT_EQ(full.size(), 112u);
  for (const Case& c : cases) {
    const UID package = MakeId(0x50);
    WriteFileBytes(StateFile(package, "Uploads"), full.substr(0, c.keep));
    // The id 1 must lose to the stored 65540, since even the shortest file here has a whole
    // header.
    CTransferDynamicData data(package, 1, TT_UPLOAD);
    EXPECT_EQ(data.entryCount(), c.entries) << c.name;
    EXPECT_TRUE(data.approved()) << c.name;
    EXPECT_EQ(data.ID(), 65540u) << c.name;
    // Goes beyond the six entries to check that those cut off or never written read as 0.
    for (unsigned int i = 0; i < 8; ++i) {
      EXPECT_EQ(data.progress(i), i < c.entries ? 10u * (i + 1) : 0u) << c.name << " " << i;
    }
  }
}

TEST_F(TransferDynamicDataTest, FileWithoutAValidHeaderStartsAfresh) {
  const UID package = MakeId(0x51);
  const std::string path = StateFile(package, "Downloads");
  // A wrong mark, a file shorter than the mark, and an empty one. The first is 104 bytes long, yet
  // the result must equal a bare 48-byte header, so nothing of the old contents may remain behind
  // it.
  for (const std::string& bad : {std::string("XYZ0") + std::string(100, '\x01'), std::string("DD"),
                                 std::string()}) {
    WriteFileBytes(path, bad);
    CTransferDynamicData data(package, 65600, TT_DOWNLOAD);
    EXPECT_EQ(data.entryCount(), 0u);
    EXPECT_EQ(data.flags(), 0u);
    EXPECT_EQ(ToHex(ReadFileBytes(path)), ToHex(Reference("{\"id\": 65600}")));
  }
}

// Another name for a file elsewhere at the state file's name: nothing is
// written to it. The name starts afresh as a file of the user's own that
// keeps the transfer's peer and document but none of the files' progress
// (their bytes are fetched again); a document not whole is fetched again too.
TEST_F(TransferDynamicDataTest, AHardLinkAtTheStateFileIsLeftAndTheStateStartsAfresh) {
  // Entry 0 is the document's own progress, measured against the size of 100 set below. With 100
  // it is whole and kept along with the list flag. With 60 it falls back to 0 and the flag is
  // dropped, though it had been set.
  struct Case {
    unsigned long long documentProgress;
    unsigned long long keptDocument;
    bool listKept;
  } cases[] = {{100, 100, true}, {60, 0, false}};
  unsigned char seed = 0x54;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.documentProgress);
    const UID package = MakeId(seed);
    const UID peer = MakeId(static_cast<unsigned char>(seed + 0x40));
    // Gives the next case a fresh package and, further down, a different name for the link.
    ++seed;
    const std::string path = StateFile(package, "Downloads");
    std::string valid;
    {
      CTransferDynamicData data(package, 65536, TT_DOWNLOAD);
      data.peerGuid(peer);
      data.xmlSize(100);
      data.progress(0, c.documentProgress);
      data.progress(1, 7000);
      data.fileListTransferred(true);
      // Read while the object is still open: the setters have written their changes by now,
      // without waiting for the destructor.
      valid = ReadFileBytes(path);
    }
    const std::string elsewhere = Path("elsewhere-" + std::to_string(seed) + ".ddt");
    // From here both names lead to the same file, so a write in place through path would show up
    // in elsewhere.
    ASSERT_EQ(::link(path.c_str(), elsewhere.c_str()), 0);
    {
      CTransferDynamicData data(package, 65536, TT_DOWNLOAD);
      EXPECT_TRUE(data.IsPersistent());
      EXPECT_EQ(data.peerGuid(), peer);
      EXPECT_EQ(data.xmlSize(), 100u);
      EXPECT_EQ(data.progress(0), c.keptDocument);
      EXPECT_EQ(data.progress(1), 0u);
      EXPECT_EQ(data.fileListTransferred(), c.listKept);
      // Recorded after the fresh start, this must reach the new file only; the last lines read it
      // back from there.
      data.progress(1, 9);
      data.flushData();
    }
    EXPECT_EQ(ReadFileBytes(elsewhere), valid);
    struct stat info;
    // lstat looks at the name itself and would not follow a symbolic link. A link count of 1
    // proves that path is now a separate file, and the mode leaves it to its owner alone.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    CTransferDynamicData again(package, 65536, TT_DOWNLOAD);
    EXPECT_EQ(again.peerGuid(), peer);
    EXPECT_EQ(again.progress(1), 9u);
  }
}

TEST_F(TransferDynamicDataTest, CancelledObjectChangesMemoryButNeverTheFile) {
  const UID package = MakeId(0x52);
  const std::string path = StateFile(package, "Downloads");
  CTransferDynamicData data(package, 65536, TT_DOWNLOAD);
  data.progress(0, 5);
  const std::string before = ReadFileBytes(path);
  // Cancelling cuts the object off from its file for good, while getters and setters go on working
  // in memory.
  data.fileclose(true);
  EXPECT_TRUE(data.IsCancelled());
  EXPECT_FALSE(data.IsPersistent());
  // The owner deletes the file; late events must not bring it back.
  std::remove(path.c_str());
  data.progress(0, 10);
  data.pause(true);
  data.xmlSize(99);
  data.flushData();
  EXPECT_EQ(data.progress(0), 10u);
  EXPECT_TRUE(data.pause());
  EXPECT_EQ(data.xmlSize(), 99u);
  EXPECT_FALSE(FileExists(path));
  unsigned char buffer[4];
  // Reading from the file fails too once the object is cancelled.
  EXPECT_FALSE(data.loadData(buffer, 0, 4));
  // 64 + 8 bytes: the progress recorded before the cancel had reached the disk.
  EXPECT_EQ(before.size(), 72u);
}

TEST_F(TransferDynamicDataTest, ClosingWithoutCancelKeepsTheFileForTheNextStart) {
  const UID package = MakeId(0x53);
  {
    CTransferDynamicData data(package, 65536, TT_UPLOAD);
    data.requested(true);
    // Closing with false must not mark the transfer as cancelled, and the flag set before it has
    // to be found by the next object.
    data.fileclose(false);
    EXPECT_FALSE(data.IsCancelled());
  }
  CTransferDynamicData again(package, 65536, TT_UPLOAD);
  EXPECT_TRUE(again.requested());
}

TEST_F(TransferDynamicDataTest, MissingFolderLeavesTheTransferUsableWithoutPersistence) {
  // This constructor takes the path as it is. Opening fails because the folder doesn't exist, and
  // the object then keeps its state in memory without being counted as cancelled.
  CTransferDynamicData data(Path("no/such/folder/x.ddt"), 65536);
  EXPECT_FALSE(data.IsPersistent());
  EXPECT_FALSE(data.IsCancelled());
  data.progress(2, 50);
  data.pause(true);
  EXPECT_EQ(data.progress(2), 50u);
  EXPECT_TRUE(data.pause());
}

TEST_F(TransferDynamicDataTest, PositionedAccessHonoursTheWholeItem) {
  CTransferDynamicData data(Path("Uploads/raw.ddt"), 65536);
  unsigned char buffer[16] = {};
  EXPECT_TRUE(data.loadData(buffer, 0, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "DDT0");
  // A read that can't be met in full is a failure, not a short success: 48 - 40 leaves 8 of the 16
  // bytes asked for.
  EXPECT_FALSE(data.loadData(buffer, 40, 16));  // only 8 bytes remain
  // Writing behind the end is allowed and lengthens the file: offset 100 plus 4 bytes makes 104.
  data.flushData("abcd", 100, 4);
  EXPECT_EQ(ReadFileBytes(Path("Uploads/raw.ddt")).size(), 104u);
}

TEST_F(TransferDynamicDataTest, ProgressIsRecordedOnlyAfterTheDataIsFlushed) {
  const UID package = MakeId(0x60);
  const std::string dataPath = Path("Downloads/payload.dat");
  CFileHandler file(true, dataPath);
  CTransferDynamicData state(package, 65536, TT_DOWNLOAD);
  const std::string chunk(3000, 'q');
  ASSERT_EQ(file.Write(0, 3000, reinterpret_cast<const unsigned char*>(chunk.data())), 3000u);
  // The order matters: the data file is flushed first and the entry is written second. The other
  // way round, a crash in between would leave progress for bytes that never arrived, and they
  // would not be fetched again.
  ASSERT_EQ(state.progressAfterFlush(1, 3000, file), eSuccess);
  // Whatever the state file counts is already in the data file, while the
  // data file is still open (a crash now loses nothing it counts).
  EXPECT_EQ(ReadFileBytes(dataPath), chunk);
  EXPECT_EQ(state.progress(1), 3000u);
  // A second object on the same path shows what is on disk, not what the first one holds in
  // memory.
  CTransferDynamicData reread(package, 65536, TT_DOWNLOAD);
  EXPECT_EQ(reread.progress(1), 3000u);
}

TEST_F(TransferDynamicDataTest, FailedFlushRecordsNoProgress) {
  // /dev/full is a Linux device on which every write fails for lack of space, so the test is
  // skipped where it doesn't exist.
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const UID package = MakeId(0x61);
  CFileHandler full(true, "/dev/full");
  CTransferDynamicData state(package, 65536, TT_DOWNLOAD);
  state.progress(1, 100);
  // The result is not checked, because buffered data may be accepted here and the error come up
  // only at the flush.
  full.Write(0, 4, reinterpret_cast<const unsigned char*>("data"));
  EXPECT_EQ(state.progressAfterFlush(1, 104, full), eIOError);
  // The old value must survive both in memory and, as the second object shows, on disk, so the
  // transfer resumes from the last point known to be stored.
  EXPECT_EQ(state.progress(1), 100u);
  CTransferDynamicData reread(package, 65536, TT_DOWNLOAD);
  EXPECT_EQ(reread.progress(1), 100u);
}

TEST_F(TransferDynamicDataTest, AbsurdFileIndexIsRefused) {
  CTransferDynamicData data(Path("Uploads/huge.ddt"), 65536);
  // Filling the gap up to this index would take over four billion entries of 8 bytes, some 32 GiB.
  // The call is dropped, leaving no entries and just the header.
  data.progress(0xFFFFFFF0u, 1);
  EXPECT_EQ(data.entryCount(), 0u);
  EXPECT_EQ(ReadFileBytes(Path("Uploads/huge.ddt")).size(), 48u);
}

}  // namespace
