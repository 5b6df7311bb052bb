/*
 * Tests the XML documents of the transfer library: the package file, the mail document, the
 * service's error reply and the file of pending links. A LinkSpec holds plain values and turns
 * them into both a CFileLink for the library and a JSON text for the Python reference, so two
 * writers work from one source and their bytes are compared. Other tests read the documents back,
 * feed the readers broken input, or kill the writer in a forked child and check that the stored
 * file is still whole. The pending file lives in the fixture's private data folder.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "FileTransfer/AtomicFile.h"
#include "FileTransfer/FileLink.h"
#include "FileTransfer/StringTools.h"
#include "TransferTestSupport.h"
#include "xmlhelper/XMLHelper.h"

namespace {

using transfer_test::DataFolderTest;
using transfer_test::FileExists;
using transfer_test::IdHex;
using transfer_test::JsonString;
using transfer_test::MakeId;
using transfer_test::ReadFileBytes;
using transfer_test::RunReference;
using transfer_test::UID;
using transfer_test::WriteFileBytes;
using SVTools::StringTools;

// An id as the documents write it: the id of MakeId(seed) in base 64.
std::string IdText(unsigned char seed) { return StringTools::UID2String(MakeId(seed), false); }

struct FileSpec {
  std::string shortName;
  std::string fullPath;
  unsigned char guidSeed;
  unsigned long long size;
};

// One link, as the library holds it and as the reference reads it.
struct LinkSpec {
  unsigned char packageSeed = 0x10;
  unsigned char fromSeed = 0x20;
  unsigned char toSeed = 0;  // 0: no addressed receiver
  std::string fromEmail = "ann@example.org";
  std::string fromName = "Ann";
  std::string toEmail = "bob@example.org";
  std::string toName = "Bob";
  std::string subject = "Holiday photos";
  std::string message = "Here they are";
  std::string url = "http://drovana.example/s/abc";
  bool published = true;
  bool requested = false;
  std::vector<FileSpec> files;

  UID Package() const { return MakeId(packageSeed); }
  // The seed 0 cannot be passed on, since MakeId(0) is the valid id 00 01 02 to 0f; a default UID
  // stands for no receiver instead.
  UID To() const { return toSeed == 0 ? UID() : MakeId(toSeed); }

  // Starts the file list and the total from zero and lets AddFileInfo enter each file, so
  // m_TotalFileSize and m_bPackage come from the library rather than from the spec. Files(5) ends
  // with a total of 15035.
  CFileLink Build() const {
    CFileLink link;
    link.m_PackageGuid = Package();
    link.m_FromUserUID = MakeId(fromSeed);
    link.m_ToUserUID = To();
    link.m_FromUserEmail = fromEmail;
    link.m_FromUserName = fromName;
    link.m_ToUserEmail = toEmail;
    link.m_ToUserName = toName;
    link.m_EmailSubject = subject;
    link.m_EmailMessage = message;
    link.m_URL = url;
    link.m_bPublished = published;
    link.m_bRequested = requested;
    link.m_Files.clear();
    link.m_TotalFileSize = 0;
    for (const FileSpec& f : files) {
      link.AddFileInfo(MakeId(f.guidSeed), f.fullPath.c_str(), f.shortName.c_str(), f.size);
    }
    return link;
  }

  std::string Json() const {
    const CFileLink link = Build();
    std::string json = "{\"package\": \"" + IdHex(Package()) + "\", \"from_uid\": \"" +
                       IdHex(MakeId(fromSeed)) + "\", \"to_uid\": \"" + IdHex(To()) +
                       "\", \"from_email\": " + JsonString(fromEmail) +
                       ", \"from_name\": " + JsonString(fromName) +
                       ", \"to_email\": " + JsonString(toEmail) +
                       ", \"to_name\": " + JsonString(toName) +
                       ", \"subject\": " + JsonString(subject) +
                       ", \"message\": " + JsonString(message) + ", \"url\": " + JsonString(url) +
                       ", \"total_size\": " + std::to_string(link.m_TotalFileSize) +
                       ", \"is_package\": " + (link.m_bPackage ? "true" : "false") +
                       ", \"published\": " + (published ? "true" : "false") +
                       ", \"requested\": " + (requested ? "true" : "false") + ", \"files\": [";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) json += ", ";
      json += "{\"short_name\": " + JsonString(files[i].shortName) +
              ", \"full_path\": " + JsonString(files[i].fullPath) + ", \"guid\": \"" +
              IdHex(MakeId(files[i].guidSeed)) + "\", \"size\": " + std::to_string(files[i].size) +
              "}";
    }
    return json + "]}";
  }
};

// Names, ids and sizes follow from the index: i = 0 is a.jpg with seed 0x80 and 1007 bytes, i = 4
// is e.jpg with seed 0x84 and 5007 bytes. The sizes differ, so a mixed-up order shows in a
// comparison.
std::vector<FileSpec> Files(int count) {
  std::vector<FileSpec> files;
  for (int i = 0; i < count; ++i) {
    const std::string name = std::string(1, static_cast<char>('a' + i)) + ".jpg";
    files.push_back({name, "/Users/ann/Pictures/" + name, static_cast<unsigned char>(0x80 + i),
                     1000ull * (i + 1) + 7});
  }
  return files;
}

// Values that would break a document unless escaped.
LinkSpec DirtyLink() {
  LinkSpec spec;
  spec.fromEmail = "a&b<c>@example.org";
  spec.fromName = "Tom & Jerry <TJ> ]]> end";
  spec.toEmail = "x<y&z@example.org";
  spec.toName = "R&D ]]> team";
  spec.subject = "Q&A: a < b ]]>";
  spec.message = "Fish & chips\n<b>bold</b> ]]> and ]]]]>";
  spec.url = "http://x.example/?a=1&b=<2>]]>";
  spec.files = {{"Tom & Jerry ]]> <1>.avi", "/v/a&b/Tom & Jerry ]]> <1>.avi", 0x91, 5},
                {"plain.txt", "/v/plain.txt", 0x92, 6}};
  return spec;
}

// Compares a link that was read back with the one saved. The files argument is the number expected
// in the actual link, which may be smaller than the expected link's own list; the first entries
// are then compared pairwise. A failed size assertion returns from this helper before the loop can
// index past the end, and the calling test goes on.
void ExpectSameLink(const CFileLink& actual, const CFileLink& expected, std::size_t files,
                    const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(actual.m_PackageGuid, expected.m_PackageGuid);
  EXPECT_EQ(actual.m_FromUserUID, expected.m_FromUserUID);
  EXPECT_EQ(actual.m_ToUserUID, expected.m_ToUserUID);
  EXPECT_EQ(actual.m_FromUserEmail, expected.m_FromUserEmail);
  EXPECT_EQ(actual.m_FromUserName, expected.m_FromUserName);
  EXPECT_EQ(actual.m_ToUserEmail, expected.m_ToUserEmail);
  EXPECT_EQ(actual.m_ToUserName, expected.m_ToUserName);
  EXPECT_EQ(actual.m_EmailSubject, expected.m_EmailSubject);
  EXPECT_EQ(actual.m_EmailMessage, expected.m_EmailMessage);
  EXPECT_EQ(actual.m_URL, expected.m_URL);
  EXPECT_EQ(actual.m_TotalFileSize, expected.m_TotalFileSize);
  EXPECT_EQ(actual.m_bPackage, expected.m_bPackage);
  EXPECT_EQ(actual.m_bPublished, expected.m_bPublished);
  EXPECT_EQ(actual.m_bRequested, expected.m_bRequested);
  // Never stored: back at their defaults.
  EXPECT_TRUE(actual.m_ShareUID.IsEmpty());
  EXPECT_FALSE(actual.m_bSync);
  EXPECT_EQ(actual.m_PeerDeviceType, 0);
  ASSERT_EQ(actual.m_Files.size(), files);
  for (std::size_t i = 0; i < files; ++i) {
    EXPECT_EQ(actual.m_Files[i].m_ShortName, expected.m_Files[i].m_ShortName) << i;
    EXPECT_EQ(actual.m_Files[i].m_FullPath, expected.m_Files[i].m_FullPath) << i;
    EXPECT_EQ(actual.m_Files[i].m_FileGuid, expected.m_Files[i].m_FileGuid) << i;
    EXPECT_EQ(actual.m_Files[i].m_Size, expected.m_Files[i].m_Size) << i;
  }
}

std::string Repeat(const std::string& part, int times) {
  std::string text;
  text.reserve(part.size() * times);
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

class XmlHelperTest : public DataFolderTest {
 protected:
  // Writes the text to a file and runs xmllint over it.
  bool WellFormed(const std::string& text) {
    const std::string path = Path("lint.xml");
    WriteFileBytes(path, text);
    return transfer_test::XmlLintAccepts(path);
  }
  std::string PendingFile() const { return Path("PendingMessages.xml"); }
};

TEST_F(XmlHelperTest, ElementsAreWrittenAsGiven) {
  EXPECT_EQ(CXmlHelper::CreateXMLElement("Size", "42", false), "<Size>42</Size>");
  EXPECT_EQ(CXmlHelper::CreateXMLElement("Name", "a b.txt", true),
            "<Name><![CDATA[a b.txt]]></Name>");
  EXPECT_EQ(CXmlHelper::CreateXMLElement("x", "", false), "<x></x>");
  EXPECT_EQ(CXmlHelper::CreateXMLElement("x", "a>b \"q\" 'p'", false), "<x>a>b \"q\" 'p'</x>");
  // Only what would break the document is escaped.
  EXPECT_EQ(CXmlHelper::CreateXMLElement("x", "a&b<c]]>d", false), "<x>a&amp;b&lt;c]]&gt;d</x>");
  // A CDATA section cannot contain its own end mark, so the writer cuts after "]]": the first
  // section holds a&<b]] and the second >c, which a reader joins to a&<b]]>c again.
  EXPECT_EQ(CXmlHelper::CreateXMLElement("x", "a&<b]]>c", true),
            "<x><![CDATA[a&<b]]]]><![CDATA[>c]]></x>");
}

// Pins the document byte for byte, without the Python reference. A file seed of 0 gives the bytes
// 00 to 0f, which are AAECAwQFBgcICQoLDA0ODw== in base 64: 16 bytes take 22 characters and two
// padding signs.
TEST_F(XmlHelperTest, PackageDocumentOfOneFileIsExact) {
  LinkSpec spec;
  spec.files = {{"photo 1.jpg", "/Users/ann/photo 1.jpg", 0x00, 999}};
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FilesPackage>"
      "<UID><![CDATA[" + IdText(0x10) + "]]></UID><FL><File>"
      "<Name><![CDATA[photo 1.jpg]]></Name><Path><![CDATA[/Users/ann/photo 1.jpg]]></Path>"
      "<Size>999</Size><FileUID><![CDATA[AAECAwQFBgcICQoLDA0ODw==]]></FileUID>"
      "</File></FL></FilesPackage>";
  EXPECT_EQ(CXmlHelper::CreatePackageXml(spec.Build()), expected);
}

// The same link is written two ways. The mail document percent-encodes the address in FL, so ":"
// turns into %3a, "/" into %2f and "." into %2e, while the pending document keeps it raw inside
// the CDATA of hashIdValue. With toSeed 0 the mail has no Offline element, but the pending
// document still writes to_user_uid, as the text of sixteen zero bytes.
TEST_F(XmlHelperTest, MailAndPendingDocumentsOfOneFileAreExact) {
  LinkSpec spec;
  spec.fromEmail = "ann@x.org";
  spec.toEmail = "bob@x.org";
  spec.subject = "S";
  spec.message = "M";
  spec.url = "http://a.b/c";
  spec.files = {{"photo.jpg", "/p/photo.jpg", 0x80, 5}};
  const CFileLink link = spec.Build();
  EXPECT_EQ(CXmlHelper::CreateFLEmailXml(link),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FLEmail>"
            "<FromName><![CDATA[Ann]]></FromName><FromEmail>ann@x.org</FromEmail>"
            "<ToName><![CDATA[Bob]]></ToName><ToEmail>bob@x.org</ToEmail>"
            "<Subject><![CDATA[S]]></Subject><Message><![CDATA[M]]></Message>"
            "<FL><![CDATA[http%3a%2f%2fa%2eb%2fc]]></FL>"
            "<PackageUID><![CDATA[EBESExQVFhcYGRobHB0eHw==]]></PackageUID>"
            "<TotalFiles><![CDATA[1]]></TotalFiles><FilesList><File><Name>photo.jpg</Name>"
            "<Path>/p/photo.jpg</Path><Size>5</Size></File></FilesList><Size>5</Size></FLEmail>");

  TPendingDirectLinks direct;
  direct["EBESExQVFhcYGRobHB0eHw=="] = CDirectFileLinkInfo{link, MakeId(0x20)};
  TPendingUploadLinks uploads;
  uploads[65536] = link;
  // Both kinds of entry share this block of fields; they differ in the element around it and in
  // what comes first, userGUID for a request and pID for an upload.
  const std::string fields =
      "<from_user_email>ann@x.org</from_user_email><from_user_name>Ann</from_user_name>"
      "<from_user_uid>ICEiIyQlJicoKSorLC0uLw==</from_user_uid>"
      "<to_user_uid>AAAAAAAAAAAAAAAAAAAAAA==</to_user_uid>"
      "<package_uid>EBESExQVFhcYGRobHB0eHw==</package_uid><to_email>bob@x.org</to_email>"
      "<to_name>Bob</to_name><subject>S</subject><message>M</message>"
      "<totalfilesize>5</totalfilesize><bPackage>0</bPackage>"
      "<hashIdValue><![CDATA[http://a.b/c]]></hashIdValue><bIsPublished>1</bIsPublished>"
      "<bIsFileRequested>0</bIsFileRequested><files><file><short_name>photo.jpg</short_name>"
      "<full_name>/p/photo.jpg</full_name><uid>gIGCg4SFhoeIiYqLjI2Ojw==</uid><size>5</size>"
      "</file></files>";
  EXPECT_EQ(CXmlHelper::CreatePendingMessagesXml(direct, uploads),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><pending><pendinglinks><filelink>"
            "<userGUID>ICEiIyQlJicoKSorLC0uLw==</userGUID>" + fields +
            "</filelink><uploadfilelink><pID>65536</pID>" + fields +
            "</uploadfilelink></pendinglinks></pending>");
}

TEST_F(XmlHelperTest, PackageDocumentMatchesTheReferenceAndIsWellFormed) {
  LinkSpec spec;
  spec.files = Files(5);
  spec.files[1].shortName = "R&D notes.txt";  // "&" inside CDATA stays as it is
  spec.files[1].fullPath = "/docs/R&D notes.txt";
  const CFileLink link = spec.Build();
  ASSERT_TRUE(CXmlHelper::CreateXMLFileFromFileLink(link, "Uploads"));
  const std::string path =
      Path("Uploads/" + StringTools::fid2str(link.m_PackageGuid) + ".xml");
  const std::string written = ReadFileBytes(path);
  EXPECT_EQ(written, RunReference("package-xml", spec.Json()));
  EXPECT_NE(written.find("<Name><![CDATA[R&D notes.txt]]></Name>"), std::string::npos);
  EXPECT_TRUE(transfer_test::XmlLintAccepts(path));
  EXPECT_FALSE(FileExists(CAtomicFile::TemporaryName(path)));

  struct Case {
    bool useFullPath;
    bool rootDir;
  };
  for (const Case c : {Case{false, false}, Case{true, false}}) {
    std::vector<CFileDetails> files;
    UID package;
    ASSERT_TRUE(CXmlHelper::ParseXMLFile(path, files, package, c.useFullPath));
    EXPECT_EQ(package, link.m_PackageGuid);
    ASSERT_EQ(files.size(), 5u);
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].sFileName,
                c.useFullPath ? spec.files[i].fullPath : spec.files[i].shortName);
      EXPECT_EQ(files[i].fileSize, spec.files[i].size);
      EXPECT_EQ(files[i].FileID, MakeId(spec.files[i].guidSeed));
    }
  }
}

// A RootDir element replaces the folder of a file when full paths are asked for. The reader puts a
// slash between the two parts unless RootDir already ends in one, so /shared and /shared/ both
// give /shared/n1 and not /shared//n1. When names are asked for, RootDir has no effect.
TEST_F(XmlHelperTest, PackageReaderAppendsAndHonoursARootFolder) {
  const std::string base = "<?xml version=\"1.0\"?><FilesPackage><UID>" +
                           IdText(1) + "</UID>";
  const std::string files =
      "<FL><File><Name>n1</Name><Path>/p/n1</Path><Size>1</Size><FileUID>" +
      IdText(2) + "</FileUID></File></FL></FilesPackage>";
  struct Case {
    const char* name;
    std::string rootDir;
    bool useFullPath;
    std::string expected;
  };
  const Case cases[] = {
      {"root folder without slash", "<RootDir>/shared</RootDir>", true, "/shared/n1"},
      {"root folder with slash", "<RootDir>/shared/</RootDir>", true, "/shared/n1"},
      {"root folder ignored for names", "<RootDir>/shared</RootDir>", false, "n1"},
      {"no root folder", "", true, "/p/n1"},
  };
  for (const Case& c : cases) {
    std::vector<CFileDetails> parsed(1);  // the caller's file 0 stays in front
    parsed[0].sFileName = "document";
    UID package;
    ASSERT_TRUE(CXmlHelper::ParseXMLPackage(base + c.rootDir + files, parsed, package,
                                            c.useFullPath))
        << c.name;
    ASSERT_EQ(parsed.size(), 2u) << c.name;
    EXPECT_EQ(parsed[0].sFileName, "document");
    EXPECT_EQ(parsed[1].sFileName, c.expected) << c.name;
    EXPECT_EQ(package, MakeId(1));
  }
}

TEST_F(XmlHelperTest, IndentedPackageDocumentReadsTheSame) {
  // Another writer may lay the document out with line breaks and indents.
  const std::string uid = IdText(1);
  // The name sits in CDATA, where the blanks are part of the value and must come back as " a  b ".
  // The line breaks and indents between elements are layout, and must not turn up as values or as
  // further files.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FilesPackage>\n  <UID>" + uid +
      "</UID>\n  <FL>\n    <File>\n      <Name><![CDATA[ a  b ]]></Name>\n      <Path>/x/a</Path>\n"
      "      <Size>12</Size>\n      <FileUID>" + uid + "</FileUID>\n    </File>\n  </FL>\n"
      "</FilesPackage>\n";
  std::vector<CFileDetails> files;
  UID package;
  ASSERT_TRUE(CXmlHelper::ParseXMLPackage(text, files, package, false));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sFileName, " a  b ");
  EXPECT_EQ(files[0].fileSize, 12u);
  EXPECT_EQ(package, MakeId(1));
}

// Each text is one the package reader has to refuse, and a refused document must leave the
// caller's list as it was. The "no Size" row shows why that needs care: its first file is complete
// and its second is not, so the first must not have been appended when the reader gives up.
TEST_F(XmlHelperTest, BrokenPackageDocumentsAreRejectedWithoutHarm) {
  const std::string uid = IdText(1);
  const std::string file = "<File><Name>n</Name><Path>/n</Path><Size>5</Size><FileUID>" + uid +
                           "</FileUID></File>";
  // Some rows sit right at an edge. 18446744073709551616 is 2 to the power 64, one more than an
  // unsigned 64-bit size can hold. 0xF1 opens a four-byte UTF-8 sequence, so a reader that takes
  // it at its word would step past the end of the text. The 30000 closed levels are well-formed
  // and follow a valid file, so a check for matching tags does not catch them; TinyXML parses
  // nested elements by recursion, which means that depth uses up stack.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not well-formed", "<FilesPackage><UID>" + uid + "</UID><FL>" + file},
      {"other root", "<Package><UID>" + uid + "</UID><FL>" + file + "</FL></Package>"},
      {"no UID", "<FilesPackage><FL>" + file + "</FL></FilesPackage>"},
      {"no FL", "<FilesPackage><UID>" + uid + "</UID>" + file + "</FilesPackage>"},
      {"no Size", "<FilesPackage><UID>" + uid + "</UID><FL>" + file +
                      "<File><Name>m</Name><FileUID>" + uid + "</FileUID></File></FL></FilesPackage>"},
      {"no FileUID", "<FilesPackage><UID>" + uid + "</UID><FL><File><Name>m</Name><Size>1</Size>"
                     "</File></FL></FilesPackage>"},
      {"negative size", "<FilesPackage><UID>" + uid + "</UID><FL><File><Name>m</Name>"
                        "<Size>-1</Size><FileUID>" + uid + "</FileUID></File></FL></FilesPackage>"},
      {"size too large", "<FilesPackage><UID>" + uid + "</UID><FL><File><Name>m</Name>"
                         "<Size>18446744073709551616</Size><FileUID>" + uid +
                         "</FileUID></File></FL></FilesPackage>"},
      {"unescaped less-than", "<FilesPackage><UID>" + uid + "</UID><FL><File><Name>a<b</Name>"
                              "<Size>1</Size><FileUID>" + uid + "</FileUID></File></FL></FilesPackage>"},
      {"empty", ""},
      {"cut-off lead byte at the end", std::string("<a>\xf1")},
      {"cut-off lead byte in the root", std::string("<FilesPackage><a>\xf1")},
      {"byte that is not UTF-8", "<FilesPackage><UID>" + uid + "</UID><FL><File><Name>\xff</Name>"
                                 "<Size>1</Size><FileUID>" + uid + "</FileUID></File></FL></FilesPackage>"},
      {"40000 levels", "<FilesPackage><FL>" + Repeat("<a>", 40000)},
      {"30000 closed levels", "<FilesPackage><UID>" + uid + "</UID><FL>" + file +
                                  Repeat("<a>", 30000) + Repeat("</a>", 30000) + "</FL></FilesPackage>"},
  };
  for (const auto& c : cases) {
    std::vector<CFileDetails> files(1);
    UID package = MakeId(0x77);
    EXPECT_FALSE(CXmlHelper::ParseXMLPackage(c.second, files, package, false)) << c.first;
    EXPECT_EQ(files.size(), 1u) << c.first;
  }
  std::vector<CFileDetails> files;
  UID package;
  EXPECT_FALSE(CXmlHelper::ParseXMLFile(Path("missing.xml"), files, package, true));
  // The same checks guard the files.
  WriteFileBytes(Path("deep.xml"), "<FilesPackage><FL>" + Repeat("<a>", 40000));
  EXPECT_FALSE(CXmlHelper::ParseXMLFile(Path("deep.xml"), files, package, true));
  WriteFileBytes(PendingFile(), "<pending><pendinglinks>" + Repeat("<a>", 40000));
  TPendingDirectLinks direct;
  TPendingUploadLinks uploads;
  EXPECT_FALSE(CXmlHelper::LoadPendingMessages(direct, uploads));
  WriteFileBytes(PendingFile(), std::string("<pending><pendinglinks>\xf1"));
  EXPECT_FALSE(CXmlHelper::LoadPendingMessages(direct, uploads));
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(direct.empty() && uploads.empty());
}

// Whatever bytes a link's texts hold, the file written can be read back:
// a NUL ends the text, bytes that are not UTF-8 become U+FFFD.
TEST_F(XmlHelperTest, PendingMessagesReadBackWhateverBytesTheTextsHold) {
  // Tries the byte in each text field of the link and in both file names, for a request and an
  // upload at once. Characters such as < and & take part too, so escaping and reading back are
  // tested together.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string text = std::string("a") + static_cast<char>(byte) + "b";
    LinkSpec spec;
    spec.fromEmail = spec.fromName = spec.toEmail = spec.toName = spec.subject = spec.message = text;
    spec.url = text;
    spec.files = {{text, "/" + text, 0x01, 1}};
    const CFileLink link = spec.Build();
    TPendingDirectLinks direct;
    direct[StringTools::UID2String(link.m_PackageGuid, false)] = CDirectFileLinkInfo{link, MakeId(1)};
    TPendingUploadLinks uploads;
    uploads[65536] = link;
    ASSERT_TRUE(CXmlHelper::SavePendingMessages(direct, uploads));
    TPendingDirectLinks directBack;
    TPendingUploadLinks uploadsBack;
    ASSERT_TRUE(CXmlHelper::LoadPendingMessages(directBack, uploadsBack));
    ASSERT_EQ(directBack.size(), 1u);
    ASSERT_EQ(uploadsBack.size(), 1u);
    // A byte from 0x80 up followed by b is never valid UTF-8, so it comes back as the three bytes
    // EF BF BD, the encoding of U+FFFD: 0xE9 gives a, U+FFFD, b. The literal is split before b
    // because a hex escape takes in every hex digit that follows, and b is one.
    std::string expected = byte == 0 ? "a" : byte >= 0x80 ? "a\xEF\xBF\xBD" "b" : text;
    if (byte == '\r') expected = "a\nb";  // line ends are read as LF
    const CFileLink& back = uploadsBack.begin()->second;
    EXPECT_EQ(back.m_FromUserEmail, expected);
    EXPECT_EQ(back.m_EmailMessage, expected);
    EXPECT_EQ(back.m_URL, expected);
    ASSERT_EQ(back.m_Files.size(), 1u);
    EXPECT_EQ(back.m_Files[0].m_ShortName, expected);
    EXPECT_EQ(directBack.begin()->second.m_Link.m_ToUserName, expected);
  }
}

// The Offline element appears exactly when the receiver has an id, that is when toSeed is not 0.
// The last row also covers a link with an empty file list, for which the document must still be
// well-formed.
TEST_F(XmlHelperTest, MailDocumentMatchesTheReference) {
  struct Case {
    const char* name;
    unsigned char toSeed;
    int files;
  };
  const Case cases[] = {
      {"five files to a known user", 0x33, 5},
      {"one file to an e-mail address", 0, 1},
      {"no files", 0, 0},
  };
  for (const Case& c : cases) {
    LinkSpec spec;
    spec.toSeed = c.toSeed;
    spec.files = Files(c.files);
    const std::string xml = CXmlHelper::CreateFLEmailXml(spec.Build());
    EXPECT_EQ(xml, RunReference("mail-xml", spec.Json())) << c.name;
    EXPECT_TRUE(WellFormed(xml)) << c.name;
    EXPECT_EQ(xml.find("<Offline>") != std::string::npos, c.toSeed != 0) << c.name;
  }
}

// Five files are given, so TotalFiles says 5 and the closing Size is 1007 + 2007 + 3007 + 4007 +
// 5007 = 15035, although FilesList ends with c.jpg. A reader of the mail must therefore not add up
// the listed sizes, which come to 6021.
TEST_F(XmlHelperTest, MailDocumentListsThreeFilesButCountsAll) {
  LinkSpec spec;
  spec.toSeed = 0x44;
  spec.files = Files(5);
  spec.files[0].shortName = "Tom & Jerry.avi";
  const CFileLink link = spec.Build();
  const std::string xml = CXmlHelper::CreateFLEmailXml(link);
  EXPECT_NE(xml.find("<TotalFiles><![CDATA[5]]></TotalFiles>"), std::string::npos);
  EXPECT_NE(xml.find("<Offline><![CDATA[true]]></Offline>"), std::string::npos);
  EXPECT_NE(xml.find("<Name>Tom %26 Jerry.avi</Name>"), std::string::npos);
  EXPECT_NE(xml.find("<Name>c.jpg</Name>"), std::string::npos);
  EXPECT_EQ(xml.find("<Name>d.jpg</Name>"), std::string::npos);
  // The check is tied to the end of the text, because each listed file has a Size element too and
  // a plain search could find one of those.
  const std::string total = "</FilesList><Size>" + std::to_string(link.m_TotalFileSize) +
                            "</Size></FLEmail>";
  EXPECT_EQ(xml.substr(xml.size() - total.size()), total);
  EXPECT_EQ(link.m_TotalFileSize, 1007u + 2007 + 3007 + 4007 + 5007);
}

// Sends markup characters and the CDATA end mark through three kinds of document. Package and mail
// are linted and compared with the reference; the package and the pending file are also read back,
// which must give the strings that went in.
TEST_F(XmlHelperTest, DirtyValuesStayReadableInEveryDocument) {
  const LinkSpec spec = DirtyLink();
  const CFileLink link = spec.Build();

  const std::string package = CXmlHelper::CreatePackageXml(link);
  EXPECT_TRUE(WellFormed(package));
  EXPECT_EQ(package, RunReference("package-xml", spec.Json()));
  std::vector<CFileDetails> files;
  UID id;
  ASSERT_TRUE(CXmlHelper::ParseXMLPackage(package, files, id, false));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].sFileName, spec.files[0].shortName);
  // The reader appends, so without the clear the second read would leave the short names in front.
  files.clear();
  ASSERT_TRUE(CXmlHelper::ParseXMLPackage(package, files, id, true));
  EXPECT_EQ(files[0].sFileName, spec.files[0].fullPath);
  // An independent reader sees the same values.
  const std::string read = RunReference(
      "read-package", "{\"document\": " + JsonString(package) + ", \"use_full_path\": true}");
  EXPECT_NE(read.find(JsonString(spec.files[0].fullPath)), std::string::npos) << read;

  const std::string mail = CXmlHelper::CreateFLEmailXml(link);
  EXPECT_TRUE(WellFormed(mail));
  EXPECT_EQ(mail, RunReference("mail-xml", spec.Json()));

  TPendingDirectLinks direct;
  direct[StringTools::UID2String(link.m_PackageGuid, false)] = CDirectFileLinkInfo{link, MakeId(1)};
  TPendingUploadLinks uploads;
  uploads[65536] = link;
  ASSERT_TRUE(CXmlHelper::SavePendingMessages(direct, uploads));
  EXPECT_TRUE(transfer_test::XmlLintAccepts(PendingFile()));
  TPendingDirectLinks directBack;
  TPendingUploadLinks uploadsBack;
  ASSERT_TRUE(CXmlHelper::LoadPendingMessages(directBack, uploadsBack));
  ASSERT_EQ(directBack.size(), 1u);
  ExpectSameLink(directBack.begin()->second.m_Link, link, 2, "direct");
  ASSERT_EQ(uploadsBack.count(65536), 1u);
  ExpectSameLink(uploadsBack[65536], link, 2, "upload");
}

// TinyXML condenses runs of white space in plain text by default. The pending document stores
// subject, message and file names as plain text, so their double blanks, tabs and line breaks
// survive only if the loader reads without that default.
TEST_F(XmlHelperTest, BlanksInValuesSurviveTheRoundTrip) {
  LinkSpec spec;
  spec.subject = "  two  spaces  ";
  spec.message = "line one\n\tline two ";
  spec.files = {{" lead.txt", "/a  b/ lead.txt", 0x01, 1}};
  const CFileLink link = spec.Build();
  TPendingUploadLinks uploads;
  uploads[70000] = link;
  ASSERT_TRUE(CXmlHelper::SavePendingMessages(TPendingDirectLinks(), uploads));
  TPendingDirectLinks directBack;
  TPendingUploadLinks uploadsBack;
  ASSERT_TRUE(CXmlHelper::LoadPendingMessages(directBack, uploadsBack));
  ExpectSameLink(uploadsBack[70000], link, 1, "blanks");

  std::vector<CFileDetails> files;
  UID id;
  ASSERT_TRUE(CXmlHelper::ParseXMLPackage(CXmlHelper::CreatePackageXml(link), files, id, false));
  EXPECT_EQ(files[0].sFileName, " lead.txt");
}

TEST_F(XmlHelperTest, ServiceErrorDocuments) {
  const std::string good = IdText(0x42);
  // An id takes 24 characters in base 64, the last two of them padding. The first 20 characters
  // are five full groups of four, 5 * 3 = 15 bytes, so the text decodes without error but is one
  // byte short of an id.
  const std::string fifteen = IdText(0x42).substr(0, 20);
  struct Case {
    const char* name;
    std::string text;
    bool result;
    bool mail;
  };
  // The id is looked for in PackageUID under EmailError, plain or as CDATA, and in UID under
  // Error. The last row is bare text that merely equals the name of a root element.
  const Case cases[] = {
      {"mail error", "<EmailError><PackageUID>" + good + "</PackageUID></EmailError>", true, true},
      {"mail error in CDATA",
       "<?xml version=\"1.0\"?><EmailError><PackageUID><![CDATA[" + good +
           "]]></PackageUID></EmailError>",
       true, true},
      {"other error", "<Error><UID>" + good + "</UID></Error>", true, false},
      {"mail error with a bad id", "<EmailError><PackageUID>not*base64</PackageUID></EmailError>",
       false, true},
      {"short id", "<Error><UID>" + fifteen + "</UID></Error>", false, false},
      {"error without UID", "<Error><Other>" + good + "</Other></Error>", false, false},
      {"neither root", "<Something/>", false, false},
      {"not XML", "EmailError", false, false},
  };
  for (const Case& c : cases) {
    UID package;
    // The flag starts as the opposite of the expected value, so a parser that never sets it is
    // caught. For a rejected reply neither the flag nor the id is checked.
    bool mail = !c.mail;
    EXPECT_EQ(CXmlHelper::ParseErrorXml(c.text, package, mail), c.result) << c.name;
    if (c.result) {
      EXPECT_EQ(package, MakeId(0x42)) << c.name;
      EXPECT_EQ(mail, c.mail) << c.name;
    }
  }
}

// Three requests and three upload links with 0, 2 and 5 files.
void FillPending(TPendingDirectLinks& direct, TPendingUploadLinks& uploads,
                 std::vector<std::pair<std::string, LinkSpec>>* directSpecs,
                 std::vector<std::pair<unsigned long, LinkSpec>>* uploadSpecs) {
  // The keys go in unsorted, and so do the upload ids below. The spec vectors keep this order of
  // insertion, which is the order in which the reference gets the entries: 65540 comes before
  // 65536.
  const unsigned char packages[] = {0xF0, 0x05, 0x7A};
  for (int i = 0; i < 3; ++i) {
    LinkSpec spec;
    spec.packageSeed = packages[i];
    spec.fromSeed = static_cast<unsigned char>(0x50 + i);
    spec.toSeed = static_cast<unsigned char>(0x60 + i);
    spec.fromName = "Sender " + std::to_string(i);
    spec.requested = i == 1;
    spec.published = i != 2;
    spec.files = Files(i + 1);
    const CFileLink link = spec.Build();
    const UID user = MakeId(static_cast<unsigned char>(0xA0 + i));
    direct[StringTools::UID2String(link.m_PackageGuid, false)] = CDirectFileLinkInfo{link, user};
    if (directSpecs) directSpecs->emplace_back(IdHex(user), spec);
  }
  // The third link has five files, two more than are kept, so it is the one that shows the cut
  // when it is loaded again. The first has neither files nor a receiver's address.
  const int fileCounts[] = {0, 2, 5};
  const unsigned long ids[] = {65540, 65536, 70001};
  for (int i = 0; i < 3; ++i) {
    LinkSpec spec;
    spec.packageSeed = static_cast<unsigned char>(0x30 + i);
    spec.toSeed = static_cast<unsigned char>(0x70 + i);
    spec.toEmail = i == 0 ? "" : "someone@example.org";
    spec.files = Files(fileCounts[i]);
    uploads[ids[i]] = spec.Build();
    if (uploadSpecs) uploadSpecs->emplace_back(ids[i], spec);
  }
}

TEST_F(XmlHelperTest, PendingMessagesMatchTheReferenceAndRoundTrip) {
  TPendingDirectLinks direct;
  TPendingUploadLinks uploads;
  std::vector<std::pair<std::string, LinkSpec>> directSpecs;
  std::vector<std::pair<unsigned long, LinkSpec>> uploadSpecs;
  FillPending(direct, uploads, &directSpecs, &uploadSpecs);

  ASSERT_TRUE(CXmlHelper::SavePendingMessages(direct, uploads));
  const std::string written = ReadFileBytes(PendingFile());
  std::string json = "{\"direct\": [";
  for (std::size_t i = 0; i < directSpecs.size(); ++i) {
    json += (i ? ", [\"" : "[\"") + directSpecs[i].first + "\", " + directSpecs[i].second.Json() + "]";
  }
  json += "], \"uploads\": [";
  for (std::size_t i = 0; i < uploadSpecs.size(); ++i) {
    json += (i ? ", [" : "[") + std::to_string(uploadSpecs[i].first) + ", " +
            uploadSpecs[i].second.Json() + "]";
  }
  json += "]}";
  EXPECT_EQ(written, RunReference("pending-xml", json));
  // rfind with position 0 can match at the start alone, which makes it a test for a prefix.
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><pending><pendinglinks><filelink>", 0), 0u);
  EXPECT_TRUE(transfer_test::XmlLintAccepts(PendingFile()));

  TPendingDirectLinks directBack;
  TPendingUploadLinks uploadsBack;
  ASSERT_TRUE(CXmlHelper::LoadPendingMessages(directBack, uploadsBack));
  ASSERT_EQ(directBack.size(), direct.size());
  for (const auto& entry : direct) {
    // The count is asserted first because operator[] would add an empty link for a missing key,
    // and the comparison would then report misleading differences.
    ASSERT_EQ(directBack.count(entry.first), 1u) << entry.first;
    const CDirectFileLinkInfo& back = directBack[entry.first];
    EXPECT_EQ(back.m_UserUID, entry.second.m_UserUID);
    ExpectSameLink(back.m_Link, entry.second.m_Link, entry.second.m_Link.m_Files.size(),
                   "direct " + entry.first);
  }
  ASSERT_EQ(uploadsBack.size(), uploads.size());
  for (const auto& entry : uploads) {
    ASSERT_EQ(uploadsBack.count(entry.first), 1u) << entry.first;
    const std::size_t stored = std::min<std::size_t>(entry.second.m_Files.size(), 3);
    ExpectSameLink(uploadsBack[entry.first], entry.second, stored,
                   "upload " + std::to_string(entry.first));
  }
  // A link of five files comes back with its first three, its total intact.
  EXPECT_EQ(uploadsBack[70001].m_Files.size(), 3u);
  EXPECT_EQ(uploadsBack[70001].m_TotalFileSize, uploads[70001].m_TotalFileSize);

  // Saving what was loaded writes the same document again.
  ASSERT_TRUE(CXmlHelper::SavePendingMessages(directBack, uploadsBack));
  const std::string resaved = ReadFileBytes(PendingFile());
  // The loaded links differ from the originals in the dropped files alone, so cutting the
  // five-file link to three makes the two documents comparable. resize leaves m_TotalFileSize at
  // 15035, as loading does.
  TPendingUploadLinks trimmed = uploads;
  trimmed[70001].m_Files.resize(3);
  EXPECT_EQ(resaved, CXmlHelper::CreatePendingMessagesXml(direct, trimmed));
}

// Has just the two maps. SaveTransfer and LoadTransfer accept this local type, so they must be
// templates that find the maps by these member names; renaming a member here stops the test from
// compiling.
struct FakeManager {
  TPendingDirectLinks m_PendingDirectLinks;
  TPendingUploadLinks m_PendingUploadLinks;
};

TEST_F(XmlHelperTest, ManagerEntryPointsUseItsTwoMaps) {
  FakeManager manager;
  FillPending(manager.m_PendingDirectLinks, manager.m_PendingUploadLinks, nullptr, nullptr);
  ASSERT_TRUE(CXmlHelper::SaveTransfer(manager));
  FakeManager loaded;
  ASSERT_TRUE(CXmlHelper::LoadTransfer(loaded));
  EXPECT_EQ(loaded.m_PendingDirectLinks.size(), 3u);
  EXPECT_EQ(loaded.m_PendingUploadLinks.size(), 3u);
}

// With nothing pending the save removes the file and returns false, the same result as a failed
// write; a caller cannot tell the two apart from the result. The load that follows also returns
// false, for want of a file.
TEST_F(XmlHelperTest, BothMapsEmptyDeletesTheFile) {
  TPendingDirectLinks direct;
  TPendingUploadLinks uploads;
  FillPending(direct, uploads, nullptr, nullptr);
  ASSERT_TRUE(CXmlHelper::SavePendingMessages(direct, uploads));
  ASSERT_TRUE(FileExists(PendingFile()));
  EXPECT_FALSE(CXmlHelper::SavePendingMessages(TPendingDirectLinks(), TPendingUploadLinks()));
  EXPECT_FALSE(FileExists(PendingFile()));
  TPendingDirectLinks directBack;
  TPendingUploadLinks uploadsBack;
  EXPECT_FALSE(CXmlHelper::LoadPendingMessages(directBack, uploadsBack));  // missing: normal
  EXPECT_TRUE(directBack.empty());
}

// The fields of one link in the order in which the loader looks them up, with the files last.
// bPackage is 2, so the tests also cover a set flag that is not 1.
std::string LinkFieldsXml(unsigned char packageSeed, const std::string& files) {
  return "<from_user_email>f@x</from_user_email><from_user_name>F</from_user_name>"
         "<from_user_uid>" + IdText(1) + "</from_user_uid><to_user_uid>" + IdText(2) +
         "</to_user_uid><package_uid>" + IdText(packageSeed) + "</package_uid><to_email></to_email>"
         "<to_name></to_name><subject></subject><message></message>"
         "<totalfilesize>10</totalfilesize><bPackage>2</bPackage>"
         "<hashIdValue><![CDATA[]]></hashIdValue><bIsPublished>0</bIsPublished>"
         "<bIsFileRequested>1</bIsFileRequested>" + files;
}

// The loader works through the file and logs a numbered failure at the first element it misses.
// Links finished by then stay in the maps, while the one being read is discarded: the row "file
// without size" ends with no request at all. A false result therefore does not mean that the maps
// are empty.
TEST_F(XmlHelperTest, LoadingStopsAtAMissingElementAndKeepsWhatCameBefore) {
  const std::string user = "<userGUID>" + IdText(9) + "</userGUID>";
  const std::string oneFile =
      "<files><file><short_name>s</short_name><full_name>/s</full_name><uid>" +
      IdText(5) + "</uid><size>10</size></file></files>";
  struct Case {
    const char* name;
    std::string body;
    bool result;
    std::size_t direct;
    std::size_t uploads;
    int code;  // of the logged failure; 0 for none
  };
  // Code 0 does not mean success: an empty list and text that is not well-formed both return false
  // without a logged number. Code 5 stands for a missing pID here, and for a missing
  // from_user_email in the test of LoadFileLink below. In the row with two requests for one
  // package the second has no files, so the file count tells which was kept.
  const Case cases[] = {
      {"no pending", "<other><pendinglinks/></other>", false, 0, 0, 1},
      {"no pendinglinks", "<pending><links/></pending>", false, 0, 0, 2},
      {"empty lists", "<pending><pendinglinks></pendinglinks></pending>", false, 0, 0, 0},
      {"second filelink without userGUID",
       "<pending><pendinglinks><filelink>" + user + LinkFieldsXml(0x10, oneFile) +
           "</filelink><filelink>" + LinkFieldsXml(0x11, oneFile) +
           "</filelink></pendinglinks></pending>",
       false, 1, 0, 4},
      {"two requests for one package keep the first",
       "<pending><pendinglinks><filelink>" + user + LinkFieldsXml(0x10, oneFile) +
           "</filelink><filelink>" + user + LinkFieldsXml(0x10, "") +
           "</filelink></pendinglinks></pending>",
       true, 1, 0, 0},
      {"upload link without files",
       "<pending><pendinglinks><uploadfilelink><pID>65536</pID>" + LinkFieldsXml(0x12, "") +
           "</uploadfilelink></pendinglinks></pending>",
       true, 0, 1, 0},
      {"upload link without pID",
       "<pending><pendinglinks><filelink>" + user + LinkFieldsXml(0x10, oneFile) +
           "</filelink><uploadfilelink>" + LinkFieldsXml(0x12, "") +
           "</uploadfilelink></pendinglinks></pending>",
       false, 1, 0, 5},
      {"file without size",
       "<pending><pendinglinks><filelink>" + user +
           LinkFieldsXml(0x10, "<files><file><short_name>s</short_name><full_name>f</full_name>"
                               "<uid>x</uid></file></files>") +
           "</filelink></pendinglinks></pending>",
       false, 0, 0, 33},
      {"link without subject",
       "<pending><pendinglinks><uploadfilelink><pID>65536</pID><from_user_email/>"
       "<from_user_name/><from_user_uid/><to_user_uid/><package_uid/><to_email/><to_name/>"
       "</uploadfilelink></pendinglinks></pending>",
       false, 0, 0, 12},
      {"not well-formed", "<pending><pendinglinks><filelink>", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    WriteFileBytes(PendingFile(), c.body);
    TPendingDirectLinks direct;
    TPendingUploadLinks uploads;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CXmlHelper::LoadPendingMessages(direct, uploads), c.result) << c.name;
    const std::string log = testing::internal::GetCapturedStdout();
    if (c.code != 0) {
      // The line end belongs to the search: without it, code 1 would also be found in a log of
      // code 12. The search text has to match the library's log letter for letter.
      EXPECT_NE(log.find("exeception # " + std::to_string(c.code) + "\n"), std::string::npos)
          << c.name << ": " << log;
    } else {
      EXPECT_EQ(log.find("exeception"), std::string::npos) << c.name << ": " << log;
    }
    EXPECT_EQ(direct.size(), c.direct) << c.name;
    EXPECT_EQ(uploads.size(), c.uploads) << c.name;
    if (c.direct == 1) {
      const CFileLink& link = direct.begin()->second.m_Link;
      EXPECT_EQ(direct.begin()->first, IdText(0x10)) << c.name;
      EXPECT_EQ(link.m_Files.size(), 1u) << c.name;  // the first entry stayed
      EXPECT_TRUE(link.m_bPackage) << c.name;         // "2" reads as set
      EXPECT_FALSE(link.m_bPublished) << c.name;
      EXPECT_TRUE(link.m_bRequested) << c.name;
      EXPECT_EQ(direct.begin()->second.m_UserUID, MakeId(9)) << c.name;
    }
    if (c.uploads == 1) EXPECT_TRUE(uploads[65536].m_Files.empty()) << c.name;
  }
}

// LoadFileLink returns the number of the first lookup that fails. Each round spoils one element of
// an otherwise complete link, so the number points to that element. The four fields that hold a
// number or a flag use two codes each, one for a missing element and the next for an empty one,
// which is why 15, 17, 20 and 22 are absent from the first list.
TEST_F(XmlHelperTest, LinkFieldCodesFollowTheLookupOrder) {
  const std::string all = LinkFieldsXml(0x10, "");
  const std::vector<std::pair<std::string, int>> removals = {
      {"from_user_email", 5}, {"from_user_name", 6}, {"from_user_uid", 7}, {"to_user_uid", 8},
      {"package_uid", 9},     {"to_email", 10},      {"to_name", 11},      {"subject", 12},
      {"message", 13},        {"totalfilesize", 14}, {"bPackage", 16},     {"hashIdValue", 18},
      {"bIsPublished", 19},   {"bIsFileRequested", 21}};
  for (const auto& removal : removals) {
    std::string body = all;
    const std::string open = "<" + removal.first + ">";
    const std::string close = "</" + removal.first + ">";
    const std::size_t from = body.find(open);
    const std::size_t to = body.find(close) + close.size();
    body.replace(from, to - from, "");
    TiXmlDocument document;
    document.Parse(("<x>" + body + "</x>").c_str());
    CFileLink link;
    EXPECT_EQ(CXmlHelper::LoadFileLink(link, document.RootElement()), removal.second)
        << removal.first;
  }
  const std::vector<std::pair<std::string, int>> emptied = {
      {"totalfilesize", 15}, {"bPackage", 17}, {"bIsPublished", 20}, {"bIsFileRequested", 22}};
  for (const auto& field : emptied) {
    std::string body = all;
    const std::string open = "<" + field.first + ">";
    const std::size_t from = body.find(open) + open.size();
    // Removes just the text between the tags: for totalfilesize the two characters of 10, leaving
    // the element present but empty.
    body.erase(from, body.find("</" + field.first + ">") - from);
    TiXmlDocument document;
    document.Parse(("<x>" + body + "</x>").c_str());
    CFileLink link;
    EXPECT_EQ(CXmlHelper::LoadFileLink(link, document.RootElement()), field.second) << field.first;
  }
}

// A child keeps switching the file between 1500 and 750 links until it is killed at an arbitrary
// moment. The load must then succeed and give one of the two counts; another number would mean
// that a reader can see a half-written file.
TEST_F(XmlHelperTest, KilledRewriteLeavesAWholeFile) {
  // Two versions of the file that differ in size and content.
  TPendingDirectLinks directA;
  TPendingUploadLinks uploadsA;
  TPendingDirectLinks directB;
  TPendingUploadLinks uploadsB;
  for (unsigned long i = 0; i < 1500; ++i) {
    LinkSpec spec;
    // The seed wraps after 255, so package ids repeat; that does no harm, because upload links are
    // keyed by the number 65536 + i.
    spec.packageSeed = static_cast<unsigned char>(i);
    spec.message = std::string(100, 'm');
    spec.files = Files(3);
    uploadsA[65536 + i] = spec.Build();
    if (i % 2 == 0) uploadsB[65536 + i] = spec.Build();
  }
  // A complete file has to exist before the first kill, which may come before the child has
  // finished a single save.
  ASSERT_TRUE(CXmlHelper::SavePendingMessages(directA, uploadsA));
  // A fixed seed gives the same delays in each run, between 3000 and 32999 microseconds.
  std::mt19937 random(777);
  for (int round = 0; round < 6; ++round) {
    // A fatal assertion inside the helper returns from the helper alone; this macro passes the
    // failure on and ends the test.
    ASSERT_NO_FATAL_FAILURE(transfer_test::KillDuringRewrites(
        [&] {
          CXmlHelper::SavePendingMessages(directB, uploadsB);
          CXmlHelper::SavePendingMessages(directA, uploadsA);
        },
        3000 + random() % 30000));
    TPendingDirectLinks direct;
    TPendingUploadLinks uploads;
    ASSERT_TRUE(CXmlHelper::LoadPendingMessages(direct, uploads)) << "round " << round;
    EXPECT_TRUE(uploads.size() == uploadsA.size() || uploads.size() == uploadsB.size())
        << "round " << round << ": " << uploads.size();
  }
}

// The child stops in mid-write, with no chance to clean up, and the old file must still be there
// byte for byte. That holds when new content is written elsewhere and put in place once it is
// complete.
TEST_F(XmlHelperTest, CrashInTheMiddleOfARewriteLeavesThePreviousFile) {
  TPendingDirectLinks direct;
  TPendingUploadLinks uploads;
  FillPending(direct, uploads, nullptr, nullptr);
  ASSERT_TRUE(CXmlHelper::SavePendingMessages(direct, uploads));
  const std::string before = ReadFileBytes(PendingFile());
  // The added link makes the new document longer than the old one, so a limit of half the old size
  // is sure to be reached. The insertion happens in the child's copy of the map; the parent still
  // has three links.
  const int status = transfer_test::RunInLimitedChild(
      [&] {
        uploads[80000] = uploads.begin()->second;
        return CXmlHelper::SavePendingMessages(direct, uploads);
      },
      static_cast<long>(before.size() / 2), true);
  // Death by SIGXFSZ proves that the child was stopped inside a write; a save that finished would
  // have led to a normal exit instead.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(ReadFileBytes(PendingFile()), before);
  TPendingDirectLinks directBack;
  TPendingUploadLinks uploadsBack;
  ASSERT_TRUE(CXmlHelper::LoadPendingMessages(directBack, uploadsBack));
  EXPECT_EQ(directBack.size(), 3u);
  EXPECT_EQ(uploadsBack.size(), 3u);
}

// Here the write fails with an error instead of ending the process, so the library can react: it
// has to return false, keep the old file and remove its temporary one.
TEST_F(XmlHelperTest, FailedRewriteKeepsThePreviousFile) {
  TPendingDirectLinks direct;
  TPendingUploadLinks uploads;
  FillPending(direct, uploads, nullptr, nullptr);
  ASSERT_TRUE(CXmlHelper::SavePendingMessages(direct, uploads));
  const std::string before = ReadFileBytes(PendingFile());
  // Even with one upload link fewer the document is far longer than 512 bytes, since three
  // requests remain, so the save is bound to fail.
  const int status = transfer_test::RunInLimitedChild(
      [&] {
        uploads.erase(uploads.begin());
        // The result is inverted: the child exits with 0 when the save reported failure, and with
        // 1 when it claimed success.
        return !CXmlHelper::SavePendingMessages(direct, uploads);
      },
      512, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failing write was reported as success";
  EXPECT_EQ(ReadFileBytes(PendingFile()), before);
  EXPECT_FALSE(FileExists(CAtomicFile::TemporaryName(PendingFile())));
}

}  // namespace
