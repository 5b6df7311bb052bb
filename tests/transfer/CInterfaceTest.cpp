/*
 * Drives the C interface (the SM, TL, SL and Tool functions) as a host program would and compares
 * what it leaves behind with the settings singleton, with the matching getters or with exact
 * expected bytes. Text results go into canary-filled or prefilled buffers, so a missing write
 * shows as clearly as one that goes too far. The settings singleton lives as long as the process
 * and the tests don't reset it. Those that expect untouched settings, such as the defaults or a
 * zero sender id on a new link, therefore need a process in which no other test has set them. The
 * last test leaves the calls aside and reads the symbol table of the built library.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FileTransfer/FileLink.h"
#include "TransferTestSupport.h"
#include "main/SVService.h"
#include "main/SettingsManager.h"

namespace {

// The limit counts the terminating zero, so the longest text a getter can hand out is kLimit - 1
// bytes.
constexpr size_t kLimit = SVS_TEXT_BUFFER_SIZE;

// A buffer larger than the documented 4096 bytes, filled with a canary so
// that any byte written past the limit shows.
struct GuardedBuffer {
  // The canary must be in place before the getter runs; the array has no initial value of its own.
  GuardedBuffer() { bytes.fill('#'); }
  char* data() { return bytes.data(); }
  // True when no byte from `offset` to the end has changed. Pass the index just after the
  // terminating zero to check that a getter wrote nothing beyond its text.
  bool IntactFrom(size_t offset) const {
    for (size_t i = offset; i < bytes.size(); ++i) {
      if (bytes[i] != '#') return false;
    }
    return true;
  }
  // The 256 spare bytes keep a small overrun inside the array, where IntactFrom can see it.
  std::array<char, kLimit + 256> bytes;
};

// Owns one link for the length of a scope, so a failed ASSERT that leaves the test early still
// deletes it. Copying is disabled because two owners would delete the same handle twice.
struct LinkHandle {
  LinkHandle() : handle(TLCreate()) {}
  ~LinkHandle() { TLDelete(handle); }
  LinkHandle(const LinkHandle&) = delete;
  LinkHandle& operator=(const LinkHandle&) = delete;
  TLHANDLE handle;
};

}  // namespace

// Reads the singleton before any setter has run. A changed default has to be changed here as well,
// and a test that sets one of these values must not run earlier in the same process.
TEST(SettingsExportTest, FreshStoreDefaults) {
  CSettingsManager& settings = *CSettingsManager::Singleton::Instance();
  EXPECT_EQ(settings.m_MaxDownloads.load(), 10);
  EXPECT_EQ(settings.m_MaxUploads.load(), 10);
  EXPECT_EQ(settings.m_LocalPort.load(), 52228);
  EXPECT_EQ(settings.m_BandWidth.load(), 0);
  EXPECT_EQ(settings.m_bLocalConnection.load(), 1);
  EXPECT_EQ(settings.GetOSType(), 0);
  EXPECT_TRUE(settings.GetMyGUID().IsEmpty());
  EXPECT_TRUE(settings.m_TempDirectory.empty());
  EXPECT_TRUE(settings.m_OldTempDirectory.empty());
  EXPECT_TRUE(settings.m_AppDataDir.empty());
  EXPECT_TRUE(settings.m_AppDataDataDir.empty());
  EXPECT_TRUE(settings.m_DownloadLocation.empty());
  EXPECT_TRUE(settings.m_MyName.empty());
  EXPECT_TRUE(settings.m_MyEmail.empty());
  EXPECT_TRUE(settings.GetLoadOnStartUpVal());
}

TEST(SettingsExportTest, SettersStoreTheirValues) {
  CSettingsManager& settings = *CSettingsManager::Singleton::Instance();
  // The literal has 16 characters and a terminating zero, hence 17 bytes; the id itself is the
  // first 16, which is what the comparison below covers.
  const unsigned char guid[17] = "0123456789abcdef";
  SMSetMyGUID(guid);
  SMSetMyName("Ann");
  SMSetMyEmail("ann@example.org");
  SMSetDownloadLocation("/d");
  SMSetAppDataDir("/app");
  SMSetAppDataDataDir("/app/Data");
  SMSetBandWidth(2);
  SMSetMaxDownloads(4);
  // A negative count is stored as given, neither refused nor clamped.
  SMSetMaxUploads(-3);
  SMSetLocalPort(40000);
  // Only the low 16 bits of the type are kept: 65537 is 0x10001 and reads back as 1, and -1
  // further down reads back as 0xffff.
  SMSetOSType(65537);
  // Called after the setters on purpose: initialising must not put the defaults back over values
  // already set.
  SMInit();
  EXPECT_EQ(std::memcmp(settings.GetMyGUID().data(), guid, 16), 0);
  EXPECT_EQ(settings.m_MyName.Get(), "Ann");
  EXPECT_EQ(settings.m_MyEmail.Get(), "ann@example.org");
  EXPECT_EQ(settings.m_DownloadLocation.Get(), "/d");
  EXPECT_EQ(settings.m_AppDataDir.Get(), "/app");
  EXPECT_EQ(settings.m_AppDataDataDir.Get(), "/app/Data");
  EXPECT_EQ(settings.m_BandWidth.load(), 2);
  EXPECT_EQ(settings.m_MaxDownloads.load(), 4);
  EXPECT_EQ(settings.m_MaxUploads.load(), -3);
  EXPECT_EQ(settings.m_LocalPort.load(), 40000);
  EXPECT_EQ(settings.GetOSType(), 1);
  SMSetOSType(-1);
  EXPECT_EQ(settings.GetOSType(), 0xffff);
  // A null text clears the field to an empty string instead of leaving "Ann" in place.
  SMSetMyName(nullptr);
  EXPECT_EQ(settings.m_MyName.Get(), "");
}

// Setting a new directory moves the current one to the old slot: after "a" and "b" the old one is
// "a".
TEST(SettingsExportTest, TempDirectoryKeepsThePreviousOne) {
  CSettingsManager& settings = *CSettingsManager::Singleton::Instance();
  SMSetTempDirectory("a");
  EXPECT_EQ(settings.m_TempDirectory.Get(), "a");
  EXPECT_EQ(settings.m_OldTempDirectory.Get(), "");
  SMSetTempDirectory("b");
  EXPECT_EQ(settings.m_TempDirectory.Get(), "b");
  EXPECT_EQ(settings.m_OldTempDirectory.Get(), "a");
  // Setting the same directory again must not shift it. Otherwise the old slot would become "b"
  // here and "a" would be lost.
  SMSetTempDirectory("b");
  EXPECT_EQ(settings.m_OldTempDirectory.Get(), "a");
  SMSetTempDirectory("c");
  EXPECT_EQ(settings.m_OldTempDirectory.Get(), "b");
}

TEST(SettingsStoreTest, GeneratedIdsAreLettersAToYAndDistinct) {
  std::set<std::string> seen;
  std::array<int, 256> counts{};
  for (int n = 0; n < 4000; ++n) {
    sti::arrayx<unsigned char, 16> id;
    CSettingsManager::GenerateGUID(id);
    for (unsigned char byte : id) {
      ASSERT_GE(byte, 'A');
      ASSERT_LE(byte, 'Y');
      ++counts[byte];
    }
    seen.insert(std::string(reinterpret_cast<const char*>(id.data()), 16));
  }
  // A set drops duplicates, so 4000 entries mean that no two ids were equal.
  EXPECT_EQ(seen.size(), 4000u);
  // 64000 letters over 25 values: every letter shows up, none dominates.
  for (int letter = 'A'; letter <= 'Y'; ++letter) {
    // An even spread gives 64000 / 25 = 2560 per letter with a standard deviation of about 50. The
    // bounds 2000 and 3200 lie more than ten deviations away, so chance alone practically never
    // fails this.
    EXPECT_GT(counts[letter], 2000) << static_cast<char>(letter);
    EXPECT_LT(counts[letter], 3200) << static_cast<char>(letter);
  }
}

// The flag counts when something precedes it on the command line, not when it is the whole line,
// and its case matters.
TEST(SettingsStoreTest, BackgroundRunAndStartUpFlag) {
  EXPECT_TRUE(CSettingsManager::IsBackgroundRun("x /background"));
  EXPECT_TRUE(CSettingsManager::IsBackgroundRun("app /background /quit"));
  EXPECT_FALSE(CSettingsManager::IsBackgroundRun("/background"));
  EXPECT_FALSE(CSettingsManager::IsBackgroundRun("x /Background"));
  CSettingsManager& settings = *CSettingsManager::Singleton::Instance();
  settings.SetLoadOnStartUpVal(false);
  EXPECT_EQ(settings.m_bLoadOnStartUp.load(), 0);
  EXPECT_TRUE(settings.GetLoadOnStartUpVal());
}

TEST(LinkExportTest, FreshHandlesBeforeAndAfterTheOwnId) {
  LinkHandle first, second;
  unsigned char a[16], b[16], sender[16];
  TLGetPackageGuid(first.handle, a);
  TLGetPackageGuid(second.handle, b);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  // The own id has not been set yet in this process, so a new link carries sixteen zero bytes as
  // its sender.
  TLGetFromUserUID(first.handle, sender);
  EXPECT_EQ(std::memcmp(sender, std::array<unsigned char, 16>{}.data(), 16), 0);
  const unsigned char me[17] = "MEMEMEMEMEMEMEME";
  SMSetMyGUID(me);
  // The sender is taken from the settings when the link is created, which is why a third handle is
  // made after the id is set.
  LinkHandle third;
  TLGetFromUserUID(third.handle, sender);
  EXPECT_EQ(std::memcmp(sender, me, 16), 0);
}

TEST(LinkExportTest, TextGettersStopAtTheBufferLimit) {
  LinkHandle link;
  struct Case {
    std::string text;
    size_t written;  // bytes before the terminating zero
  };
  const std::string euro = "\xe2\x82\xac";
  // Worked for the three-byte euro sign: after kLimit - 2 or kLimit - 3 letters it would end past
  // kLimit - 1 and is dropped, leaving only the letters. After kLimit - 4 letters it ends exactly
  // on kLimit - 1 and stays.
  const Case cases[] = {
      {"", 0},
      {std::string(kLimit - 1, 'a'), kLimit - 1},
      {std::string(kLimit, 'a'), kLimit - 1},
      {std::string(100000, 'a'), kLimit - 1},
      // A character that would cross the limit is left out whole.
      {std::string(kLimit - 2, 'a') + euro, kLimit - 2},
      {std::string(kLimit - 3, 'a') + euro, kLimit - 3},
      {std::string(kLimit - 4, 'a') + euro, kLimit - 1},
  };
  typedef void (*Setter)(TLHANDLE, const char*);
  typedef void (*Getter)(TLHANDLE, char*);
  // Pairs of setter and getter that share one signature, so a new text field is covered by adding
  // its pair here.
  const std::pair<Setter, Getter> fields[] = {
      {TLSetFromUserEmail, TLGetFromUserEmail}, {TLSetFromUserName, TLGetFromUserName},
      {TLSetToUserEmail, TLGetToUserEmail},     {TLSetToUserName, TLGetToUserName},
      {TLSetEmailSubject, TLGetEmailSubject},   {TLSetEmailMessage, TLGetEmailMessage},
      {TLSetURL, TLGetURL},
  };
  for (const auto& field : fields) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text.size());
      // The same link serves all cases, so a setter also has to replace a longer text from the
      // case before.
      field.first(link.handle, c.text.c_str());
      GuardedBuffer buffer;
      field.second(link.handle, buffer.data());
      EXPECT_EQ(std::strlen(buffer.data()), c.written);
      EXPECT_EQ(std::memcmp(buffer.data(), c.text.data(), c.written), 0);
      // The terminating zero sits at index c.written; from the next byte on the canary must be
      // whole, so a getter may not pad the rest of the buffer with zeros.
      EXPECT_TRUE(buffer.IntactFrom(c.written + 1));
    }
  }
}

TEST(LinkExportTest, LongTextsOfLinksAndToolsAreCut) {
  LinkHandle link;
  const unsigned char guid[16] = {};
  TLAddFile(link.handle, guid, std::string(9000, 'p').c_str(), std::string(9000, 'n').c_str(), 1);
  // Each "@" is written as "%40", so 3000 of them become 9000 bytes: the cut has to apply to the
  // encoded text, not to the stored one.
  TLSetFromUserEmail(link.handle, std::string(3000, '@').c_str());
  GuardedBuffer path;
  TLGetFilePath(link.handle, 0, path.data());
  EXPECT_EQ(std::strlen(path.data()), kLimit - 1);
  EXPECT_TRUE(path.IntactFrom(kLimit));
  GuardedBuffer text;
  TLToString(link.handle, text.data());
  EXPECT_EQ(std::strlen(text.data()), kLimit - 1);
  EXPECT_TRUE(text.IntactFrom(kLimit));
  EXPECT_EQ(std::string(text.data(), 9), "fe=%40%40");

  GuardedBuffer encoded;
  // 2000 slashes fit the limit as given but grow to 6000 bytes as "%2f".
  ToolGetEncodedString(std::string(2000, '/').c_str(), encoded.data());
  EXPECT_EQ(std::strlen(encoded.data()), kLimit - 1);
  EXPECT_TRUE(encoded.IntactFrom(kLimit));
}

TEST(LinkExportTest, FileIndexesOutsideTheList) {
  LinkHandle link;
  const unsigned char one[17] = "ONEONEONEONEONEO";
  TLAddFile(link.handle, one, "/x/one", "one", 5);
  // The list holds one file at index 0, so these are a negative index, the one just past the end,
  // one further on and a very large one.
  for (int index : {-1, 1, 2, 1 << 30}) {
    SCOPED_TRACE(index);
    unsigned char id[16];
    // A nonzero fill proves that the getter writes the zeros itself and doesn't merely leave the
    // buffer alone.
    std::memset(id, 0x77, sizeof(id));
    TLGetFileGuid(link.handle, index, id);
    EXPECT_EQ(std::memcmp(id, std::array<unsigned char, 16>{}.data(), 16), 0);
    GuardedBuffer text;
    TLGetFileShortName(link.handle, index, text.data());
    EXPECT_STREQ(text.data(), "");
    TLGetFilePath(link.handle, index, text.data());
    EXPECT_STREQ(text.data(), "");
    EXPECT_EQ(TLGetFileSize(link.handle, index), 0u);
    // Setters with such an index must be ignored: they neither add an entry nor change the size of
    // the existing one, so the count stays 1 and the total 5.
    TLSetFileGuid(link.handle, index, one);
    TLSetFilePath(link.handle, index, "/ghost");
    TLSetFileShortName(link.handle, index, "ghost");
    TLSetFileSize(link.handle, index, 100);
    EXPECT_EQ(TLGetFileCount(link.handle), 1);
    EXPECT_EQ(TLGetTotalFileSize(link.handle), 5u);
  }
}

TEST(LinkExportTest, NullHandleAndTextsAreHarmless) {
  TLDelete(nullptr);
  EXPECT_EQ(TLGetFileCount(nullptr), 0);
  EXPECT_EQ(TLGetTotalFileSize(nullptr), 0u);
  EXPECT_FALSE(TLFromString(nullptr, "pl=1"));
  GuardedBuffer text;
  // Even without a link the getter writes an empty string; the buffer would otherwise still start
  // with the canary.
  TLGetURL(nullptr, text.data());
  EXPECT_STREQ(text.data(), "");
  LinkHandle link;
  TLSetURL(link.handle, nullptr);
  // Null id, path and name still add an entry; only the size is given.
  TLAddFile(link.handle, nullptr, nullptr, nullptr, 3);
  EXPECT_EQ(TLGetFileCount(link.handle), 1);
  // A null text on a real link is accepted, unlike a text given to a null link above.
  EXPECT_TRUE(TLFromString(link.handle, nullptr));
}

TEST(LinkExportTest, FromStringRefusesAnUnboundedFileCount) {
  LinkHandle link;
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits before the check. The call
  // fails, yet "pl=1", which stands before the bad count, has taken effect.
  EXPECT_FALSE(TLFromString(link.handle, "pl=1&tc=4294967296"));
  EXPECT_TRUE(TLGetPublished(link.handle));
  EXPECT_LE(TLGetFileCount(link.handle), 1);
  // The refused call leaves the link usable, and the count is the one named in the text, not added
  // to files already there.
  EXPECT_TRUE(TLFromString(link.handle, "tc=3"));
  EXPECT_EQ(TLGetFileCount(link.handle), 3);
}

// Field delimiters in a name become "_": a name never changes another field.
TEST(OfflineExportTest, NameIsCopiedAsTwentyOneBytesAndChangesNoOtherField) {
  struct Case {
    const char* name;
    std::string stored;  // all 21 bytes
  };
  // The stored name is at most 20 bytes and a zero. A longer one keeps 20 bytes and has "*" as its
  // 21st, with no terminator, so the name has to be read by length.
  const Case cases[] = {
      {"short", std::string("short") + std::string(16, '\0')},
      {"exactly twenty bytes", std::string("exactly_twenty_bytes") + '\0'},
      {"twenty-one bytes long", "twenty-one_bytes_lon*"},
      {"a&c=B&s=Z", std::string("a_c_B_s_Z") + std::string(12, '\0')},
      {"x?g=AAAAAAAAAAAAAAAA", std::string("x_g_AAAAAAAAAAAAAAAA") + '\0'},
      {"=", std::string("_") + std::string(20, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char offline[kLimit];
    const unsigned char share[17] = "SHARESHARESHARES";
    SLMakeOfflineString(offline, 7, share, c.name, 8, 9);
    std::array<char, 32> name;
    name.fill('#');
    unsigned long long user = 0, total = 0;
    int count = 0;
    unsigned char back[16];
    EXPECT_TRUE(SLParseOfflineString(offline, &user, back, name.data(), &total, &count));
    EXPECT_EQ(std::string(name.data(), 21), c.stored);
    // The parser may write 21 bytes of the name and no more; the rest of the 32 keeps its fill.
    for (size_t i = 21; i < name.size(); ++i) ASSERT_EQ(name[i], '#');
    EXPECT_EQ(user, 7u);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(std::memcmp(back, share, 16), 0);
  }
}

TEST(OfflineExportTest, MissingKeysGiveZeros) {
  // The outputs start with nonzero values, so the zeros expected below can only come from the
  // parser, which clears them even though it returns false.
  unsigned long long user = 5, total = 5;
  int count = 5;
  unsigned char share[16];
  std::memset(share, 0x55, sizeof(share));
  char name[21];
  std::memset(name, 'z', sizeof(name));
  EXPECT_FALSE(SLParseOfflineString("x=1", &user, share, name, &total, &count));
  EXPECT_EQ(user, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(std::memcmp(share, std::array<unsigned char, 16>{}.data(), 16), 0);
  EXPECT_EQ(std::string(name, 21), std::string(21, '\0'));
  // A count over 32 bits keeps its low 32 bits.
  EXPECT_TRUE(SLParseOfflineString("u=&g=&c=EAAAAB&s=&n=", &user, share, name, &total, &count));
  // "EAAAAB" is a number in base64 digits, E being 4 and B being 1: 4 * 64^5 + 1 = 2^32 + 1, whose
  // low 32 bits are 1. Keys that are present with empty values still count as found, so the call
  // succeeds.
  EXPECT_EQ(count, 1);
}

// The offline exports log what they made and read at DEBUG; the logger is
// pointed at a scratch folder before its first line.
TEST(OfflineExportTest, LogLines) {
  const transfer_test::TempFolder temp;
  const std::string folder = temp.path();
  ASSERT_FALSE(folder.empty());
  const std::string logPath = folder + "/offline.log";
  {
    std::ofstream config(folder + "/logger.cfg");
    config << "LogLevel = DEBUG\nLogType = FILE\nFileName = " << logPath << "\n";
  }
  // Must come before the first offline call, since the logger reads its configuration from this
  // folder.
  SMSetAppDataDir(folder.c_str());
  char offline[kLimit];
  const unsigned char share[17] = "ABCDEFGHIJKLMNOP";
  SLMakeOfflineString(offline, 100, share, "Holiday photos, 2", 999, 3);
  unsigned long long user = 0, total = 0;
  int count = 0;
  unsigned char back[16];
  char name[21];
  SLParseOfflineString(offline, &user, back, name, &total, &count);

  std::ifstream log(logPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // The numbers are base64 digits: "Bk" is 1 * 64 + 36 = 100, "D" is 3 and "Pn" is 15 * 64 + 39 =
  // 999. The id prints its first three groups with the bytes reversed, so "ABCD" shows as
  // 44434241.
  const std::string made =
      "offline str:u=Bk&g=QUJDREVGR0hJSktMTU5PUA&c=D&s=Pn&n=Holiday_photos,2,user_id:100,"
      "share_guid44434241-4645-4847-494a-4b4c4d4e4f50,share name:Holiday photos, 2,total_size999,file_count:3";
  // Differs from the first line only in the share name: here it is the one read back from the
  // string, with the replacements already made, and not the caller's own.
  const std::string parsed =
      "offline str:u=Bk&g=QUJDREVGR0hJSktMTU5PUA&c=D&s=Pn&n=Holiday_photos,2,user_id:100,"
      "share_guid44434241-4645-4847-494a-4b4c4d4e4f50,share name:Holiday_photos,2,total_size999,file_count:3";
  EXPECT_EQ(lines[0].substr(0, 5), "DEBUG");
  // Stops before the subtraction below, which would wrap around for a line shorter than the
  // expected text. Only the tail is compared, because the logger puts its own prefix in front.
  ASSERT_GE(lines[0].size(), made.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - made.size()), made);
  ASSERT_GE(lines[1].size(), parsed.size());
  EXPECT_EQ(lines[1].substr(lines[1].size() - parsed.size()), parsed);
  EXPECT_NE(lines[1].find("SLParseOfflineString"), std::string::npos);
}

TEST(ToolExportTest, Encoders) {
  char out[kLimit];
  const unsigned char zero[16] = {};
  ToolGetEncodedGUIDString(zero, out);
  EXPECT_STREQ(out, "AAAAAAAAAAAAAAAAAAAAAA%3d%3d");
  unsigned char fbff[16];
  // Alternating 0xfb and 0xff reach the two base64 characters that need escaping: fb ff fb encodes
  // to "+//7", written as "%2b%2f%2f7". The sixteenth byte, ff, is left over and gives "/w==".
  for (int i = 0; i < 16; ++i) fbff[i] = i % 2 == 0 ? 0xfb : 0xff;
  ToolGetEncodedGUIDString(fbff, out);
  EXPECT_STREQ(out, "%2b%2f%2f7%2f%2fv%2f%2b%2f%2f7%2f%2fv%2f%2b%2f%2f7%2fw%3d%3d");
  ToolGetEncodedString("a b/c~", out);
  // A space becomes "%20" and not "+", escapes use lower-case hex, and "~" passes unchanged.
  EXPECT_STREQ(out, "a%20b%2fc~");
}

// The shared library exports the C interface with C linkage and nothing
// of its C++ internals.
TEST(ExportTableTest, OnlyCNamesAreExported) {
  const std::string command = std::string("nm -D --defined-only '") + DROVANA_LIBRARY_PATH + "'";
  int exitCode = -1;
  const std::string output = transfer_test::CaptureOutput(command, &exitCode);
  // Without a successful run of nm the table would be empty and the check for C++ names would pass
  // for nothing.
  ASSERT_EQ(exitCode, 0);

  std::set<std::string> functions;
  std::vector<std::string> mangled;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (name.empty()) {  // undefined-address form: "type name"
      name = type;
      type = address;
    }
    // "T" marks a global function in the code section. The check for "_Z", the prefix of mangled
    // C++ names, looks at symbols of whatever type, so exported C++ data or weak symbols are
    // caught too.
    if (type == "T") functions.insert(name);
    if (name.compare(0, 2, "_Z") == 0) mangled.push_back(name);
  }
  const char* expected[] = {
      "SMInit", "SMSetMyGUID", "SMSetMyName", "SMSetMyEmail", "SMSetDownloadLocation", "SMSetTempDirectory",
      "SMSetAppDataDir", "SMSetAppDataDataDir", "SMSetBandWidth", "SMSetMaxDownloads", "SMSetMaxUploads",
      "SMSetLocalPort", "SMSetOSType", "TLCreate", "TLDelete", "TLAddFile", "TLGetFileCount", "TLGetTotalFileSize",
      "TLGetPackageGuid", "TLSetPackageGuid", "TLGetShareUID", "TLSetShareUID", "TLGetFromUserUID",
      "TLSetFromUserUID", "TLGetToUserUID", "TLSetToUserUID", "TLGetPublished", "TLSetPublished",
      "TLGetRequested", "TLSetRequested", "TLGetDeviceType", "TLSetPeerDeviceType", "TLGetFromUserEmail",
      "TLSetFromUserEmail", "TLGetFromUserName", "TLSetFromUserName", "TLGetToUserEmail", "TLSetToUserEmail",
      "TLGetToUserName", "TLSetToUserName", "TLGetEmailSubject", "TLSetEmailSubject", "TLGetEmailMessage",
      "TLSetEmailMessage", "TLGetURL", "TLSetURL", "TLGetFileGuid", "TLSetFileGuid", "TLGetFilePath",
      "TLSetFilePath", "TLGetFileShortName", "TLSetFileShortName", "TLGetFileSize", "TLSetFileSize",
      "TLToString", "TLFromString", "SLMakeOfflineString", "SLParseOfflineString", "ToolGetEncodedString",
      "ToolGetEncodedGUIDString", "Finalize"};
  // Checks that these names are present; a further C function in the library does not fail the
  // test, so a new export has to be added to the list by hand.
  for (const char* name : expected) EXPECT_EQ(functions.count(name), 1u) << name;
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(mangled.empty()) << mangled.size() << " C++ symbols exported, first: " << mangled.front();
}
