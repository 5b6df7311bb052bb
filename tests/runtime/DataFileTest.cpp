/*
 * Checks how INI-style text is parsed, looked up, changed and written back. A typical case writes
 * a small text through load, builds a CDataFile on the returned path and compares what the getters
 * give. Cases about saving close the object in an inner scope, because its destructor writes
 * pending changes; the file is examined only after that. The first group works on the free string
 * helpers, whose rules for blanks and separators the later cases meet again in whole files.
 */
#include "sti/DataFile.h"

#include <string>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"

using sti::CDataFile;
using testsupport::TempDir;

namespace {

// Uses one fixed file name, so a second call for the same directory replaces the earlier text. The
// returned path can go straight into a CDataFile constructor or be kept to reopen the file later.
std::string load(const TempDir& dir, const std::string& text) {
  const std::string path = dir.file("data.ini");
  testsupport::writeFile(path, text);
  return path;
}

}  // namespace

TEST(DataFileHelpersTest, TrimStripsWhitespaceOnly) {
  // The separators "=" and ":" must survive trimming, or a Base64 value such as "abc==" would lose
  // its padding. Text made of blanks alone shrinks to an empty string.
  struct Case {
    std::string in, out;
  } cases[] = {{"  a b \t\r\n", "a b"}, {"abc==", "abc=="}, {":key:", ":key:"}, {" \t", ""}, {"", ""}};
  for (const Case& c : cases) {
    std::string s = c.in;
    sti::Trim(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(DataFileHelpersTest, TrimWithAGivenSetStripsOnlyThoseCharacters) {
  struct Case {
    const char* blanks;
    // Trimming stops at the first character outside the set. With only space and tab given, the
    // line ends in the first case stay, and so does nothing beyond them: the tab and space after
    // the last "\n" go, the "\r\n" before them does not.
    std::string in, out;
  } cases[] = {{" \t", " \t\r\nvalue\r\n\t ", "\r\nvalue\r\n"},
               {" \t", "\t \t", ""},
               {" \t\r\n\v\f", "\v\f a \r\n\f", "a"},
               {"=", "==abc==", "abc"}};
  for (const Case& c : cases) {
    std::string s = c.in;
    sti::Trim(s, c.blanks);
    EXPECT_EQ(s, c.out) << c.in;
    EXPECT_EQ(sti::Trimmed(c.in, c.blanks), c.out) << c.in;
  }
}

TEST(DataFileHelpersTest, GetNextWordSplitsAtTheFirstSeparator) {
  std::string s = " key = value=more";
  EXPECT_EQ(sti::GetNextWord(s), "key");
  // The word comes back trimmed, but the rest is left as it was after the first separator: its
  // leading blank and the second "=" are still there.
  EXPECT_EQ(s, " value=more");
  s = "name: x";
  EXPECT_EQ(sti::GetNextWord(s), "name");
  EXPECT_EQ(s, " x");
  // Without a separator the whole text is the word and nothing remains, so a caller that loops
  // until the text is empty comes to an end.
  s = "  alone  ";
  EXPECT_EQ(sti::GetNextWord(s), "alone");
  EXPECT_EQ(s, "");
  EXPECT_EQ(sti::CompareNoCase("Section", "sECTION"), 0);
  EXPECT_NE(sti::CompareNoCase("a", "b"), 0);
}

TEST(DataFileTest, KeysBeforeTheFirstHeaderBelongToTheUnnamedSection) {
  TempDir dir;
  CDataFile data(load(dir, "a=1\n[S]\nb = 2\n"));
  EXPECT_EQ(data.GetString("", "a"), "1");
  EXPECT_EQ(data.GetString("S", "b"), " 2");  // the blank after "=" is part of the value
  EXPECT_EQ(data.GetString("s", "B"), " 2");
  // The unnamed section counts too: it holds "a", and S holds "b".
  EXPECT_EQ(data.SectionCount(), 2);
  EXPECT_EQ(data.KeyCount(), 2);
  // Loading does not mark the contents as changed; otherwise merely opening a file would make the
  // destructor rewrite it.
  EXPECT_FALSE(data.IsChanged());
}

TEST(DataFileTest, KeyLineForms) {
  TempDir dir;
  CDataFile data(load(dir,
                      "colon:value\n"
                      "double==value\n"
                      "empty=\n"
                      "bare\n"
                      "b64=YWJjZA==\n"
                      "url=http://host:80/path\n"
                      "   spaced   =  x  \n"));
  EXPECT_EQ(data.GetString("", "colon"), "value");
  // Just one separator is consumed, so the second "=" belongs to the value.
  EXPECT_EQ(data.GetString("", "double"), "=value");
  // A key without a value is not stored at all, whether it has a separator ("empty=") or not
  // ("bare"), so the lookup gives a null pointer.
  EXPECT_EQ(data.GetKey("empty", ""), nullptr);
  EXPECT_EQ(data.GetKey("bare", ""), nullptr);
  EXPECT_EQ(data.GetString("", "b64"), "YWJjZA==");
  // The "=" comes before the first ":", so the split happens there and the colons of the address
  // stay in the value.
  EXPECT_EQ(data.GetString("", "url"), "http://host:80/path");
  // The name is trimmed on both sides, the value only at its end: the two blanks after "=" remain,
  // the two after "x" go.
  EXPECT_EQ(data.GetString("", "spaced"), "  x");
}

TEST(DataFileTest, LastKeyWinsAndRepeatedHeadersMerge) {
  TempDir dir;
  // Three sections result: S, T and the unnamed one. "[s]" reopens S because case is ignored, and
  // both "[]" and a lone "[" lead back to the unnamed section.
  CDataFile data(load(dir, "[S]\nk=first\n[T]\nx=1\n[s]\nk=second\ny=2\n[]\nu=unnamed\n[\nv=also\n"));
  EXPECT_EQ(data.GetString("S", "k"), "second");
  EXPECT_EQ(data.GetString("S", "y"), "2");
  EXPECT_EQ(data.SectionCount(), 3);
  EXPECT_EQ(data.GetString("", "u"), "unnamed");
  EXPECT_EQ(data.GetString("", "v"), "also");
}

TEST(DataFileTest, HeaderNameKeepsWhatFollowsTheLastBracket) {
  TempDir dir;
  CDataFile data(load(dir, "[a]b]c\nk=1\n[open\nm=2\n"));
  // The opening bracket and the last closing one are taken out and the rest is joined: "[a]b]c"
  // gives "a]bc". A header that lacks its closing bracket still opens a section.
  EXPECT_EQ(data.GetString("a]bc", "k"), "1");
  EXPECT_EQ(data.GetString("open", "m"), "2");
}

TEST(DataFileTest, TypedGetters) {
  TempDir dir;
  CDataFile data(load(dir, "n=12abc\nf=2.5x\ny=Yes\nt=TRUE\no=on\none=1\nip=10.1.2.3\n"));
  // Conversion takes the leading number and ignores what follows, so "12abc" is 12. The default
  // applies when the key or its section is missing.
  EXPECT_EQ(data.GetInt("", "n", 7), 12);
  EXPECT_EQ(data.GetInt("", "missing", 7), 7);
  EXPECT_EQ(data.GetInt("nosection", "n", 8), 8);
  EXPECT_FLOAT_EQ(data.GetFloat("", "f", 0), 2.5f);
  EXPECT_TRUE(data.GetBool("", "y", false));
  EXPECT_TRUE(data.GetBool("", "t", false));
  EXPECT_TRUE(data.GetBool("", "one", false));
  // "on" is present but not among the words for true, so the answer is false even though the
  // default is true.
  EXPECT_FALSE(data.GetBool("", "o", true));
  EXPECT_TRUE(data.GetBool("", "missing", true));
  EXPECT_EQ(data.GetIPAddress("", "ip").Get(), 0x0A010203u);
  EXPECT_EQ(data.GetIPAddress("", "missing").Get(), 0u);
  EXPECT_EQ(data.GetString("", "missing", "dflt"), "dflt");
}

TEST(DataFileTest, LongLinesAreReadWholeAndReadingGoesOn) {
  TempDir dir;
  const std::string exact(511 - 2, 'v');  // "k=" + 509 = 511 characters
  // With "long=" in front this makes a line of 2005 characters. The key "after" shows that reading
  // resumes at the next line and not inside the long one.
  const std::string longer(2000, 'w');
  const std::string path = load(dir, "k=" + exact + "\nlong=" + longer + "\nafter=yes\n");
  {
    CDataFile data(path);
    EXPECT_EQ(data.GetString("", "k"), exact);
    EXPECT_EQ(data.GetString("", "long"), longer);
    EXPECT_EQ(data.GetString("", "after"), "yes");
    // This change makes the destructor write the whole file again, so the long values are checked
    // on the way out as well as on the way in.
    data.SetValue("added", "1");
  }
  CDataFile again(path);
  EXPECT_EQ(again.GetString("", "long"), longer);
  EXPECT_EQ(again.GetString("", "after"), "yes");
  EXPECT_EQ(again.GetString("", "added"), "1");
}

TEST(DataFileTest, CommentsAreKeptAndWrittenBack) {
  TempDir dir;
  const std::string path = load(dir,
                                "; about the server\n"
                                "[server]\n"
                                "# the port\n"
                                "port=80\n"
                                "host=example\n");
  {
    CDataFile data(path);
    // A stored comment keeps its marker and begins with a line break.
    EXPECT_EQ(data.GetSection("server")->szComment, "\n; about the server");
    EXPECT_EQ(data.GetKey("port", "server")->szComment, "\n# the port");
    // Text without a marker is given "; " in front, as the saved file shows; without it the words
    // would be read back as a key line.
    EXPECT_TRUE(data.SetKeyComment("host", "plain words", "server"));
    EXPECT_TRUE(data.Save());
  }
  EXPECT_EQ(testsupport::readFile(path),
            "; about the server\n"
            "[server]\n"
            "\n# the port\n"
            "port=80\n"
            "\n; plain words\n"
            "host=example\n");
  // Loading what was written gives the same contents again.
  CDataFile again(path);
  EXPECT_EQ(again.GetString("server", "port"), "80");
  // The blank line written before the comment is not added on reading: one leading line break is
  // stored, as before saving, so repeated saves do not pile up blank lines here.
  EXPECT_EQ(again.GetKey("host", "server")->szComment, "\n; plain words");
}

TEST(DataFileTest, SaveRoundTripOfBuiltContents) {
  TempDir dir;
  const std::string path = dir.file("built.ini");
  {
    CDataFile data;
    data.SetFileName(path);
    EXPECT_TRUE(data.SetValue("name", "Drovana"));
    EXPECT_TRUE(data.SetInt("count", -42, "", "numbers"));
    EXPECT_TRUE(data.SetFloat("ratio", 0.5f, "", "numbers"));
    EXPECT_TRUE(data.SetBool("on", true, "", "numbers"));
    EXPECT_TRUE(data.SetValue("secret", "YWJjZA==", "encoded", "numbers"));
    EXPECT_FALSE(data.SetValue("blank", "", "", "numbers"));  // no new key with an empty value
    std::list<sti::st_key> keys;
    keys.push_back(sti::st_key{"a", "1", ""});
    keys.push_back(sti::st_key{"b", "2", "second"});
    EXPECT_TRUE(data.CreateSection("made", "", keys));
    // Section names are compared without regard to case, so "MADE" collides with "made" and is
    // refused.
    EXPECT_FALSE(data.CreateSection("MADE", ""));
    EXPECT_TRUE(data.IsChanged());
  }  // written by the destructor
  CDataFile data(path);
  EXPECT_EQ(data.GetString("", "name"), "Drovana");
  EXPECT_EQ(data.GetInt("numbers", "count"), -42);
  // Floats are stored as text with six decimals, hence "0.500000" for 0.5.
  EXPECT_EQ(data.GetString("numbers", "ratio"), "0.500000");
  EXPECT_EQ(data.GetString("numbers", "on"), "True");
  EXPECT_EQ(data.GetString("numbers", "secret"), "YWJjZA==");
  EXPECT_EQ(data.GetString("made", "b"), "2");
  // Seven keys: name, count, ratio, on and secret, plus a and b from the list. The refused "blank"
  // is not among them.
  EXPECT_EQ(data.KeyCount(), 7);
}

TEST(DataFileTest, DestructorWritesDeletionsAndOnlyWhenChanged) {
  TempDir dir;
  const std::string path = load(dir, "[S]\nkeep=1\ndrop=2\n[Gone]\nx=1\n");
  {
    CDataFile data(path);
    EXPECT_TRUE(data.DeleteKey("DROP", "s"));
    // The key is already gone, so a second deletion reports false.
    EXPECT_FALSE(data.DeleteKey("drop", "s"));
    EXPECT_TRUE(data.DeleteSection("gone"));
  }
  EXPECT_EQ(testsupport::readFile(path), "[S]\nkeep=1\n");
  // Unchanged contents are not written.
  testsupport::writeFile(path, "[S]\nkeep=1\n\n\n");
  { CDataFile data(path); }
  // The blank lines at the end are the evidence: the save above ended right after "keep=1", so a
  // rewrite would have removed them.
  EXPECT_EQ(testsupport::readFile(path), "[S]\nkeep=1\n\n\n");
}

TEST(DataFileTest, KeysWithEmptyValuesAreNotWritten) {
  TempDir dir;
  const std::string path = dir.file("headers.ini");
  CDataFile data;
  data.SetFileName(path);
  data.CreateSection("one", "");
  data.CreateSection("two", "");
  // Adding to the list directly goes around SetValue, which refuses a new key with an empty value.
  // Save has to skip such a key itself, since loading would drop it anyway.
  data.GetSection("one")->Keys.push_back(sti::st_key{"k", "", ""});
  EXPECT_TRUE(data.Save());
  EXPECT_EQ(testsupport::readFile(path), "[one]\n[two]\n");
}

TEST(DataFileTest, MissingFileLeavesTheContentsAlone) {
  TempDir dir;
  CDataFile data;
  data.SetValue("k", "v");
  // A failed load returns false before touching what is held, so the earlier key can still be
  // read.
  EXPECT_FALSE(data.Load(dir.file("absent.ini")));
  EXPECT_EQ(data.GetString("", "k"), "v");
  data.Clear();
  // Clear removes the unnamed section as well, so the count drops to 0 and not to 1.
  EXPECT_EQ(data.SectionCount(), 0);
  EXPECT_FALSE(data.Save());
}
