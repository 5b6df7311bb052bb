// HTTP request and reply headers: the field parser's rules, the request and
// status lines, the writer, and Basic credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpHeaderText.h"
#include "net/HttpHeader.h"
#include "sti/SmartBuffer.h"

namespace {

using nettest::written;
using sti::CHttpHeader;
using sti::CHttpReplyHeader;
using sti::CHttpRequestHeader;

// Feeds the whole text in one call. The consumed count is the distance from its start to where the
// parser left next, so whatever lies behind a complete header is not counted.
EStatus parseAll(CHttpHeader& header, const std::string& text, std::size_t* consumed = nullptr) {
  const char* next = nullptr;
  const EStatus status = header.parse(text.data(), text.data() + text.size(), next);
  if (consumed != nullptr) *consumed = static_cast<std::size_t>(next - text.data());
  return status;
}

// Names are folded to lower case when stored and when looked up, so all spellings reach the same
// field, and setting, reading and removing it agree.
TEST(HttpHeaderFields, NamesIgnoreCaseAndAreWrittenLowerCase) {
  CHttpReplyHeader header;
  header.setValue("Content-Length", "12");
  EXPECT_EQ("12", header.getValue("content-length"));
  EXPECT_EQ("12", header.getValue("CONTENT-LENGTH"));
  EXPECT_TRUE(header.hasKey("CONTENT-length"));
  EXPECT_EQ(12, header.getContentLength());
  // A reply header writes its fields and the blank line but no status line.
  EXPECT_EQ("content-length: 12\r\n\r\n", written(header));
  header.removeValue("CONTENT-LENGTH");
  EXPECT_FALSE(header.hasContentLength());
  // A missing field is no error for the simple getters: it reads as an empty string or as 0. Only
  // hasKey and its relatives tell it from a field that is there and empty.
  EXPECT_EQ("", header.getValue("content-length"));
  EXPECT_EQ(0, header.getNumericValue("content-length"));
}

// The fields are set in the reverse of the order expected, so the output follows the names and not
// the calls.
TEST(HttpHeaderFields, WrittenSortedByNameEndingWithOneBlankLine) {
  CHttpReplyHeader header;
  header.setValue("User-Agent", "x");
  header.setValue("Host", "h");
  header.setValue("Accept", "*/*");
  EXPECT_EQ("accept: */*\r\nhost: h\r\nuser-agent: x\r\n\r\n", written(header));
}

TEST(HttpHeaderFields, WrittenThroughABufferCursorReportsAFullBuffer) {
  CHttpRequestHeader header("GET", sti::URL("h", 0, "/a"), 1, 0);
  header.setValue("Accept", "*/*");
  // The text has 32 bytes (17 for the request line, 13 for the field, 2 for the blank line). It
  // fits into 64 but not into the 16 used further down, where Write must return eFail and not
  // report a cut header as done.
  sti::CSmartBuffer<64> buffer;
  sti::CSmartBufferStream<64> stream(&buffer, sti::eStreamWrite, 0);
  ASSERT_EQ(eSuccess, header.Write(stream));
  const std::string text = "GET /a HTTP/1.0\r\naccept: */*\r\n\r\n";
  EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(buffer.getBuffer()),
                              buffer.getValidSize()));
  sti::CSmartBuffer<16> small;
  sti::CSmartBufferStream<16> tooSmall(&small, sti::eStreamWrite, 0);
  EXPECT_EQ(eFail, header.Write(tooSmall));
}

TEST(HttpHeaderFields, LongFieldLineIsWrittenWhole) {
  CHttpReplyHeader header;
  // Long enough that a writer which formats each line in a small fixed buffer would cut it.
  const std::string value(100000, 'v');
  header.setValue("x", value);
  EXPECT_EQ("x: " + value + "\r\n\r\n", written(header));
}

TEST(HttpHeaderFields, NumbersAndEncodings) {
  CHttpReplyHeader header;
  // The largest unsigned 32-bit number. Written as a signed one it would come out as -1.
  header.setValue("n", 4294967295u);
  EXPECT_EQ("4294967295", header.getValue("n"));
  header.setContentLength(5000000000UL);  // beyond 32 bits stays exact
  EXPECT_EQ("5000000000", header.getValue("content-length"));
  EXPECT_EQ(CHttpHeader::eNoEncoding, header.getTransferEncoding());
  header.setTransferEncoding(CHttpHeader::eQuotedPrintable);
  EXPECT_EQ("quoted-printable", header.getValue("transfer-encoding"));
  EXPECT_EQ(CHttpHeader::eQuotedPrintable, header.getTransferEncoding());
  // Three answers are kept apart: a missing or empty field is eNoEncoding, a name in the table
  // gives its own value, and "chunked", which is not among them, gives eUnknownEncoding.
  header.setValue("Transfer-Encoding", "chunked");
  EXPECT_EQ(CHttpHeader::eUnknownEncoding, header.getTransferEncoding());
  header.setValue("Transfer-Encoding", "");
  EXPECT_TRUE(header.hasTransferEncoding());
  EXPECT_EQ(CHttpHeader::eNoEncoding, header.getTransferEncoding());
  header.setContentType("text/xml");
  EXPECT_TRUE(header.hasContentType());
  EXPECT_EQ("text/xml", header.getValue("Content-Type"));
}

// Numbers from a peer are read whole and only as far as they fit: what is
// not a number in range is refused, never wrapped or cut short.
TEST(HttpHeaderFields, NumericValuesAreCheckedForRange) {
  // Each text is read by three getters with different limits. "4294967301" is 2^32 + 5: wrapped to
  // 32 bits it would be 5, but as an int it is refused and gives 0, while the length holds it in
  // full. A length takes no sign, so "+5" is the number 5 but the length -1. An empty text counts
  // as length 0, and what is malformed or too large as -1. Blanks behind the digits are allowed.
  const struct {
    const char* text;
    int number;          // getNumericValue(name)
    long length;         // getContentLength()
    bool sessionId;      // getNumericValue(name, 1, 4294967295)
  } cases[] = {
      {"12", 12, 12, true},
      {"12  ", 12, 12, true},
      {"", 0, 0, false},
      {"0", 0, 0, false},
      {"4294967301", 0, 4294967301L, false},
      {"4294967295", 0, 4294967295L, true},
      {"4294967296", 0, 4294967296L, false},
      {"2147483647", 2147483647, 2147483647L, true},
      {"2147483648", 0, 2147483648L, true},
      {"-2147483648", -2147483647 - 1, -1, false},
      {"-2147483649", 0, -1, false},
      {"9223372036854775807", 0, 9223372036854775807L, false},
      {"9223372036854775808", 0, -1, false},
      {"99999999999999999999999", 0, -1, false},
      {"-5", -5, -1, false},
      {"+5", 5, -1, true},
      {"5x", 0, -1, false},
      {"0x10", 0, -1, false},
      {"1 2", 0, -1, false},
      {"-", 0, -1, false},
      {"abc", 0, -1, false},
  };
  for (const auto& c : cases) {
    CHttpReplyHeader header;
    header.setValue("Content-Length", c.text);
    EXPECT_EQ(c.number, header.getNumericValue("content-length")) << c.text;
    EXPECT_EQ(c.length, header.getContentLength()) << c.text;
    // Outside the accepted range, so on success the value compared below must have been stored by
    // the call.
    long long id = -7;
    EXPECT_EQ(c.sessionId, header.getNumericValue("content-length", 1, 4294967295LL, id)) << c.text;
    if (c.sessionId) EXPECT_EQ(std::stoll(c.text), id) << c.text;
  }
  CHttpReplyHeader empty;
  long long value = 0;
  // The range 0 to 10 includes 0, and still the call fails: the ranged getter tells a missing
  // field from a zero, which the simple one cannot.
  EXPECT_FALSE(empty.getNumericValue("imsess", 0, 10, value));
  EXPECT_EQ(0, empty.getContentLength());
}

// The names are matched without regard to case. An empty or null name gives -1, so having nothing
// to look up is not mistaken for 7bit, which is 0.
TEST(HttpHeaderFields, ParseEncodingNames) {
  EXPECT_EQ(2, sti::parseEncoding("Base64"));
  EXPECT_EQ(0, sti::parseEncoding("7BIT"));
  EXPECT_EQ(4, sti::parseEncoding("binary"));
  EXPECT_EQ(5, sti::parseEncoding("gzip"));
  EXPECT_EQ(-1, sti::parseEncoding(""));
  EXPECT_EQ(-1, sti::parseEncoding(nullptr));
}

// One row per rule of the field parser: the text after the request line,
// the expected result, and the fields it leaves.
struct FieldCase {
  const char* name;
  std::string text;
  EStatus result;
  // What must be stored afterwards, with names in lower case. Rows that fail can list fields too:
  // those completed before the error stay in the header.
  std::vector<std::pair<std::string, std::string>> fields;
};

// Test names show the case name, not its bytes.
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class HttpHeaderFieldParser : public ::testing::TestWithParam<FieldCase> {};

TEST_P(HttpHeaderFieldParser, Rule) {
  const FieldCase& c = GetParam();
  CHttpRequestHeader header;
  std::size_t consumed = 0;
  // The fixed request line brings the parser to its field state, so the row's text is judged by
  // the field rules alone.
  const std::string text = "GET / HTTP/1.1\r\n" + c.text;
  EXPECT_EQ(c.result, parseAll(header, text, &consumed));
  for (const auto& field : c.fields) {
    EXPECT_TRUE(header.hasKey(field.first)) << field.first;
    EXPECT_EQ(field.second, header.getValue(field.first)) << field.first;
  }
  // Only a successful row lists all its fields, so only there can the number be compared.
  if (c.result == eSuccess) {
    EXPECT_EQ(c.fields.size(), header.getFields().size());
  }
}

// A value ends at CR LF, and a bare LF inside it is ordinary text, while a CR without its LF is an
// error. Blanks in front of a value are dropped, those behind it and those between name and colon
// are kept, so "A : x" is stored under "a ". When nothing follows the colon, the search for the
// value's first character runs on over the line end, and "A:" followed by "B: 2" gives a the value
// "B: 2".
const FieldCase kFieldCases[] = {
    {"OneField", "A: 1\r\n\r\n", eSuccess, {{"a", "1"}}},
    {"NoBlankLineYet", "A: 1\r\n", eTryLater, {{"a", "1"}}},
    {"EmptyHeader", "\r\n", eSuccess, {}},
    {"LeadingBlanksAndTabsSkipped", "A: \t  x\r\n\r\n", eSuccess, {{"a", "x"}}},
    {"TrailingBlanksKept", "A: x  \r\n\r\n", eSuccess, {{"a", "x  "}}},
    {"NameKeepsBlanksBeforeColon", "A : x\r\n\r\n", eSuccess, {{"a ", "x"}}},
    {"NoBlankAfterColon", "Host:h:80\r\n\r\n", eSuccess, {{"host", "h:80"}}},
    {"LaterFieldReplacesEarlier", "A: 1\r\na: 2\r\n\r\n", eSuccess, {{"a", "2"}}},
    {"BareLfInsideValueIsValue", "A: 1\nB: 2\r\n\r\n", eSuccess, {{"a", "1\nB: 2"}}},
    {"EmptyValueTakesNextLine", "A:\r\nB: 2\r\n\r\n", eSuccess, {{"a", "B: 2"}}},
    {"LineWithoutColon", "Broken\r\n\r\n", eFail, {}},
    {"BareLfEndsNameLine", "Broken\n", eFail, {}},
    {"CrNotFollowedByLf", "A: 1\rX\r\n\r\n", eFail, {}},
    {"BlankLineCrWithoutLf", "A: 1\r\n\rX", eFail, {{"a", "1"}}},
};

INSTANTIATE_TEST_SUITE_P(Table, HttpHeaderFieldParser, ::testing::ValuesIn(kFieldCases),
                         [](const ::testing::TestParamInfo<FieldCase>& info) {
                           // These texts become part of the test names, for which GoogleTest
                           // accepts letters, digits and underscores only.
                           return std::string(info.param.name);
                         });

// The limit holds for a name and for a value separately. Neither text has a line end, so the
// refusal comes as soon as the limit is passed and the parser does not go on collecting.
TEST(HttpHeaderFields, OverlongFieldNameOrValueIsRefused) {
  CHttpReplyHeader header;
  std::string text = "HTTP/1.1 200 OK\r\nA: " + std::string(CHttpHeader::kMaxLineLength + 1, 'v');
  EXPECT_EQ(eFail, parseAll(header, text));
  CHttpReplyHeader other;
  text = "HTTP/1.1 200 OK\r\n" + std::string(CHttpHeader::kMaxLineLength + 1, 'n');
  EXPECT_EQ(eFail, parseAll(other, text));
}

// A peer cannot grow a header without bound: distinct fields are capped,
// a repeated field only replaces its value.
TEST(HttpHeaderFields, FieldCountIsCapped) {
  // Builds a reply with count field lines. Distinct ones are named F0, F1 and so on; otherwise
  // each line is F0 again, so one stored field is replaced over and over.
  const auto fields = [](std::size_t count, bool distinct) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0; i < count; ++i)
      text += "F" + std::to_string(distinct ? i : 0) + ": v\r\n";
    return text + "\r\n";
  };
  // The cap is on stored fields, not on lines: one field more than kMaxFields fails, while 10000
  // lines with the same name pass.
  const struct {
    const char* name;
    std::size_t count;
    bool distinct;
    EStatus status;
  } cases[] = {
      {"as many as allowed", CHttpHeader::kMaxFields, true, eSuccess},
      {"one more", CHttpHeader::kMaxFields + 1, true, eFail},
      {"one field repeated", 10000, false, eSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHttpReplyHeader header;
    EXPECT_EQ(c.status, parseAll(header, fields(c.count, c.distinct)));
    // Checked in the failing case as well: the field that breaks the limit must not have been
    // stored.
    EXPECT_LE(header.getFields().size(), CHttpHeader::kMaxFields);
  }
}

TEST(HttpHeaderFields, FieldsParsedAcrossManyCalls) {
  CHttpRequestHeader header;
  const std::string text = "PUT /p HTTP/1.1\r\nAlpha: one\r\nBeta: two\r\n\r\nBODY";
  EStatus status = eTryLater;
  std::size_t i = 0;
  const char* next = nullptr;
  // The request line and the fields keep their state between calls, so each
  // call gets only the characters that follow.
  for (; i < text.size(); ++i) {
    status = header.parse(text.data() + i, text.data() + i + 1, next);
    // Stops at the LF of the blank line, with next just behind it. The body characters are never
    // offered to the parser.
    if (status == eSuccess) break;
    ASSERT_TRUE(status == eMoreData || status == eTryLater) << status;
  }
  ASSERT_EQ(eSuccess, status);
  // The text is null-terminated, so reading next as a C string yields everything after the header.
  EXPECT_EQ("BODY", std::string(next));
  EXPECT_EQ("one", header.getValue("alpha"));
  EXPECT_EQ("two", header.getValue("beta"));
}

TEST(HttpRequestHeader, ParsesRequestLineFieldsAndPointsBehindBlankLine) {
  CHttpRequestHeader header;
  const std::string text = "POST /x HTTP/1.0\r\nA: 1\r\n\r\nrest";
  std::size_t consumed = 0;
  ASSERT_EQ(eSuccess, parseAll(header, text, &consumed));
  // The four characters of "rest" belong to the body and stay unread for the caller.
  EXPECT_EQ(text.size() - 4, consumed);
  EXPECT_EQ("POST", header.getMethod());
  EXPECT_EQ("/x", header.getURL().getPath());
  // Starting at -1 makes sure that the 0 of the minor version was really stored.
  int major = -1, minor = -1;
  header.getVersion(major, minor);
  EXPECT_EQ(1, major);
  EXPECT_EQ(0, minor);
  EXPECT_EQ("1", header.getValue("a"));
}

// One request line without its line end. Method and version count only in rows that succeed, so
// the others carry placeholders.
struct RequestLineCase {
  const char* name;
  std::string line;
  EStatus result;
  std::string method;
  int major;
  int minor;
};

// Test names show the case name, not its bytes.
void PrintTo(const RequestLineCase& c, std::ostream* out) { *out << c.name; }

class HttpRequestLine : public ::testing::TestWithParam<RequestLineCase> {};

TEST_P(HttpRequestLine, Parse) {
  const RequestLineCase& c = GetParam();
  CHttpRequestHeader header;
  EXPECT_EQ(c.result, header.parseRequest(c.line));
  // After a refusal nothing is promised about the header's contents, so they are not looked at.
  if (c.result != eSuccess) return;
  EXPECT_EQ(c.method, header.getMethod());
  int major = -1, minor = -1;
  header.getVersion(major, minor);
  EXPECT_EQ(c.major, major);
  EXPECT_EQ(c.minor, minor);
}

// The line is split at single blanks. Two blanks therefore make an empty target, and the version
// is still the third piece; with only two pieces the version is taken as 0.9. A version has one
// digit on each side of the dot, which rules out both "1.10" and "2".
const RequestLineCase kRequestLines[] = {
    {"Http11", "GET /a HTTP/1.1", eSuccess, "GET", 1, 1},
    {"TwoPiecesIsVersion09", "GET /a", eSuccess, "GET", 0, 9},
    {"LowerCaseHttpWord", "GET /a http/1.0", eSuccess, "GET", 1, 0},
    {"FurtherPiecesIgnored", "GET /a HTTP/1.1 extra", eSuccess, "GET", 1, 1},
    {"OnlyMethod", "GET", eInvalidMessage, "", 0, 0},
    {"Empty", "", eInvalidMessage, "", 0, 0},
    {"TwoBlanksGiveEmptyTarget", "GET  HTTP/1.1", eSuccess, "GET", 1, 1},
    {"VersionTwoDigits", "GET /a HTTP/1.10", eInvalidMessage, "", 0, 0},
    {"VersionWithoutMinor", "GET /a HTTP/2", eInvalidMessage, "", 0, 0},
    {"VersionNotDigits", "GET /a HTTP/x.y", eInvalidMessage, "", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, HttpRequestLine, ::testing::ValuesIn(kRequestLines),
                         [](const ::testing::TestParamInfo<RequestLineCase>& info) {
                           return std::string(info.param.name);
                         });

// The cut runs through the target. The request parser keeps "GET /two-pa" itself, so the second
// call gets only what follows, and next then points into that second text.
TEST(HttpRequestHeader, RequestLineInTwoCallsGivesMoreDataThenCompletes) {
  CHttpRequestHeader header;
  const std::string first = "GET /two-pa";
  const std::string second = "rts HTTP/1.1\r\nA: 1\r\n\r\n";
  const char* next = nullptr;
  EXPECT_EQ(eMoreData, header.parse(first.data(), first.data() + first.size(), next));
  EXPECT_EQ(eSuccess, header.parse(second.data(), second.data() + second.size(), next));
  EXPECT_EQ(second.data() + second.size(), next);
  EXPECT_EQ("/two-parts", header.getURL().getPath());
}

// There is no line end in sight, yet the answer is not eMoreData: past kMaxLineLength the parser
// gives up. In the request line this is eInvalidMessage, while an overlong field gives eFail.
TEST(HttpRequestHeader, OverlongRequestLineIsRefused) {
  CHttpRequestHeader header;
  const std::string text(CHttpHeader::kMaxLineLength + 1, 'G');
  EXPECT_EQ(eInvalidMessage, parseAll(header, text));
}

TEST(HttpRequestHeader, TargetIsPathWithoutHostFieldAndAbsoluteWithIt) {
  CHttpRequestHeader header("GET", sti::URL("h", 0, "/a"), 1, 1);
  EXPECT_EQ("GET /a HTTP/1.1\r\n\r\n", written(header));
  header.setProxy("h", 80);
  EXPECT_EQ("GET http://h/a HTTP/1.1\r\nhost: h:80\r\n\r\n", written(header));
  header.setProxy("h", 0);
  EXPECT_EQ("h", header.getValue("host"));
}

TEST(HttpRequestHeader, CopyTakesFieldsWithFreshParserAssignmentKeepsParser) {
  CHttpRequestHeader source;
  // No blank line at the end, so the source's parser is left in the middle of the fields when it
  // is copied.
  const std::string head = "GET /a HTTP/1.1\r\nA: 1\r\n";
  parseAll(source, head);
  CHttpRequestHeader copy(source);
  EXPECT_EQ("1", copy.getValue("a"));
  EXPECT_EQ("GET", copy.getMethod());
  // A fresh parser expects a request line again.
  const std::string again = "PUT /b HTTP/1.0\r\n\r\n";
  // With a copied parser state this line would be taken for a field and fail for want of a colon.
  EXPECT_EQ(eSuccess, parseAll(copy, again));
  EXPECT_EQ("PUT", copy.getMethod());

  CHttpRequestHeader target;
  parseAll(target, "GET /x HTTP/1.1\r\nB: 2\r\n");
  // Assignment replaces the fields as a whole, so b is gone, but leaves the target's parser where
  // it stood.
  target = source;
  EXPECT_EQ("1", target.getValue("a"));
  EXPECT_FALSE(target.hasKey("b"));
  // The target's own parser stays inside the fields: a blank line ends it.
  EXPECT_EQ(eSuccess, parseAll(target, "\r\n"));
}

// One status line without its line end. Status and reason are compared only where the line is
// accepted.
struct StatusLineCase {
  const char* name;
  std::string line;
  EStatus result;
  int status;
  std::string reason;
};

// Test names show the case name, not its bytes.
void PrintTo(const StatusLineCase& c, std::ostream* out) { *out << c.name; }

class HttpStatusLine : public ::testing::TestWithParam<StatusLineCase> {};

TEST_P(HttpStatusLine, Parse) {
  const StatusLineCase& c = GetParam();
  CHttpReplyHeader header;
  EXPECT_EQ(c.result, header.parseReply(c.line));
  if (c.result != eSuccess) return;
  CHttpHeader::Status status;
  std::string reason;
  header.getStatus(status, reason);
  EXPECT_EQ(c.status, status);
  EXPECT_EQ(c.reason, reason);
}

// Three pieces are required: version, code and reason, of which only the first word is kept, so
// "Not Found" becomes "Not". The code is read as far as its digits go: "20x" is 20, "abc" is 0,
// and a number too large stops at 0x7FFFFFFF. As with requests, a version without a minor number
// is refused.
const StatusLineCase kStatusLines[] = {
    {"Ok", "HTTP/1.1 200 OK", eSuccess, 200, "OK"},
    {"LowerCaseHttp", "http/1.0 404 Missing", eSuccess, 404, "Missing"},
    {"TwoWordReasonKeepsFirstWord", "HTTP/1.1 404 Not Found", eSuccess, 404, "Not"},
    {"NonNumericCodeIsZero", "HTTP/1.1 abc OK", eSuccess, 0, "OK"},
    {"LeadingDigitsOnly", "HTTP/1.1 20x OK", eSuccess, 20, "OK"},
    {"HugeCodeDoesNotWrap", "HTTP/1.1 99999999999 OK", eSuccess, 0x7FFFFFFF, "OK"},
    {"VersionTwo", "HTTP/2 200 OK", eInvalidMessage, 0, ""},
    {"OnlyVersionAndCode", "HTTP/1.1 200", eInvalidMessage, 0, ""},
    {"OnlyVersion", "HTTP/1.1", eInvalidMessage, 0, ""},
    {"NotHttp", "ICY 200 OK", eInvalidMessage, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, HttpStatusLine, ::testing::ValuesIn(kStatusLines),
                         [](const ::testing::TestParamInfo<StatusLineCase>& info) {
                           return std::string(info.param.name);
                         });

// Unlike the request parser, this one holds no part of an unfinished first line. After eMoreData
// the caller has to pass the same text again from its beginning, together with what has arrived
// since.
TEST(HttpReplyHeader, IncompleteStatusLineKeepsNothingAndIsFedAgain) {
  CHttpReplyHeader header;
  const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  const char* next = nullptr;
  EXPECT_EQ(eMoreData, header.parse(text.data(), text.data() + 8, next));
  // The CR is the last character: still incomplete.
  EXPECT_EQ(eMoreData, header.parse(text.data(), text.data() + 16, next));
  ASSERT_EQ(eSuccess, header.parse(text.data(), text.data() + text.size(), next));
  EXPECT_EQ("abc", std::string(next, text.data() + text.size()));
  EXPECT_EQ(200, header.getStatus());
  EXPECT_EQ(3, header.getContentLength());
  int major = 0, minor = 0;
  header.getVersion(major, minor);
  EXPECT_EQ(1, major);
  EXPECT_EQ(1, minor);
}

// The status line is more lenient than the fields, where a bare LF would become part of the value.
TEST(HttpReplyHeader, BareLfEndsStatusLine) {
  CHttpReplyHeader header;
  EXPECT_EQ(eSuccess, parseAll(header, "HTTP/1.0 200 OK\n\r\n"));
}

TEST(HttpReplyHeader, DefaultIs200AndCopyKeepsStatus) {
  CHttpReplyHeader header;
  EXPECT_EQ(200, header.getStatus());
  CHttpReplyHeader notFound(CHttpHeader::eNotFound, "Not", 1, 1);
  notFound.setValue("a", "b");
  CHttpReplyHeader copy(notFound);
  EXPECT_EQ(404, copy.getStatus());
  EXPECT_EQ("b", copy.getValue("a"));
  // Assignment carries the status over as the copy constructor does, here replacing the default
  // 200.
  header = notFound;
  EXPECT_EQ(404, header.getStatus());
}

// User and password are joined with a colon, and the joined text may have 256 characters: 128 + 1
// + 128 is 257 and sets no field at all, 128 + 1 + 127 is just accepted. Nothing is ever shortened
// to fit.
TEST(HttpAuthorization, TooLongCredentialsSetNothing) {
  CHttpReplyHeader header;
  header.setAuthorization(std::string(200, 'u'), std::string(200, 'p'));
  EXPECT_FALSE(header.hasAuthorization());
  header.setAuthorization(std::string(128, 'u'), std::string(128, 'p'));
  EXPECT_FALSE(header.hasAuthorization());
  header.setAuthorization(std::string(128, 'u'), std::string(127, 'p'));
  EXPECT_TRUE(header.hasAuthorization());
}

// The field holds the Base64 form of "Aladdin:open sesame". Those 19 bytes make 28 characters with
// two padding signs, and reading them back must split at the colon.
TEST(HttpAuthorization, BasicRoundTrip) {
  CHttpReplyHeader header;
  header.setAuthorization("Aladdin", "open sesame");
  EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", header.getValue("Authorization"));
  std::string user, password;
  ASSERT_EQ(eSuccess, header.getAuthorization(user, password));
  EXPECT_EQ("Aladdin", user);
  EXPECT_EQ("open sesame", password);
}

// One Authorization value and what is read from it. User and password are compared only when the
// result is eSuccess.
struct AuthCase {
  const char* name;
  std::string value;
  EStatus result;
  std::string user;
  std::string password;
};

// Test names show the case name, not its bytes.
void PrintTo(const AuthCase& c, std::ostream* out) { *out << c.name; }

class HttpAuthorizationField : public ::testing::TestWithParam<AuthCase> {};

TEST_P(HttpAuthorizationField, Read) {
  const AuthCase& c = GetParam();
  CHttpReplyHeader header;
  header.setValue("authorization", c.value);
  // Filled beforehand, so an empty password in a successful row must come from the call and not
  // from a fresh string.
  std::string user = "unchanged", password = "unchanged";
  EXPECT_EQ(c.result, header.getAuthorization(user, password));
  if (c.result != eSuccess) return;
  EXPECT_EQ(c.user, user);
  EXPECT_EQ(c.password, password);
}

// The scheme is matched without regard to case, with any number of blanks around it and the
// credentials. The decoded text is split at its first colon, so a password may contain further
// ones, as "p:q" does, or be empty. Without a colon there is no user to name, and the read fails.
const AuthCase kAuthCases[] = {
    {"SchemeIgnoresCaseAndBlanks", "  bASIC   dTpwOnE=  ", eSuccess, "u", "p:q"},
    {"EmptyPassword", "Basic dTo=", eSuccess, "u", ""},
    {"OtherScheme", "Bearer dTpw", eFail, "", ""},
    {"NoColonInside", "Basic dXNlcg==", eFail, "", ""},
    {"NotBase64", "Basic ***", eFail, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, HttpAuthorizationField, ::testing::ValuesIn(kAuthCases),
                         [](const ::testing::TestParamInfo<AuthCase>& info) {
                           return std::string(info.param.name);
                         });

// A missing field gives eFail, the same result as one that cannot be read, so callers who need the
// difference have to ask hasAuthorization.
TEST(HttpAuthorization, AbsentFieldFails) {
  CHttpReplyHeader header;
  std::string user, password;
  EXPECT_EQ(eFail, header.getAuthorization(user, password));
}

}  // namespace
