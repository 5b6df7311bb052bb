// The HTTP/1.1 stream filter over an in-memory filter below: messages it
// writes byte for byte, and what it makes of what arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MemoryFilter.h"
#include "net/HTTP11Filter.h"

namespace {

using proxytest::MemoryFilter;
using sti::CHTTP11Filter;

// The part every reply head has in common. It stops short of the blank line, so each test appends
// the length or transfer field it expects and then the end of the head.
const std::string kReplyHead =
    "HTTP/1.1 200 OK\r\n"
    "Date: Fri, 31 Dec 1999 23:59:59 GMT\r\n"
    "Content-Type: text/xml\r\n"
    "Cache-Control: no-cache no-store\r\n";

// Content-Length comes from the body itself, so post("first") announces 5. Text in extra lands
// between Host and Content-Length and has to bring its own CRLF.
std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /ve2.php HTTP/1.1\r\nHost: x\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A filter over a memory filter, as a chain would stack them.
class HTTP11FilterTest : public ::testing::Test {
 protected:
  HTTP11FilterTest() : filter(new CHTTP11Filter) { filter->setNextInChain(&below); }

  // Reads one message with room for max bytes. The buffer is 16 bytes longer than what Read is
  // told and filled with 0xEE, so a write past max leaves a trace. The count starts at a nonsense
  // value, so a Read that fails to set it does not pass for an empty body.
  EStatus read(std::string& body, unsigned long max = 1 << 20) {
    std::vector<unsigned char> buffer(max + 16, 0xEE);
    unsigned long count = 12345;
    const EStatus status = filter->Read(max, buffer.data(), count);
    body.assign(reinterpret_cast<const char*>(buffer.data()), count);
    // With max 10 this looks at bytes 10 to 25, the guard area that Read was never offered.
    for (std::size_t i = max; i < buffer.size(); ++i)
      EXPECT_EQ(0xEE, buffer[i]) << "written beyond max at " << i;
    return status;
  }

  // The taken count is handed back only when a caller asks for it. It starts at 12345, so a zero
  // seen by a test was really stored by Write.
  EStatus write(const std::string& data, unsigned long* count = nullptr) {
    unsigned long taken = 12345;
    const EStatus status =
        filter->Write(data.size(), reinterpret_cast<const unsigned char*>(data.data()), taken);
    if (count != nullptr) *count = taken;
    return status;
  }

  // Declared before the filter, and so destroyed after it: the filter was given this object's
  // address and must not outlive it.
  MemoryFilter below;
  std::unique_ptr<CHTTP11Filter> filter;
};

// A GET never reaches the caller as a message. Read writes the answer to the filter below by
// itself and returns eCloseConnection with an empty body.
TEST_F(HTTP11FilterTest, ServerAnswersProbeAndUnknownRequestsThenCloses) {
  std::string body;
  below.feed("GET /test.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(eCloseConnection, read(body));
  EXPECT_EQ("", body);
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", below.output());

  // A second pair of filters keeps the 404 apart from the output and state that the first request
  // left behind.
  CHTTP11Filter other;
  MemoryFilter otherBelow;
  other.setNextInChain(&otherBelow);
  otherBelow.feed("GET /index.html HTTP/1.1\r\n\r\n");
  unsigned char buffer[16];
  unsigned long count = 0;
  EXPECT_EQ(eCloseConnection, other.Read(sizeof(buffer), buffer, count));
  EXPECT_EQ("HTTP/1.1 404 Not Found\r\n\r\n", otherBelow.output());
}

// The request's version does not change the answer: a 1.0 probe still gets a status line that says
// HTTP/1.1.
TEST_F(HTTP11FilterTest, ProbeOverHttp10) {
  std::string body;
  below.feed("GET /test.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(eCloseConnection, read(body));
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", below.output());
}

// Three of the five announced bytes are not handed out early. They stay in the filter, and the two
// that follow complete them to one body.
TEST_F(HTTP11FilterTest, ServerWaitsForTheWholeBody) {
  std::string body;
  below.feed("POST /ve2.php HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc");
  EXPECT_EQ(eTryLater, read(body));
  below.feed("de");
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("abcde", body);
}

// The unfinished Host line already holds more bytes than the announced length of 5, so counting
// bytes alone would end the message too soon. Only the blank line opens the body.
TEST_F(HTTP11FilterTest, ServerWaitsForTheBlankLine) {
  std::string body;
  // Header bytes are not mistaken for the body while the header is open.
  below.feed("POST /ve2.php HTTP/1.1\r\nContent-Length: 5\r\nHost: abcdefgh");
  EXPECT_EQ(eTryLater, read(body));
  below.feed("\r\n\r\n12345");
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("12345", body);
}

TEST_F(HTTP11FilterTest, EmptyBodyPostCompletesAndIsAnswered) {
  // Starts non-empty, so the comparison with an empty body shows that the read replaced it.
  std::string body = "x";
  below.feed(post(""));
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("", body);
  unsigned long count = 1;
  const unsigned char nothing = 0;
  // Zero bytes behind a non-null pointer are a message with an empty body, and it settles the
  // reply. Where pending output alone should move, the tests further down pass a null pointer
  // instead.
  ASSERT_EQ(eSuccess, filter->Write(0, &nothing, count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(kReplyHead + "Content-Length: 0\r\n\r\n", below.output());
}

// A missing length means no body here, not a body that runs until the connection closes, so the
// request completes at its blank line.
TEST_F(HTTP11FilterTest, PostWithoutLengthHasAnEmptyBody) {
  std::string body = "x";
  below.feed("POST /ve2.php HTTP/1.0\r\nHost: x\r\n\r\n");
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("", body);
}

TEST_F(HTTP11FilterTest, LengthFieldNameMustMatchWhole) {
  std::string body;
  // "Content" alone is another field; the request has no length and so
  // an empty body, and what follows is the next request.
  below.feed("POST /ve2.php HTTP/1.1\r\nContent: 3\r\n\r\n");
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("", body);
  // Same filter, next request: the first one needs no reply before the second can be read. The
  // lower-case name also shows that case does not matter when the length field is looked up.
  below.feed("POST /ve2.php HTTP/1.1\r\ncontent-length: 3\r\n\r\nxyz");
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("xyz", body);
}

// The length "5x" is refused as a whole although it starts with a digit and five bytes of body are
// there. A field line without a colon is refused in the same way.
TEST_F(HTTP11FilterTest, MalformedRequestsAreRefused) {
  std::string body;
  below.feed("POST /ve2.php HTTP/1.1\r\nContent-Length: 5x\r\n\r\nabcde");
  EXPECT_EQ(eInvalidMessage, read(body));
  CHTTP11Filter second;
  MemoryFilter secondBelow;
  second.setNextInChain(&secondBelow);
  secondBelow.feed("POST /ve2.php HTTP/1.1\r\nno colon here\r\n\r\n");
  unsigned char buffer[8];
  unsigned long count = 0;
  EXPECT_EQ(eInvalidMessage, second.Read(sizeof(buffer), buffer, count));
}

// Chunk sizes are hexadecimal: 3 gives "abc", and 10 is sixteen, which takes "0123456789abcdef".
// The text after the semicolon is skipped, the 0 chunk ends the data, and the trailer field is
// read past without showing up in the body.
TEST_F(HTTP11FilterTest, ChunkedRequestIsDecoded) {
  std::string body;
  below.feed(
      "POST /ve2.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n10;ext=1\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n");
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("abc0123456789abcdef", body);
}

// A body that does not fit is neither cut nor dropped. Ten bytes into room for nine gives
// eOutOfBounds and a count of 0, and the same message then comes out whole with room for exactly
// ten.
TEST_F(HTTP11FilterTest, BodyLargerThanCallerBufferStaysForALargerRead) {
  std::string body;
  below.feed(post("0123456789"));
  EXPECT_EQ(eOutOfBounds, read(body, 9));
  EXPECT_EQ("", body);
  ASSERT_EQ(eSuccess, read(body, 10));
  EXPECT_EQ("0123456789", body);
}

TEST_F(HTTP11FilterTest, PipelinedRequestsAreDeliveredWithoutNewInput) {
  std::string body;
  below.feed(post("first") + post("second"));
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("first", body);
  // Nothing more comes from below; the second request is already here.
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("second", body);
  // With both messages delivered the filter goes back to waiting. An empty buffer is no error and
  // no empty message.
  EXPECT_EQ(eTryLater, read(body));
}

TEST_F(HTTP11FilterTest, MessageThatCannotFitIsRefused) {
  std::string body;
  // The announced length alone is enough for the refusal: no body byte has arrived, and the
  // caller's room of 1 << 20 bytes would have held 200000.
  below.feed("POST /ve2.php HTTP/1.1\r\nContent-Length: 200000\r\n\r\n");
  EXPECT_EQ(eOutOfBounds, read(body));
  CHTTP11Filter second;
  MemoryFilter secondBelow;
  second.setNextInChain(&secondBelow);
  // A header that never ends: the field value alone is as long as the filter's buffer, so no blank
  // line can ever fit behind it.
  secondBelow.feed("POST /ve2.php HTTP/1.1\r\nX: " + std::string(CHTTP11Filter::kBufferSize, 'x'));
  std::vector<unsigned char> buffer(64);
  unsigned long count = 0;
  EStatus status = eTryLater;
  // The filter may take the input in several steps, so a few eTryLater results are allowed. The
  // bound of four makes endless waiting a failure and not a hang.
  for (int i = 0; i < 4 && status == eTryLater; ++i)
    status = second.Read(buffer.size(), buffer.data(), count);
  EXPECT_EQ(eOutOfBounds, status);
}

TEST_F(HTTP11FilterTest, PeerClosingIsReportedOnceBufferedMessagesAreOut) {
  std::string body;
  below.feed(post("last"));
  // The close is in place before the first read, so the filter has to hand out the complete
  // message first and report the end on the read after it.
  below.close();
  ASSERT_EQ(eSuccess, read(body));
  EXPECT_EQ("last", body);
  EXPECT_EQ(eConnectionWasClosed, read(body));
}

// Messages arriving a byte at a time give what they give whole: the parse
// goes on from where the last read stopped.
TEST_F(HTTP11FilterTest, MessagesArrivingByteByByteReadAsWhole) {
  // The chunked row puts an extension, a chunk whose data ends in a bare LF and a trailer field
  // into one message, so the parse is interrupted inside each of them.
  const struct {
    const char* name;
    std::string message;
    std::string body;
  } cases[] = {
      {"length", post("hello"), "hello"},
      {"chunked with trailer",
       "POST /ve2.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\n2\r\nde\n0\r\nX-Trailer: t\r\n\r\n",
       "abcde"},
      {"no length", "POST /ve2.php HTTP/1.0\r\nHost: x\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own filter, so no parse state is carried over from the row before.
    CHTTP11Filter server;
    MemoryFilter bytes;
    server.setNextInChain(&bytes);
    unsigned char buffer[64];
    unsigned long count = 0;
    EStatus status = eTryLater;
    for (std::size_t i = 0; i < c.message.size(); ++i) {
      bytes.feed(c.message.substr(i, 1));
      status = server.Read(sizeof(buffer), buffer, count);
      // Every proper prefix must ask for more. A success before the last byte would mean that the
      // end of the message was guessed.
      if (i + 1 < c.message.size()) ASSERT_EQ(eTryLater, status) << i;
    }
    ASSERT_EQ(eSuccess, status);
    EXPECT_EQ(c.body, std::string(reinterpret_cast<char*>(buffer), count));
  }
}

// A header as large as the buffer, a byte per read, costs time in
// proportion to its size (parsing it whole on every read took minutes).
TEST_F(HTTP11FilterTest, LargeHeaderByteByByteIsParsedOnce) {
  std::string message = "POST /ve2.php HTTP/1.1\r\n";
  // Each pad line has 69 bytes (7 + 60 + 2). The last one starts below kBufferSize - 100, so the
  // text ends at kBufferSize - 32 or less, and the 23 bytes added next still fit. The assertion
  // after them guards this sum.
  while (message.size() < CHTTP11Filter::kBufferSize - 100)
    message += "X-Pad: " + std::string(60, 'p') + "\r\n";
  message += "Content-Length: 2\r\n\r\nok";
  ASSERT_LE(message.size(), CHTTP11Filter::kBufferSize);
  unsigned char buffer[8];
  unsigned long count = 0;
  EStatus status = eTryLater;
  // The steady clock is not moved by changes of the system time, which could otherwise spoil the
  // measured span.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < message.size() && status == eTryLater; ++i) {
    below.feed(message.substr(i, 1));
    status = filter->Read(sizeof(buffer), buffer, count);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(eSuccess, status);
  EXPECT_EQ("ok", std::string(reinterpret_cast<char*>(buffer), count));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// On the server side a reply needs a request that Read has delivered. Without one, Write takes
// nothing, sends nothing and returns eMoreData, and each delivered request allows one plain reply.
TEST_F(HTTP11FilterTest, ServerWriteNeedsARequest) {
  unsigned long count = 7;
  EXPECT_EQ(eMoreData, write("early", &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ("", below.output());
  std::string body;
  below.feed(post("ping"));
  ASSERT_EQ(eSuccess, read(body));
  ASSERT_EQ(eSuccess, write("pong", &count));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(kReplyHead + "Content-Length: 4\r\n\r\npong", below.output());
  // The reply is settled: a second write has nothing to answer.
  EXPECT_EQ(eMoreData, write("again", &count));
  EXPECT_EQ(0u, count);
}

// Between segment start and end each Write becomes one chunk, its size in hexadecimal: 16 bytes
// give "10" and 300 give "12c" (256 + 32 + 12). The head goes out once, before the first chunk,
// and the end call adds the closing 0 chunk.
TEST_F(HTTP11FilterTest, SegmentedReplyIsChunked) {
  std::string body;
  below.feed(post("q"));
  ASSERT_EQ(eSuccess, read(body));
  ASSERT_EQ(eSuccess, filter->notifySegmentedWriteStart());
  const std::string a(16, 'a');
  const std::string b(300, 'b');
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, write(a, &count));
  EXPECT_EQ(16u, count);
  ASSERT_EQ(eSuccess, write(b, &count));
  EXPECT_EQ(300u, count);
  ASSERT_EQ(eSuccess, filter->notifySegmentedWriteEnd());
  EXPECT_EQ(kReplyHead + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + a + "\r\n12c\r\n" + b +
                "\r\n0\r\n\r\n",
            below.output());
  // A new segmented write starts a new reply head.
  below.output().clear();
  // No new request is read before this, so a segmented write goes ahead where a plain one would
  // return eMoreData.
  ASSERT_EQ(eSuccess, filter->notifySegmentedWriteStart());
  ASSERT_EQ(eSuccess, write("z", &count));
  // WriteLastSegment sends its own chunk and the closing 0 chunk together, so no
  // notifySegmentedWriteEnd follows.
  ASSERT_EQ(eSuccess, filter->WriteLastSegment(1, reinterpret_cast<const unsigned char*>("y"),
                                               count));
  EXPECT_EQ(kReplyHead + "Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n1\r\ny\r\n0\r\n\r\n",
            below.output());
}

// The head waits for the first chunk. Start and end with nothing between them therefore leave
// neither a head nor a closing chunk below.
TEST_F(HTTP11FilterTest, SegmentEndWithoutChunksSendsNothing) {
  ASSERT_EQ(eSuccess, filter->notifySegmentedWriteStart());
  ASSERT_EQ(eSuccess, filter->notifySegmentedWriteEnd());
  EXPECT_EQ("", below.output());
}

TEST_F(HTTP11FilterTest, OutputTheFilterBelowDidNotTakeGoesOutFirst) {
  std::string body;
  below.feed(post("1"));
  ASSERT_EQ(eSuccess, read(body));
  // Less than the reply head, so the first write is certain to leave output waiting in the filter.
  below.limitWrites(10);
  unsigned long count = 0;
  // Accepted, but only partly sent: the caller must come back.
  EXPECT_EQ(eMoreData, write("reply-one", &count));
  // The count covers all nine bytes of "reply-one" despite eMoreData: the filter owns them now,
  // and writing them again would send them twice.
  EXPECT_EQ(9u, count);
  below.limitWrites(0);
  // While old output is stuck nothing new is accepted, which the count of 0 tells the caller.
  EXPECT_EQ(eMoreData, write("more", &count));
  EXPECT_EQ(0u, count);
  below.unlimitWrites();
  unsigned long flushed = 5;
  // A null pointer with length 0 adds no message and only pushes out what is waiting. It reports
  // eSuccess once nothing is left.
  EXPECT_EQ(eSuccess, filter->Write(0, nullptr, flushed));
  EXPECT_EQ(0u, flushed);
  EXPECT_EQ(kReplyHead + "Content-Length: 9\r\n\r\nreply-one", below.output());
  // The reply went with the first write: nothing is owed any more.
  EXPECT_EQ(eMoreData, write("more", &count));
}

TEST_F(HTTP11FilterTest, ClientRequestBytes) {
  // Setting a host makes the filter the client side: writes now become POST requests and need no
  // request read beforehand.
  ASSERT_EQ(eSuccess, filter->SetHost("tunnel.example", 8080, "", ""));
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, write("data", &count));
  // The count is in body bytes. The header that the filter adds is not included.
  EXPECT_EQ(4u, count);
  EXPECT_EQ(
      "POST http://tunnel.example:8080/ve2.php HTTP/1.1\r\n"
      "Accept: */*\r\n"
      "Accept-Language: en-us\r\n"
      "User-Agent: Mozilla/4.0\r\n"
      "Pragma: no-cache\r\n"
      "Content-Length: 4\r\n"
      "Host: tunnel.example:8080\r\n"
      "\r\n"
      "data",
      below.output());
}

TEST_F(HTTP11FilterTest, ClientRequestCarriesCredentials) {
  // The address is a number with its first part in the highest byte: 0x7F000001 is 127.0.0.1. Port
  // 80 is written into the target even though it is the default for http.
  ASSERT_EQ(eSuccess, filter->SetHost(0x7F000001, 80, "bob", "pw"));
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, write("x", &count));
  EXPECT_NE(std::string::npos, below.output().find("POST http://127.0.0.1:80/ve2.php HTTP/1.1\r\n"));
  EXPECT_NE(std::string::npos, below.output().find("\r\nAuthorization:  user  bob:pw\r\n"));
}

TEST_F(HTTP11FilterTest, ClientSendsAnEmptyPost) {
  ASSERT_EQ(eSuccess, filter->SetHost("h", 1, "", ""));
  unsigned long count = 9;
  const unsigned char nothing = 0;
  ASSERT_EQ(eSuccess, filter->Write(0, &nothing, count));
  EXPECT_EQ(0u, count);
  EXPECT_NE(std::string::npos, below.output().find("Content-Length: 0\r\nHost: h:1\r\n\r\n"));
  // Cleared so that the next check sees only what the null write adds, which is nothing.
  below.output().clear();
  ASSERT_EQ(eSuccess, filter->Write(0, nullptr, count));
  EXPECT_EQ("", below.output());
}

// A message, header included, never grows past the buffer here. The filter takes as much data as
// still fits, announces just that part as Content-Length and returns its size, so the caller knows
// where to go on.
TEST_F(HTTP11FilterTest, ClientWriteTakesWhatFitsOneMessage) {
  ASSERT_EQ(eSuccess, filter->SetHost("h", 1, "", ""));
  const std::string big(CHTTP11Filter::kBufferSize, 'd');
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, write(big, &count));
  EXPECT_LT(count, big.size());
  EXPECT_EQ(CHTTP11Filter::kBufferSize, below.output().size());
  EXPECT_NE(std::string::npos,
            below.output().find("Content-Length: " + std::to_string(count) + "\r\n"));
}

// One server answer and what the client side makes of it. The pieces are fed one by one before the
// first read, and the body stays empty in each row that does not end in eSuccess.
struct ReplyCase {
  const char* name;
  std::vector<std::string> pieces;
  bool closeAfter;
  EStatus result;
  std::string body;
};

// Test names show the case name, not its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class HTTP11ClientReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HTTP11ClientReply, Read) {
  const ReplyCase& c = GetParam();
  CHTTP11Filter filter;
  MemoryFilter below;
  filter.setNextInChain(&below);
  ASSERT_EQ(eSuccess, filter.SetHost("h", 80, "", ""));
  for (const auto& piece : c.pieces) below.feed(piece);
  if (c.closeAfter) below.close();
  std::vector<unsigned char> buffer(4096);
  unsigned long count = 0;
  // Up to one read more than there are pieces: UntilClose has two, which leaves a third read to
  // notice the close that ends its body.
  EStatus status = eTryLater;
  // One read per piece that arrived, as readiness would drive it.
  for (std::size_t i = 0; i <= c.pieces.size() && status == eTryLater; ++i)
    status = filter.Read(buffer.size(), buffer.data(), count);
  EXPECT_EQ(c.result, status);
  EXPECT_EQ(c.body, std::string(reinterpret_cast<const char*>(buffer.data()), count));
}

// The rows cover the three ways a body ends: by length, by the 0 chunk, or by the close when the
// header gives neither. In the last case an open connection means eTryLater. Error statuses become
// results of their own (404 eNotFound, 408 eTimeout, 500 eFail), and the 408 and 500 rows do not
// wait for a close.
const ReplyCase kReplies[] = {
    {"ContentLength", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, false, eSuccess, "abc"},
    {"Http10", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"}, false, eSuccess, "hi"},
    {"InPieces", {"HTTP/1.1 20", "0 OK\r\nContent-Le", "ngth: 4\r\n\r\nab", "cd"}, false,
     eSuccess, "abcd"},
    {"EmptyBody", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, eSuccess, ""},
    {"Chunked",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n"},
     false, eSuccess, "hello!"},
    {"ChunkedIncomplete", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
     false, eTryLater, ""},
    {"UntilClose", {"HTTP/1.0 200 OK\r\n\r\nall of ", "it"}, true, eSuccess, "all of it"},
    {"UntilCloseStillOpen", {"HTTP/1.0 200 OK\r\n\r\npart"}, false, eTryLater, ""},
    {"NotFound", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, false, eNotFound, ""},
    {"RequestTimeout", {"HTTP/1.1 408 Request Timeout\r\n\r\n"}, false, eTimeout, ""},
    {"ServerError", {"HTTP/1.1 500 Internal Server Error\r\n\r\n"}, false, eFail, ""},
    {"NotHttp", {"SSH-2.0-OpenSSH\r\n"}, false, eInvalidMessage, ""},
    {"StatusLineIncomplete", {"HTTP/1.1 200"}, false, eTryLater, ""},
    {"ClosedBeforeReply", {}, true, eConnectionWasClosed, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, HTTP11ClientReply, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and wants them unique, so the rows are named without blanks.
                           return std::string(info.param.name);
                         });

}  // namespace
