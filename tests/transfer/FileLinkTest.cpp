/*
 * Checks the two text forms of CFileLink: the pair string written by ToString and ToStringFull and
 * read by FromString, and the shorter offline string of MakeOfflineString and ParseOfflineString.
 * Exact texts are pinned first, then odd or broken input shows which fields change and which stay.
 * The fixture sets the user's own id in the settings singleton before each test, because a new
 * link takes it as its sender. The last test sends the same data to a Python script and compares
 * its lines with both writers and readers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FileTransfer/FileLink.h"
#include "FileTransfer/StringTools.h"
#include "TransferTestSupport.h"
#include "main/SettingsManager.h"

typedef sti::arrayx<unsigned char, 16> UID;

namespace {

using transfer_test::IdHex;
using transfer_test::JsonString;

// Copies 16 bytes without looking for a terminator, so the argument must hold at least 16.
UID IdOf(const char* sixteenBytes) {
  UID id;
  std::memcpy(id.data(), sixteenBytes, 16);
  return id;
}

// The worked example: package ABCDEFGHIJKLMNOP from QRSTUVWXYABCDEFG, named
// Ann, published, one file "photo 1.jpg" of 999 bytes.
CFileLink WorkedExample() {
  CFileLink link;
  link.m_PackageGuid = IdOf("ABCDEFGHIJKLMNOP");
  link.m_FromUserUID = IdOf("QRSTUVWXYABCDEFG");
  link.m_FromUserName = "Ann";
  link.m_bPublished = true;
  // Adding the file also raises m_TotalFileSize, which is where ts=999 in the expected text comes
  // from.
  link.AddFileInfo(IdOf("HIJKLMNOPQRSTUVW"), "/home/ann/photo 1.jpg", "photo 1.jpg", 999);
  return link;
}

// Each id is 16 bytes in base64: 22 characters plus "==", which is escaped as %3d%3d. The share id
// pp is written even when empty, while an empty recipient id leaves no tg at all. Escapes use
// lower-case hex, and "." is escaped too.
const char kWorkedExample[] =
    "fg=UVJTVFVWV1hZQUJDREVGRw%3d%3d&ts=999&pg=QUJDREVGR0hJSktMTU5PUA%3d%3d&pp=AAAAAAAAAAAAAAAAAAAAAA%3d%3d"
    "&tt=SElKS0xNTk9QUVJTVFVWVw%3d%3d&fp=Ann&pl=1&fr=0&tc=1&fn=photo%201%2ejpg";

// Cutting at "&" is enough because an "&" inside a value is escaped, and two characters are enough
// because the keys of the link string are two letters long. Order and repeats are kept, so the
// tests can compare whole sequences.
std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  for (const std::string& piece : SVTools::StringTools::Split(text, "&")) keys.push_back(piece.substr(0, 2));
  return keys;
}

class FileLinkTest : public ::testing::Test {
 protected:
  // This has to run before a test makes its first link, since the constructor copies the id into
  // m_FromUserUID.
  void SetUp() override { CSettingsManager::Singleton::Instance()->SetMyGUID(IdOf("MYOWNGUIDMYOWNGU")); }
};

}  // namespace

TEST_F(FileLinkTest, FreshLinkDefaults) {
  CFileLink first;
  CFileLink second;
  // Each link gets a package id of its own at construction, so tests that compare exact text must
  // overwrite it.
  EXPECT_NE(first.m_PackageGuid, second.m_PackageGuid);
  EXPECT_FALSE(first.m_PackageGuid.IsEmpty());
  EXPECT_EQ(first.m_FromUserUID, IdOf("MYOWNGUIDMYOWNGU"));
  EXPECT_TRUE(first.m_ShareUID.IsEmpty());
  EXPECT_TRUE(first.m_ToUserUID.IsEmpty());
  EXPECT_FALSE(first.m_bPackage || first.m_bPublished || first.m_bRequested || first.m_bSync);
  EXPECT_EQ(first.m_PeerDeviceType, 0);
  EXPECT_EQ(first.m_TotalFileSize, 0u);
  EXPECT_EQ(first.GetFileCount(), 0);
  EXPECT_TRUE(first.m_URL.empty() && first.m_FromUserName.empty() && first.m_EmailSubject.empty());
}

TEST_F(FileLinkTest, WorkedExampleWritesExactly) {
  EXPECT_EQ(WorkedExample().ToString(), kWorkedExample);
}

TEST_F(FileLinkTest, WorkedExampleReadsBackEveryField) {
  CFileLink link;
  ASSERT_TRUE(link.FromString(kWorkedExample));
  EXPECT_EQ(link.m_PackageGuid, IdOf("ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(link.m_FromUserUID, IdOf("QRSTUVWXYABCDEFG"));
  EXPECT_TRUE(link.m_ShareUID.IsEmpty());
  EXPECT_TRUE(link.m_ToUserUID.IsEmpty());
  EXPECT_EQ(link.m_FromUserName, "Ann");
  EXPECT_TRUE(link.m_FromUserEmail.empty());
  EXPECT_TRUE(link.m_bPublished);
  EXPECT_FALSE(link.m_bRequested);
  // The link that wrote this text had one file and was no package; it is the pg pair that turns
  // the flag on when reading.
  EXPECT_TRUE(link.m_bPackage);
  EXPECT_EQ(link.m_TotalFileSize, 999u);
  ASSERT_EQ(link.GetFileCount(), 1);
  EXPECT_EQ(link.m_Files[0].m_ShortName, "photo 1.jpg");
  EXPECT_EQ(link.m_Files[0].m_FileGuid, IdOf("HIJKLMNOPQRSTUVW"));
  EXPECT_EQ(link.m_Files[0].m_Size, 999u);
  // The text comes out the same although m_bPackage and the full path now differ from the link
  // that wrote it: neither is carried in the string.
  EXPECT_EQ(link.ToString(), kWorkedExample);
}

TEST_F(FileLinkTest, PairOrderAndOptionalPairs) {
  CFileLink plain;
  plain.AddFileInfo(IdOf("0123456789abcdef"), "/x/a", "a", 10);
  // The sender id comes from the fixture, hence fg; the empty names, e-mails and recipient id
  // leave out their pairs.
  EXPECT_EQ(Keys(plain.ToString()),
            (std::vector<std::string>{"fg", "ts", "pg", "pp", "tt", "pl", "fr", "tc", "fn"}));

  CFileLink full = plain;
  full.m_FromUserEmail = "f@x";
  full.m_ToUserUID = IdOf("TOUSERTOUSERTOUS");
  full.m_ToUserEmail = "t@x";
  full.m_ToUserName = "Tom";
  full.m_FromUserName = "Fay";
  full.m_EmailSubject = "Sub";
  full.m_EmailMessage = "Msg";
  EXPECT_EQ(Keys(full.ToString()), (std::vector<std::string>{"fe", "tg", "fg", "te", "tn", "ts", "pg", "pp", "tt",
                                                             "fp", "pl", "fr", "tc", "fn"}));
  const std::string fullText = full.ToStringFull();
  // The full form is the plain form with subject and message put at the end, each only when it is
  // not empty.
  EXPECT_EQ(fullText, full.ToString() + "&ps=Sub&pm=Msg");
  full.m_EmailSubject.clear();
  EXPECT_EQ(full.ToStringFull(), full.ToString() + "&pm=Msg");

  CFileLink empty;
  // Without a sender id fg goes, and without files tt goes. The pairs pl, fr, tc and fn remain, fn
  // with nothing after its "=".
  empty.m_FromUserUID.Reset();
  const std::string text = empty.ToString();
  EXPECT_EQ(Keys(text), (std::vector<std::string>{"ts", "pg", "pp", "pl", "fr", "tc", "fn"}));
  EXPECT_EQ(text.substr(text.size() - 8), "tc=0&fn=");
}

TEST_F(FileLinkTest, NameListNamesThreeFilesAtMost) {
  CFileLink link;
  const char* names[] = {"a", "b", "c", "d", "e"};
  // All five files count in tc, but only a, b and c are named, and nothing in fn marks that names
  // were left out.
  for (const char* name : names) link.AddFileInfo(UID(), name, name, 1);
  const std::string text = link.ToString();
  EXPECT_NE(text.find("&tc=5&fn=a%7cb%7cc"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 9), "a%7cb%7cc") << text;
}

TEST_F(FileLinkTest, LongNamesBecomeDotsOnceTheBudgetIsReached) {
  CFileLink link;
  // The first name is written whole even though it passes the budget alone; it is the later names
  // that shrink to one dot each. Four escapes of three characters follow the 1500 letters, hence
  // 1512.
  link.AddFileInfo(UID(), "x", std::string(1500, 'n').c_str(), 1);
  link.AddFileInfo(UID(), "y", "second", 1);
  link.AddFileInfo(UID(), "z", "third", 1);
  const std::string text = link.ToString();
  // The list is encoded as a whole: "|" as %7c and "." as %2e.
  EXPECT_EQ(text.substr(text.size() - 1512), std::string(1500, 'n') + "%7c%2e%7c%2e");

  // A text just below the budget names the first file, then stops.
  CFileLink edge;
  edge.m_FromUserUID.Reset();
  edge.AddFileInfo(UID(), "x", "", 1);
  edge.AddFileInfo(UID(), "y", "b", 1);
  // The head is measured on this very link, with an empty first name, because the package id is
  // new for each link.
  std::string head = edge.ToString();
  head = head.substr(0, head.find("&fn=") + 4);
  // Fill the first name so that head + name reaches exactly 1023 bytes: the
  // second name still fits (1023 + "|" = 1024 is checked after the "|").
  edge.m_Files[0].m_ShortName = std::string(1023 - head.size(), 'q');
  std::string edgeText = edge.ToString();
  // With head and name at 1023 bytes the separator brings the text to 1024, and the second name
  // turns into a dot. One byte less gives 1023 after the separator, and "b" is still written. The
  // separator counts as one byte here, since escaping comes later.
  EXPECT_EQ(edgeText.substr(edgeText.size() - 7), "q%7c%2e");
  edge.m_Files[0].m_ShortName = std::string(1022 - head.size(), 'q');
  edgeText = edge.ToString();
  EXPECT_EQ(edgeText.substr(edgeText.size() - 5), "q%7cb");
}

TEST_F(FileLinkTest, FromStringCases) {
  struct Case {
    const char* text;
    bool result;
    int files;
    // Compared only as far as names are listed, so the row with 65536 files checks the count
    // alone.
    std::vector<std::string> names;
    bool published;
    bool requested;
  };
  // A flag is on only for the value 1, so 2 and "yes" read as off. A tc pair sets the length of
  // the list either way: "fn=x%7cy&tc=1" is cut to one file. An fn pair can lengthen the list but
  // does not shorten it: "tc=3&fn=x" keeps three files, two of them unnamed. Names are parted
  // after decoding, so "%7c" and a bare "|" both split. Blanks around keys and values are dropped.
  const Case cases[] = {
      {"pl=1", true, 1, {""}, true, false},
      {"pl=2", true, 1, {""}, false, false},
      {"pl=yes", true, 1, {""}, false, false},
      {"fr=1&pl=0", true, 1, {""}, false, true},
      {"tc=3&fn=x", true, 3, {"x", "", ""}, false, false},
      {"fn=x%7cy&tc=1", true, 1, {"x"}, false, false},
      {"fn=x%7cy%7cz", true, 3, {"x", "y", "z"}, false, false},
      {"tc=0", true, 0, {}, false, false},
      {"", true, 1, {""}, false, false},
      {"https://host/share?ID=77&fn=a%20b&pl=1", true, 1, {"a b"}, true, false},
      {"fn=a|b", true, 2, {"a", "b"}, false, false},
      {"fnx=a&f=b&fn=c=d&fn=ok", true, 1, {"ok"}, false, false},
      {"  fn = spaced  &pl=1 ", true, 1, {"spaced"}, true, false},
      {"tc=65536", true, 65536, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CFileLink link;
    // Taken before reading, because the id is made anew for each link and could not be known
    // otherwise.
    const UID package = link.m_PackageGuid;
    EXPECT_EQ(link.FromString(c.text), c.result);
    // The link starts with no files, yet reading gives it one unnamed file even from an empty
    // text; only tc=0 ends with an empty list.
    EXPECT_EQ(link.GetFileCount(), c.files);
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(link.m_Files[i].m_ShortName, c.names[i]);
    EXPECT_EQ(link.m_bPublished, c.published);
    EXPECT_EQ(link.m_bRequested, c.requested);
    EXPECT_FALSE(link.m_bPackage);             // no pg
    EXPECT_EQ(link.m_PackageGuid, package);  // kept
    EXPECT_EQ(link.m_FromUserUID, IdOf("MYOWNGUIDMYOWNGU"));
  }
}

// Texts from a peer are stored as the XML writer can keep them: cut at the
// first NUL, bytes that are not UTF-8 replaced.
TEST_F(FileLinkTest, FromStringCleansPeerTexts) {
  CFileLink link;
  ASSERT_TRUE(link.FromString("fe=a%00b&fp=%ff%e2%82%ac&te=%c0%af&tn=%f1&ps=ok%00%ff&pm=%ed%a0%80"
                              "&tc=2&fn=x%00y%7c%e2%82"));
  // This is U+FFFD in UTF-8. One stands for each rejected byte: the lone %f1 gives one, the pair
  // %c0%af two, and the three bytes %ed%a0%80 three. In fp the %ff is replaced while the valid
  // euro sign after it stays.
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(link.m_FromUserEmail, "a");
  EXPECT_EQ(link.m_FromUserName, replacement + "\xe2\x82\xac");
  EXPECT_EQ(link.m_ToUserEmail, replacement + replacement);  // overlong "/"
  EXPECT_EQ(link.m_ToUserName, replacement);
  // The cut at the NUL comes after percent decoding, so the %ff behind it leaves no mark.
  EXPECT_EQ(link.m_EmailSubject, "ok");
  EXPECT_EQ(link.m_EmailMessage, replacement + replacement + replacement);  // a surrogate
  ASSERT_EQ(link.m_Files.size(), 2u);
  // The NUL ends only its own name. If the list were cut as a whole, the second file would have
  // lost its name.
  EXPECT_EQ(link.m_Files[0].m_ShortName, "x");
  EXPECT_EQ(link.m_Files[1].m_ShortName, replacement + replacement);
}

TEST_F(FileLinkTest, FromStringDecodesValuesAfterSplitting) {
  CFileLink link;
  // The text is split at the bare "&" and "=" first. Decoding before that would turn %26 into a
  // pair break and cut the address off after "a=b". A "+" in a value reads as a space.
  ASSERT_TRUE(link.FromString("fe=a%3db%26c%40d&fp=Ann+Lee&tn=%e2%82%ac"));
  EXPECT_EQ(link.m_FromUserEmail, "a=b&c@d");
  EXPECT_EQ(link.m_FromUserName, "Ann Lee");
  EXPECT_EQ(link.m_ToUserName, "\xe2\x82\xac");
}

TEST_F(FileLinkTest, FromStringKeepsFilesAndRepeatedKeys) {
  CFileLink link = WorkedExample();
  link.AddFileInfo(IdOf("SECONDFILESECOND"), "/p/2", "two", 5);
  // The link comes in with two files and a total of 1004. Reading cuts the list to the first file,
  // and ts then sets both that file's size and the total to 7. Pairs apply from left to right, so
  // the second fp overwrites the first.
  ASSERT_TRUE(link.FromString("fp=Bob&fp=Cid&ts=7"));
  ASSERT_EQ(link.GetFileCount(), 1);  // only the first file is kept
  EXPECT_EQ(link.m_Files[0].m_FullPath, "/home/ann/photo 1.jpg");
  EXPECT_EQ(link.m_Files[0].m_Size, 7u);
  EXPECT_EQ(link.m_TotalFileSize, 7u);
  EXPECT_EQ(link.m_FromUserName, "Cid");

  // With the list emptied by tc=0, ts and tt touch only the total.
  ASSERT_TRUE(link.FromString("tc=0&ts=12&tt=SElKS0xNTk9QUVJTVFVWVw%3d%3d"));
  EXPECT_EQ(link.GetFileCount(), 0);
  EXPECT_EQ(link.m_TotalFileSize, 12u);
}

TEST_F(FileLinkTest, FromStringStopsAtABadId) {
  // An id must decode to exactly 16 bytes. The first text gives 3 bytes, the second 17, and the
  // third is not base64 at all.
  const char* badIds[] = {"AAAA", "QUJDREVGR0hJSktMTU5PUFE%3d", "%%%"};
  const char* keys[] = {"fg", "pg", "pp", "tg", "tt"};
  for (const char* key : keys) {
    for (const char* bad : badIds) {
      // The name before the bad pair and the address after it show where reading stops. A caller
      // that gets false is left with a partly filled link, not an untouched one.
      const std::string text = std::string("fp=Before&") + key + "=" + bad + "&fe=after@x";
      SCOPED_TRACE(text);
      CFileLink link;
      const UID package = link.m_PackageGuid;
      EXPECT_FALSE(link.FromString(text));
      EXPECT_EQ(link.m_FromUserName, "Before");  // applied before the failure
      EXPECT_TRUE(link.m_FromUserEmail.empty());  // never reached
      // The failing pair itself changes nothing: the old ids stay, and m_bPackage is not set by a
      // pg that could not be read.
      EXPECT_EQ(link.m_PackageGuid, package);
      EXPECT_FALSE(link.m_bPackage);
      EXPECT_EQ(link.m_FromUserUID, IdOf("MYOWNGUIDMYOWNGU"));
    }
  }
}

// A peer's text must not make the link allocate without bound.
TEST_F(FileLinkTest, FileCountIsBounded) {
  // The first value is one above the 65536 accepted in the table of FromStringCases. The third is
  // the largest 64-bit number, and the last does not fit 64 bits, so neither may wrap round to a
  // small count.
  const char* refused[] = {"tc=65537", "tc=-1", "tc=18446744073709551615", "tc=99999999999999999999999"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    CFileLink link;
    EXPECT_FALSE(link.FromString(text));
    // The limit must be tested before the list grows; checking afterwards would already have made
    // the files.
    EXPECT_LE(link.m_Files.size(), 1u);
  }
  std::string names = "fn=";
  // The loop includes the limit itself, so the text holds one name more than kMaxFileCount. This
  // reaches the limit through fn, without any tc pair.
  for (unsigned i = 0; i <= CFileLink::kMaxFileCount; ++i) names += i == 0 ? "n" : "%7cn";
  CFileLink link;
  EXPECT_FALSE(link.FromString(names));
  EXPECT_LE(link.m_Files.size(), 1u);
}

TEST_F(FileLinkTest, FilesAndTotals) {
  CFileLink link;
  link.AddFileInfo(IdOf("FILE1FILE1FILE1F"), "/a/one", "one", 100);
  // One file does not make a package; adding the second one does.
  EXPECT_FALSE(link.m_bPackage);
  link.AddFileInfo(IdOf("FILE2FILE2FILE2F"), "/a/two", "two", 23);
  EXPECT_TRUE(link.m_bPackage);
  EXPECT_EQ(link.GetFileCount(), 2);
  EXPECT_EQ(link.m_TotalFileSize, 123u);

  // The total moves by the difference: 123 - 23 + 3 = 103.
  link.SetFileSize(1, 3);
  EXPECT_EQ(link.m_Files[1].m_Size, 3u);
  EXPECT_EQ(link.m_TotalFileSize, 103u);
  // Only 0 and 1 are valid with two files. An index outside that range is ignored and leaves the
  // total alone.
  link.SetFileSize(2, 999);
  link.SetFileSize(-1, 999);
  EXPECT_EQ(link.m_TotalFileSize, 103u);

  unsigned long long total = 0;
  // The last argument limits how many files are listed: -1 means no limit, and a limit above the
  // count lists them all. The total is overwritten, not added to, and sums only the listed files,
  // hence 100 for a limit of 1 and 0 for a limit of 0.
  EXPECT_EQ(link.MakeFileList(total, ", ", -1), "one, two");
  EXPECT_EQ(total, 103u);
  EXPECT_EQ(link.MakeFileList(total, "|", 1), "one");
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(link.MakeFileList(total, "|", 9), "one|two");
  EXPECT_EQ(link.MakeFileList(total, "|", 0), "");
  EXPECT_EQ(total, 0u);

  // This overload makes a new file id itself and records size 0, so the total stays as it was.
  link.AddFileInfo("/a/three", "three");
  EXPECT_EQ(link.GetFileCount(), 3);
  EXPECT_FALSE(link.m_Files[2].m_FileGuid.IsEmpty());
  EXPECT_EQ(link.m_Files[2].m_Size, 0u);
  EXPECT_EQ(link.m_TotalFileSize, 103u);

  CFileLink copy(link);
  CFileLink assigned;
  assigned = link;
  // Self-assignment must not clear the list before copying from it; the loop below would find the
  // files gone.
  assigned = assigned;
  for (const CFileLink* other : {&copy, &assigned}) {
    EXPECT_EQ(other->ToStringFull(), link.ToStringFull());
    ASSERT_EQ(other->GetFileCount(), 3);
    // The full path is not part of the text, so comparing strings would not notice if a copy had
    // lost it.
    EXPECT_EQ(other->m_Files[1].m_FullPath, "/a/two");
  }
}

TEST_F(FileLinkTest, SingleFileConstructorAndFileInfo) {
  CFileLink link("/home/u/report.pdf", 4096, true);
  EXPECT_TRUE(link.m_bSync);
  EXPECT_FALSE(link.m_bPackage);
  ASSERT_EQ(link.GetFileCount(), 1);
  EXPECT_EQ(link.m_Files[0].m_FullPath, "/home/u/report.pdf");
  EXPECT_EQ(link.m_Files[0].m_ShortName, "report.pdf");
  EXPECT_EQ(link.m_Files[0].m_Size, 4096u);
  EXPECT_FALSE(link.m_Files[0].m_FileGuid.IsEmpty());
  EXPECT_EQ(link.m_TotalFileSize, 4096u);

  FILE_INFO bare(false);
  EXPECT_TRUE(bare.m_FileGuid.IsEmpty());
  // The short name is what follows the last slash, so a path without one gives an empty name and
  // not the whole text.
  bare.SetFullPath("no-slash");
  EXPECT_EQ(bare.m_ShortName, "");
  FILE_INFO fresh(true);
  EXPECT_FALSE(fresh.m_FileGuid.IsEmpty());

  link.m_URL = "http://x/y?id=1";
  // The result is the escaped m_URL alone; none of the link's pairs appear in it.
  EXPECT_EQ(link.ToStringHash(), "http%3a%2f%2fx%2fy%3fid%3d1");
}

TEST_F(FileLinkTest, OfflineWorkedExample) {
  const std::string text = CFileLink::MakeOfflineString(100, IdOf("ABCDEFGHIJKLMNOP"), "Holiday photos, 2", 999, 3);
  // Numbers are written in base 64 with the highest digit first and A as 0: 100 = 1 * 64 + 36
  // gives "Bk", 999 = 15 * 64 + 39 gives "Pn", and 3 gives "D". The id loses its "==" padding. In
  // the name ", " shrinks to "," and other spaces become "_".
  EXPECT_EQ(text, "u=Bk&g=QUJDREVGR0hJSktMTU5PUA&c=D&s=Pn&n=Holiday_photos,2");
  unsigned long long user = 0, total = 0;
  unsigned long count = 0;
  UID share;
  std::string name;
  ASSERT_TRUE(CFileLink::ParseOfflineString(text, user, share, name, total, count));
  EXPECT_EQ(user, 100u);
  EXPECT_EQ(share, IdOf("ABCDEFGHIJKLMNOP"));
  // The name comes back as it was written: the replaced spaces are not restored.
  EXPECT_EQ(name, "Holiday_photos,2");
  EXPECT_EQ(total, 999u);
  EXPECT_EQ(count, 3u);
}

TEST_F(FileLinkTest, OfflineNames) {
  struct Case {
    std::string name;
    std::string written;
  };
  // Twenty characters pass unchanged; from 21 on, the first 20 are kept and a "*" marks the cut.
  // In "one,  two" the comma takes up one of the two spaces and the other turns into "_".
  const Case cases[] = {
      {"a, b c", "a,b_c"},
      {std::string(20, 'x'), std::string(20, 'x')},
      {std::string(21, 'x'), std::string(20, 'x') + "*"},
      {std::string(40, 'y'), std::string(20, 'y') + "*"},
      {"", ""},
      {"one,  two", "one,_two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = CFileLink::MakeOfflineString(0, UID(), c.name, 0, 0);
    // Zero is written as an empty value, not as "A", and an empty value reads back as 0.
    EXPECT_EQ(text, "u=&g=AAAAAAAAAAAAAAAAAAAAAA&c=&s=&n=" + c.written);
    // The outputs start with other values, so the zeros checked below must have been written by
    // the parser.
    unsigned long long user = 5, total = 5;
    unsigned long count = 5;
    UID share = IdOf("ZZZZZZZZZZZZZZZZ");
    std::string name;
    ASSERT_TRUE(CFileLink::ParseOfflineString(text, user, share, name, total, count));
    EXPECT_EQ(name, c.written);
    EXPECT_EQ(user, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(share.IsEmpty());
  }
}

TEST_F(FileLinkTest, OfflineParseFailures) {
  unsigned long long user = 0, total = 0;
  unsigned long count = 0;
  UID share;
  std::string name = "old";
  // No "n": false, but what was found is written.
  EXPECT_FALSE(CFileLink::ParseOfflineString("u=Bk&g=QUJDREVGR0hJSktMTU5PUA&c=D&s=Pn", user, share, name, total, count));
  EXPECT_EQ(user, 100u);
  EXPECT_EQ(share, IdOf("ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(total, 999u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(name, "old");

  // All five keys have to be found. A piece with no "=" or with more than one does not count, and
  // "uu" does not stand in for a key.
  const char* refused[] = {
      "g=QUJDREVGR0hJSktMTU5PUA&c=D&s=Pn&n=x",          // no u
      "u=Bk&uu=Bk&g=QUJDREVGR0hJSktMTU5PUA&c=D&s=Pn",    // long key, no n
      "u=Bk&g=QUJDREVGR0hJSktMTU5PUA&c&s=Pn&n=x",        // c without "="
      "u=Bk&g=QUJDREVGR0hJSktMTU5PUA&c=D=E&s=Pn&n=x",    // c with two "="
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(CFileLink::ParseOfflineString(text, user, share, name, total, count));
  }

  // A "g" that is no id counts as found and leaves the all-zero id.
  share = IdOf("ZZZZZZZZZZZZZZZZ");
  EXPECT_TRUE(CFileLink::ParseOfflineString("u=B&g=QUJD&c=B&s=B&n=x", user, share, name, total, count));
  EXPECT_TRUE(share.IsEmpty());
  // The 400 characters decode to 300 bytes, far more than the 16 an id holds, so the decoded
  // length must be checked before anything is copied into the id.
  EXPECT_TRUE(CFileLink::ParseOfflineString("u=B&g=" + std::string(400, 'Q') + "&c=B&s=B&n=x", user, share, name,
                                            total, count));
  EXPECT_TRUE(share.IsEmpty());

  // Inside a URL, with a repeated key (the last one wins) and a number in
  // the standard alphabet.
  ASSERT_TRUE(CFileLink::ParseOfflineString("drovana://get?u=B&u=BA&g=-__7__v_-__7__v_-__7_w&c=//&s=__&n=x*", user,
                                            share, name, total, count));
  // "BA" is 1 * 64 + 0 = 64; the earlier u=B would have given 1.
  EXPECT_EQ(user, 64u);
  EXPECT_EQ(count, 4095u);
  // "_" and "/" are both digit 63, so either pair gives 63 * 64 + 63 = 4095.
  EXPECT_EQ(total, 4095u);
  EXPECT_EQ(SVTools::StringTools::UID2String(share, false), "+//7//v/+//7//v/+//7/w==");
  EXPECT_EQ(name, "x*");
}

// Both text forms against an independent writer in Python, and every
// Python-written link string read back into the same fields.
TEST_F(FileLinkTest, TextFormsAgreeWithPython) {
  struct FileSpec {
    std::string name;
    UID guid;
    unsigned long long size;
  };
  // The CFileLink and the JSON for the script are both filled from this, so the two writers start
  // from the same values. The rows below are set by position and must follow the member order. The
  // flag full picks ToStringFull over ToString.
  struct LinkSpec {
    UID package, share, from, to;
    std::string fromEmail, fromName, toEmail, toName, subject, message;
    bool published, requested, full;
    std::vector<FileSpec> files;
  };
  std::vector<LinkSpec> links;
  links.push_back({IdOf("ABCDEFGHIJKLMNOP"), UID(), IdOf("QRSTUVWXYABCDEFG"), UID(), "", "Ann", "", "", "", "",
                   true, false, false, {{"photo 1.jpg", IdOf("HIJKLMNOPQRSTUVW"), 999}}});
  // This row fills every field: text outside ASCII, a line break, "%" and "&" in the message, a
  // size beyond 32 bits, and a name that contains the separators themselves. Its four files are
  // one more than fn names.
  links.push_back({IdOf("PACKAGEPACKAGEPA"), IdOf("SHARESHARESHARES"), IdOf("FROMFROMFROMFROM"),
                   IdOf("TOTOTOTOTOTOTOTO"), "ann+x@example.org", "Ann O'Neil", "bob@example.org", "B\xc3\xb6" "b",
                   "Files for you", "Hi Bob,\r\nhere they are: 100% done & dusted.", false, true, true,
                   {{"r\xc3\xa9sum\xc3\xa9.pdf", IdOf("FILEAFILEAFILEAF"), 1ull << 40},
                    {"notes-2024_v2.txt", IdOf("FILEBFILEBFILEBF"), 0},
                    {"a|b=c&d", IdOf("FILECFILECFILECF"), 7},
                    {"fourth", IdOf("FILEDFILEDFILEDF"), 8}}});
  links.push_back({IdOf("NOFILESNOFILESNO"), UID(), UID(), UID(), "", "", "", "", "", "", false, false, true, {}});
  // The long names bring the text close to the 1024-byte budget, so both writers must agree on
  // where names turn into dots.
  links.push_back({IdOf("LONGNAMESLONGNAM"), UID(), IdOf("FROMFROMFROMFROM"), UID(), "", "", "", "", "", "", true,
                   true, false,
                   {{std::string(700, 'a') + " " + std::string(150, 'b'), UID(), 1},
                    {std::string(30, 'c'), UID(), 2},
                    {"d", UID(), 3}}});
  std::vector<CFileLink> built;
  for (const LinkSpec& spec : links) {
    CFileLink link;
    // The ids are set even when the row leaves them empty, because the constructor has put in a
    // new package id and the user's own id, which the script would not know.
    link.m_PackageGuid = spec.package;
    link.m_ShareUID = spec.share;
    link.m_FromUserUID = spec.from;
    link.m_ToUserUID = spec.to;
    link.m_FromUserEmail = spec.fromEmail;
    link.m_FromUserName = spec.fromName;
    link.m_ToUserEmail = spec.toEmail;
    link.m_ToUserName = spec.toName;
    link.m_EmailSubject = spec.subject;
    link.m_EmailMessage = spec.message;
    link.m_bPublished = spec.published;
    link.m_bRequested = spec.requested;
    for (const FileSpec& file : spec.files) link.AddFileInfo(file.guid, "/src/x", file.name.c_str(), file.size);
    built.push_back(link);
  }
  struct OfflineSpec {
    unsigned long long user;
    UID share;
    std::string name;
    unsigned long long total;
    unsigned long count;
  };
  // The third row takes the largest 64-bit user number and an id whose bytes give the digits 62
  // and 63, the two in which the standard and URL base64 alphabets differ. The last row's 4095 is
  // digit 63 twice.
  const OfflineSpec offline[] = {
      {100, IdOf("ABCDEFGHIJKLMNOP"), "Holiday photos, 2", 999, 3},
      {0, UID(), "", 0, 0},
      {~0ull, IdOf("\xfb\xff\xfb\xff\xfb\xff\xfb\xff\xfb\xff\xfb\xff\xfb\xff\xfb\xff"), "a, b, c d e f g h i j k",
       1ull << 50, 65536},
      {4095, IdOf("0123456789ABCDEF"), std::string(19, 'z') + ", x", 64, 1},
  };

  std::ostringstream input;
  input << "[";
  for (size_t i = 0; i < links.size(); ++i) {
    // The total sent to the script comes from the built link, so its ts pair repeats the sum made
    // by AddFileInfo and does not check it.
    const LinkSpec& s = links[i];
    input << (i ? "," : "") << "{\"kind\":\"link\",\"package\":\"" << IdHex(s.package) << "\",\"share\":\""
          << IdHex(s.share) << "\",\"from_uid\":\"" << IdHex(s.from) << "\",\"to_uid\":\"" << IdHex(s.to)
          << "\",\"from_email\":" << JsonString(s.fromEmail) << ",\"from_name\":" << JsonString(s.fromName)
          << ",\"to_email\":" << JsonString(s.toEmail) << ",\"to_name\":" << JsonString(s.toName)
          << ",\"subject\":" << JsonString(s.subject) << ",\"message\":" << JsonString(s.message)
          << ",\"published\":" << (s.published ? "true" : "false")
          << ",\"requested\":" << (s.requested ? "true" : "false") << ",\"full\":" << (s.full ? "true" : "false")
          << ",\"total\":" << built[i].m_TotalFileSize << ",\"files\":[";
    for (size_t f = 0; f < s.files.size(); ++f) {
      input << (f ? "," : "") << "{\"name\":" << JsonString(s.files[f].name) << ",\"guid\":\"" << IdHex(s.files[f].guid)
            << "\",\"size\":" << s.files[f].size << "}";
    }
    input << "]}";
  }
  for (const OfflineSpec& o : offline) {
    // The comma can be unconditional because the link entries always come before these.
    input << ",{\"kind\":\"offline\",\"user\":" << o.user << ",\"share\":\"" << IdHex(o.share)
          << "\",\"name\":" << JsonString(o.name) << ",\"total\":" << o.total << ",\"count\":" << o.count << "}";
  }
  input << "]";

  const std::string output = transfer_test::RunScript("link_strings.py", input.str());

  std::istringstream lines(output);
  std::string line;
  for (size_t i = 0; i < built.size(); ++i) {
    // The script's lines are matched to the entries by position, so a missing line ends the test
    // here.
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE(line.substr(0, 200));
    const CFileLink& link = built[i];
    EXPECT_EQ(links[i].full ? link.ToStringFull() : link.ToString(), line);

    CFileLink back;
    ASSERT_TRUE(back.FromString(line));
    EXPECT_EQ(back.m_PackageGuid, link.m_PackageGuid);
    EXPECT_EQ(back.m_ShareUID, link.m_ShareUID);
    // An empty sender is not written, so the link read back keeps the user's own id from its
    // constructor and would not compare equal.
    if (!link.m_FromUserUID.IsEmpty()) {
      EXPECT_EQ(back.m_FromUserUID, link.m_FromUserUID);
    }
    EXPECT_EQ(back.m_ToUserUID, link.m_ToUserUID);
    EXPECT_EQ(back.m_FromUserEmail, link.m_FromUserEmail);
    EXPECT_EQ(back.m_FromUserName, link.m_FromUserName);
    EXPECT_EQ(back.m_ToUserEmail, link.m_ToUserEmail);
    EXPECT_EQ(back.m_ToUserName, link.m_ToUserName);
    // The plain form carries neither subject nor message, so both must come back empty.
    EXPECT_EQ(back.m_EmailSubject, links[i].full ? link.m_EmailSubject : "");
    EXPECT_EQ(back.m_EmailMessage, links[i].full ? link.m_EmailMessage : "");
    EXPECT_EQ(back.m_bPublished, link.m_bPublished);
    EXPECT_EQ(back.m_bRequested, link.m_bRequested);
    EXPECT_EQ(back.m_TotalFileSize, link.m_TotalFileSize);
    // The count comes from tc, as fn names three files at most. The names are not compared: some
    // return as dots, and a "|" inside a name parts it in two.
    EXPECT_EQ(back.GetFileCount(), link.GetFileCount());
    if (link.GetFileCount() > 0) {
      // Only the first file's id travels, as tt. The guard keeps the index valid for the row
      // without files.
      EXPECT_EQ(back.m_Files[0].m_FileGuid, link.m_Files[0].m_FileGuid);
    }
  }
  for (const OfflineSpec& o : offline) {
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE(line);
    EXPECT_EQ(CFileLink::MakeOfflineString(o.user, o.share, o.name, o.total, o.count), line);
    // Starting at 1 shows that the row of zeros is really written to the outputs.
    unsigned long long user = 1, total = 1;
    unsigned long count = 1;
    UID share;
    std::string name;
    ASSERT_TRUE(CFileLink::ParseOfflineString(line, user, share, name, total, count));
    EXPECT_EQ(user, o.user);
    EXPECT_EQ(share, o.share);
    EXPECT_EQ(total, o.total);
    EXPECT_EQ(count, o.count);
  }
  // The script must give exactly one line for each entry, with nothing after the last.
  EXPECT_FALSE(std::getline(lines, line));
}
