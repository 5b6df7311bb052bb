/*
 * The tests run CTransferIndex against real files in the fixture's data folder: adds and deletes
 * rewrite a kind's file, and a newly built index reads both files back. Uploads and downloads have
 * separate files but draw ids from one counter that outlives any index object, so a simulated
 * restart has to reset it before building the next index. Expected bytes come from a reference
 * encoder reached through RunReference, so the format is not checked only against itself. The last
 * tests rewrite files in child processes that are killed or limited in file size, then check what
 * the parent finds on disk.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "FileTransfer/AtomicFile.h"
#include "FileTransfer/TransferIndex.h"
#include "TransferTestSupport.h"

namespace {

// Every helper of the shared transfer test support is used here.
using namespace transfer_test;

// The counter is static, so ids issued by one test would carry into the next. Resetting it here is
// what lets the tests expect literal ids such as 65536.
class TransferIndexTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    CTransferIndex::ResetIDCounter();
  }
  // A restart: the id counter starts over and the files are read again.
  void Restart(std::unique_ptr<CTransferIndex>& index) {
    // The old index has to be gone before the counter restarts, since make_unique would otherwise
    // build the new one while the old still exists. An empty pointer is accepted too, as the crash
    // test passes one.
    index.reset();
    CTransferIndex::ResetIDCounter();
    index = std::make_unique<CTransferIndex>();
  }
  std::string UploadsFile() const { return Path("Uploads/.packages.idx"); }
  std::string DownloadsFile() const { return Path("Downloads/.packages.idx"); }

  // The reference encoding of records given as (id, first byte of the id).
  static std::string ReferenceIndex(const std::vector<std::pair<unsigned long, int>>& records) {
    // The records travel as JSON, for instance {"records": [[65536, "<id in hex>"]]}, and the
    // reference answers in hex, which is turned back into raw bytes.
    std::string json = "{\"records\": [";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) json += ", ";
      json += "[" + std::to_string(records[i].first) + ", \"" +
              IdHex(MakeId(static_cast<unsigned char>(records[i].second))) + "\"]";
    }
    return FromHex(RunReference("encode-index", json + "]}"));
  }
};

TEST_F(TransferIndexTest, FirstStartIssuesIdsFromOneCounterInOrder) {
  CTransferIndex index;
  // Loading from an empty folder writes nothing; a kind's file first appears when a record of that
  // kind is added.
  EXPECT_FALSE(FileExists(UploadsFile()));
  EXPECT_FALSE(FileExists(DownloadsFile()));
  EXPECT_EQ(index.UploadsFileName(), UploadsFile());
  EXPECT_EQ(index.AddUpload(MakeId(0x10)), 65536u);
  EXPECT_EQ(index.AddDownload(MakeId(0x20)), 65537u);
  EXPECT_EQ(index.AddUpload(MakeId(0x30)), 65538u);
  EXPECT_TRUE(index.UploadExist(65536));
  EXPECT_FALSE(index.UploadExist(65537));
  EXPECT_TRUE(index.DownloadExist(65537));
}

TEST_F(TransferIndexTest, GoldenBytesMatchTheReferenceAndReadBack) {
  std::unique_ptr<CTransferIndex> index = std::make_unique<CTransferIndex>();
  index->AddUpload(MakeId(0x00));
  index->AddDownload(MakeId(0x40));
  index->AddUpload(MakeId(0xF0));

  // Hand-checked layout of the uploads file: magic, then (u64 id, 16 bytes).
  std::string expected = "IDX0";
  // 65536 is 0x10000, so in little-endian order the third byte is 1. The explicit length 8 is
  // needed because a string built from the literal alone would stop at its first zero byte.
  expected += std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8);
  for (int i = 0; i < 16; ++i) expected += static_cast<char>(i);
  expected += std::string("\x02\x00\x01\x00\x00\x00\x00\x00", 8);
  for (int i = 0; i < 16; ++i) expected += static_cast<char>(0xF0 + i);
  EXPECT_EQ(ToHex(ReadFileBytes(UploadsFile())), ToHex(expected));
  // The same bytes are compared with the reference as well, so a mistake in the hand-written
  // layout and one in the encoder cannot hide each other.
  EXPECT_EQ(ToHex(ReadFileBytes(UploadsFile())),
            ToHex(ReferenceIndex({{65536, 0x00}, {65538, 0xF0}})));
  EXPECT_EQ(ToHex(ReadFileBytes(DownloadsFile())), ToHex(ReferenceIndex({{65537, 0x40}})));

  // The reference reads back what we wrote.
  const std::string decoded = RunReference("decode-index", ToHex(ReadFileBytes(UploadsFile())));
  EXPECT_NE(decoded.find("\"magic\": \"IDX0\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("[65538, \"" + IdHex(MakeId(0xF0)) + "\"]"), std::string::npos)
      << decoded;

  // Only a new index has to read the file; walking the old one would merely show what it holds in
  // memory.
  Restart(index);
  index->MoveFirstUpload();
  unsigned long id = 0;
  UID guid;
  ASSERT_TRUE(index->GetNext(id, guid));
  EXPECT_EQ(id, 65536u);
  EXPECT_EQ(guid, MakeId(0x00));
  ASSERT_TRUE(index->GetNext(id, guid));
  EXPECT_EQ(id, 65538u);
  EXPECT_EQ(guid, MakeId(0xF0));
  EXPECT_FALSE(index->GetNext(id, guid));
  // A walk that has run out also sets the id to 0, so the last valid id does not linger in the
  // caller's variable.
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(index->GetNext(id, guid));  // the walk has ended
}

TEST_F(TransferIndexTest, IdsContinueAboveEveryStoredIdAfterARestart) {
  // Files written by the reference: uploads 65536 and 65540, download 65541.
  WriteFileBytes(UploadsFile(), ReferenceIndex({{65536, 1}, {65540, 2}}));
  WriteFileBytes(DownloadsFile(), ReferenceIndex({{65541, 3}}));
  std::unique_ptr<CTransferIndex> index = std::make_unique<CTransferIndex>();
  EXPECT_TRUE(index->UploadExist(65540));
  EXPECT_TRUE(index->DownloadExist(65541));
  // The highest stored id is the download 65541, so the next upload gets 65542: the maximum is
  // taken over both files, not per kind.
  EXPECT_EQ(index->AddUpload(MakeId(4)), 65542u);
  EXPECT_EQ(index->AddDownload(MakeId(5)), 65543u);

  // Deleted ids are not reused within a run...
  index->DeleteDownload(65543);
  EXPECT_EQ(index->AddDownload(MakeId(6)), 65544u);
  // ...and after a restart the counter starts above the highest stored id.
  index->DeleteDownload(65544);
  index->DeleteUpload(65542);
  Restart(index);
  // After the deletions the highest id on disk is 65541 again, so 65542 is issued a second time.
  // Ids are unique within a run, not across restarts.
  EXPECT_EQ(index->AddUpload(MakeId(7)), 65542u);
}

TEST_F(TransferIndexTest, CounterStartsAtTheFirstIdWhenNothingIsStored) {
  std::unique_ptr<CTransferIndex> index = std::make_unique<CTransferIndex>();
  const unsigned long id = index->AddDownload(MakeId(1));
  index->DeleteDownload(id);
  // With its only record gone the file is gone too, so the restart finds nothing that could raise
  // the counter above kFirstID.
  EXPECT_FALSE(FileExists(DownloadsFile()));
  Restart(index);
  EXPECT_EQ(index->AddUpload(MakeId(2)), CTransferIndex::kFirstID);
}

TEST_F(TransferIndexTest, DeletingTheLastRecordDeletesTheFileAndAddingRecreatesIt) {
  CTransferIndex index;
  const unsigned long first = index.AddUpload(MakeId(1));
  ASSERT_TRUE(FileExists(UploadsFile()));
  index.DeleteUpload(first);
  EXPECT_FALSE(FileExists(UploadsFile()));
  index.DeleteUpload(first);  // absent: nothing changes
  const unsigned long second = index.AddUpload(MakeId(9));
  const std::string contents = ReadFileBytes(UploadsFile());
  // One record makes 4 bytes of magic plus 24 of record. The deleted first record has left no
  // trace in the recreated file.
  ASSERT_EQ(contents.size(), 28u);
  EXPECT_EQ(contents.substr(0, 4), "IDX0");
  EXPECT_EQ(ToHex(contents), ToHex(ReferenceIndex({{second, 9}})));
}

TEST_F(TransferIndexTest, DamagedFilesKeepEveryCompleteRecord) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<unsigned long> ids;
  };
  // Two records take 4 + 2 * 24 = 52 bytes; the cases below cut this string or append to it.
  const std::string two = ReferenceIndex({{65600, 1}, {65601, 2}});
  std::string otherMagic = two;
  otherMagic.replace(0, 4, "ABCD");
  // Dropping the second encoding's 4 magic bytes joins both records into one file in which id
  // 65700 occurs twice with different package ids.
  std::string duplicate = ReferenceIndex({{65700, 1}}) + ReferenceIndex({{65700, 2}}).substr(4);
  std::string zeroId = ReferenceIndex({{65800, 1}});
  zeroId += std::string(8, '\0') + std::string(16, 'z');
  // Loading takes whole 24-byte records after the first 4 bytes and does not insist on their
  // value. Ten stray bytes after two records are ignored, while a file cut at 4 + 20 bytes holds
  // no complete record and loads as empty.
  const Case cases[] = {
      {"cut inside a record", two + std::string(10, 'x'), {65600, 65601}},
      {"cut inside the first record", two.substr(0, 4 + 20), {}},
      {"cut inside the magic", std::string("ID"), {}},
      {"empty", std::string(), {}},
      {"another magic", otherMagic, {65600, 65601}},
      {"repeated id keeps the first record", duplicate, {65700}},
      {"id 0 is dropped", zeroId, {65800}},
      {"ids the counter never hands out are dropped",
       ReferenceIndex({{65535, 1}, {65900, 2}, {std::numeric_limits<unsigned long>::max(), 3}}),
       {65900}},
  };
  for (const Case& c : cases) {
    WriteFileBytes(UploadsFile(), c.bytes);
    CTransferIndex::ResetIDCounter();
    CTransferIndex index;
    std::vector<unsigned long> ids;
    index.MoveFirstUpload();
    unsigned long id;
    UID guid;
    while (index.GetNext(id, guid)) {
      ids.push_back(id);
      // Both records of the repeated id would give the same id list, so only the package id shows
      // which of them was kept.
      if (id == 65700) {
        EXPECT_EQ(guid, MakeId(1)) << c.name;
      }
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST_F(TransferIndexTest, FileOfNRecordsAndATailLoadsNRecords) {
  std::vector<std::pair<unsigned long, int>> records;
  for (int i = 0; i < 7; ++i) records.emplace_back(70000 + i * 3, i);
  WriteFileBytes(DownloadsFile(), ReferenceIndex(records) + std::string(10, '\x7f'));
  CTransferIndex index;
  for (const auto& record : records) EXPECT_TRUE(index.DownloadExist(record.first));
  // The highest record is 70000 + 6 * 3 = 70018, so the next id is 70019, although the stored
  // records are downloads and the new one is an upload.
  EXPECT_EQ(index.AddUpload(MakeId(1)), 70019u);
}

TEST_F(TransferIndexTest, PackageLookupPrefersUploadsAndReportsTheKind) {
  CTransferIndex index;
  const UID shared = MakeId(0x55);
  // This record takes the lowest id, so a lookup that simply returned the first upload would fail
  // the cases for the shared package.
  const unsigned long other = index.AddUpload(MakeId(0x11));
  const unsigned long upload = index.AddUpload(shared);
  const unsigned long download = index.AddDownload(shared);
  const unsigned long downloadOnly = index.AddDownload(MakeId(0x77));
  ASSERT_NE(other, 0u);

  struct Case {
    UID guid;
    TTransferType mask;
    unsigned long id;
    TTransferType type;
  };
  const Case cases[] = {
      {shared, TT_BOTH, upload, TT_UPLOAD},
      {shared, TT_DOWNLOAD, download, TT_DOWNLOAD},
      {shared, TT_UPLOAD, upload, TT_UPLOAD},
      {MakeId(0x77), TT_BOTH, downloadOnly, TT_DOWNLOAD},
      {MakeId(0x77), TT_UPLOAD, 0, TT_NONE},
      {MakeId(0x99), TT_BOTH, 0, TT_NONE},
      {shared, TT_NONE, 0, TT_NONE},
  };
  for (const Case& c : cases) {
    // The argument works both ways: it goes in as the mask of kinds to search and comes back as
    // the kind found, or TT_NONE together with id 0. It must be set again before each lookup.
    TTransferType type = c.mask;
    EXPECT_EQ(index.PackageUID2ID(c.guid, type), c.id);
    EXPECT_EQ(type, c.type);
  }
}

TEST_F(TransferIndexTest, SameGuidAddedTwiceGetsTwoIds) {
  CTransferIndex index;
  const unsigned long a = index.AddUpload(MakeId(3));
  const unsigned long b = index.AddUpload(MakeId(3));
  // Adding does not look for an existing record of the same package, so callers may end up with
  // several ids for one package.
  EXPECT_NE(a, b);
  TTransferType type = TT_UPLOAD;
  EXPECT_EQ(index.PackageUID2ID(MakeId(3), type), a);  // the lowest id wins
}

TEST_F(TransferIndexTest, WalkSurvivesDeletionsAndLookupsOnTheWay) {
  CTransferIndex index;
  for (int i = 0; i < 5; ++i) index.AddDownload(MakeId(static_cast<unsigned char>(i)));
  index.MoveFirstDownload();
  unsigned long id;
  UID guid;
  std::vector<unsigned long> seen;
  while (index.GetNext(id, guid)) {
    seen.push_back(id);
    if (id == 65537) {
      // The walk must not depend on a record that can vanish: with 65537 and 65538 both deleted,
      // it has to go on at 65539. The lookup below must not move the walk's position either.
      index.DeleteDownload(65537);  // the record just returned
      index.DeleteDownload(65538);  // the next one
      TTransferType type = TT_BOTH;
      EXPECT_EQ(index.PackageUID2ID(MakeId(4), type), 65540u);
    }
  }
  EXPECT_EQ(seen, (std::vector<unsigned long>{65536, 65537, 65539, 65540}));
}

TEST_F(TransferIndexTest, ResetEmptiesBothKindsAndDeletesTheFiles) {
  CTransferIndex index;
  index.AddUpload(MakeId(1));
  index.AddDownload(MakeId(2));
  // This is the index's own method, which drops the records and their files. Resetting the smart
  // pointer in Restart leaves the files in place.
  index.reset();
  EXPECT_FALSE(FileExists(UploadsFile()));
  EXPECT_FALSE(FileExists(DownloadsFile()));
  EXPECT_FALSE(index.UploadExist(65536));
}

TEST_F(TransferIndexTest, UnwritableFolderLeavesTheIndexWorkingInMemory) {
  CTransferIndex index;
  // The kind's folder is replaced by a file: no rewrite can succeed.
  std::filesystem::remove_all(Path("Uploads"));
  WriteFileBytes(Path("Uploads"), "not a folder");
  // The add still returns a usable id although its file could not be written, so a caller does not
  // learn from the id that the record will be lost on restart.
  const unsigned long id = index.AddUpload(MakeId(1));
  EXPECT_TRUE(index.UploadExist(id));
  TTransferType type = TT_UPLOAD;
  EXPECT_EQ(index.PackageUID2ID(MakeId(1), type), id);
}

CTransferIndex::TIndexMap LargeMap(unsigned char seed, std::size_t count) {
  CTransferIndex::TIndexMap map;
  // The cast lets the package ids wrap every 256 records. Maps with different seeds hold different
  // package ids under the same record ids, so a mix of the two can be told apart.
  for (std::size_t i = 0; i < count; ++i) map[100000 + i] = MakeId(static_cast<unsigned char>(seed + i));
  return map;
}

TEST_F(TransferIndexTest, CrashInTheMiddleOfARewriteLeavesThePreviousFile) {
  CTransferIndex index;
  for (int i = 0; i < 20; ++i) index.AddUpload(MakeId(static_cast<unsigned char>(i)));
  const std::string before = ReadFileBytes(UploadsFile());
  ASSERT_EQ(before.size(), 4u + 24 * 20);
  // The child dies once half of the old file's size has been written.
  const int status = transfer_test::RunInLimitedChild(
      [&] {
        // The add happens in the child's own copy of the index, so neither the parent's records
        // nor its counter change.
        index.AddUpload(MakeId(0xEE));
        return true;
      },
      static_cast<long>(before.size() / 2), true);
  // Twenty records make 484 bytes, so the child may write 242 before SIGXFSZ ends it. It gets no
  // chance to clean up.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(ReadFileBytes(UploadsFile()), before);
  // A restart finds every record of the previous file; the torn temporary
  // file is ignored and replaced by the next rewrite.
  std::unique_ptr<CTransferIndex> restarted;
  Restart(restarted);
  // The 20 records hold 65536 to 65555. Getting 65556 shows that the child's unfinished add left
  // nothing behind.
  EXPECT_EQ(restarted->AddUpload(MakeId(0xEF)), 65556u);
  EXPECT_FALSE(FileExists(CAtomicFile::TemporaryName(UploadsFile())));
  EXPECT_EQ(ReadFileBytes(UploadsFile()).size(), before.size() + 24);
}

TEST_F(TransferIndexTest, KilledRewriteLoopAlwaysLeavesAWholeFile) {
  const std::string path = UploadsFile();
  const CTransferIndex::TIndexMap first = LargeMap(1, 100000);
  const CTransferIndex::TIndexMap second = LargeMap(7, 70000);
  // A whole file must exist before the first kill, which may strike before the child has replaced
  // anything.
  ASSERT_EQ(CTransferIndex::Map2File(path, first), eSuccess);
  // The fixed seed gives the same sequence of delays, from 2000 to 41999, in each run.
  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    // A fatal assertion inside the helper only leaves the helper; this wrapper makes it end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(transfer_test::KillDuringRewrites(
        [&] {
          CTransferIndex::Map2File(path, second);
          CTransferIndex::Map2File(path, first);
        },
        2000 + random() % 40000));
    CTransferIndex::TIndexMap loaded;
    CTransferIndex::File2Map(path, loaded);
    // Loading a truncated file quietly yields its complete records, so a plausible result proves
    // nothing. Only equality with one of the two maps shows that the file was whole.
    EXPECT_TRUE(loaded == first || loaded == second)
        << "round " << round << ": " << loaded.size() << " records";
  }
}

TEST_F(TransferIndexTest, FailedRewriteKeepsThePreviousFile) {
  CTransferIndex index;
  index.AddUpload(MakeId(1));
  index.AddUpload(MakeId(2));
  const std::string before = ReadFileBytes(UploadsFile());
  // Every rewrite in the child fails part-way: it may not pass 40 bytes.
  const int status = transfer_test::RunInLimitedChild(
      [&] {
        // The file already has 52 bytes and a third record would make it 76, so each rewrite here
        // exceeds the limit of 40. With the last argument false the write fails instead of killing
        // the child, which can then report through its exit status.
        for (int i = 0; i < 10; ++i) index.AddUpload(MakeId(static_cast<unsigned char>(10 + i)));
        index.DeleteUpload(65536);
        return CTransferIndex::Map2File(UploadsFile(), LargeMap(3, 100)) == eIOError;
      },
      40, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failing write was reported as success";
  EXPECT_EQ(ReadFileBytes(UploadsFile()), before);
  // After a failed write the process is still alive and removes its temporary file, unlike the
  // killed child in the crash test.
  EXPECT_FALSE(FileExists(CAtomicFile::TemporaryName(UploadsFile())));
}

}  // namespace

// Ids near the top of the counter: the counter stops instead of wrapping to
// 0 or reaching an id a loaded record holds.
TEST_F(TransferIndexTest, TheCounterNeverWrapsNorReusesAnId) {
  const unsigned long top = std::numeric_limits<unsigned long>::max();
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned long, int>> records;
    std::vector<unsigned long> issued;
  };
  // The highest id ever issued is top - 1, and 0 means that none was left. In the second case the
  // record with id top is dropped on loading, so the counter goes on from top - 3 and issues two
  // more ids before it stops.
  const Case cases[] = {
      {"last id loaded", {{top - 1, 1}}, {0, 0}},
      {"two near the top", {{top - 3, 1}, {top, 2}}, {top - 2, top - 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(UploadsFile(), ReferenceIndex(c.records));
    CTransferIndex::ResetIDCounter();
    CTransferIndex index;
    for (unsigned long expected : c.issued) EXPECT_EQ(expected, index.AddUpload(MakeId(0x50)));
    TTransferType type = TT_BOTH;
    // The refused adds must not have disturbed the loaded record: its package still leads to its
    // old id.
    EXPECT_EQ(c.records.front().first, index.PackageUID2ID(MakeId(1), type));
    EXPECT_EQ(TT_UPLOAD, type);
    EXPECT_TRUE(index.UploadExist(c.records.front().first));
  }
}
