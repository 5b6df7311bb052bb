// Address and URL values: numeric forms, ordering, printing, serialised
// form, name resolution (loopback and names that fail without a query) and
// URL parsing and formatting as a table.

#include "sti/Address.h"

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The stream is built from a pointer to the buffer, so both typedefs carry the same size argument
// and have to change together.
typedef sti::CSmartBuffer<1272> Packet;
typedef sti::CSmartBufferStream<1272> PacketStream;

const unsigned int kLoopback = 0x7F000001u;

// A name the resolver library refuses before asking any server: one label
// longer than the 63 characters a name may have.
std::string nameThatCannotExist() { return std::string(64, 'a') + ".invalid"; }

}  // namespace

TEST(IPAddress, NumericForms) {
  sti::CIPAddress address(1, 2, 3, 4);
  EXPECT_EQ(address.str(), "1.2.3.4");
  EXPECT_EQ(address.Get(), 0x01020304u);
  EXPECT_EQ(address.GetNetOrder(), 0x04030201u);
  EXPECT_TRUE(address.IsValid());

  EXPECT_EQ(sti::CIPAddress().Get(), 0u);
  EXPECT_EQ(sti::CIPAddress(0).Get(), 0u);
  EXPECT_EQ(sti::CIPAddress(0xC0A80114u).str(), "192.168.1.20");
  // All ones is the one value shown here to be invalid, and it is also what a failed Set(text)
  // leaves behind.
  EXPECT_FALSE(sti::CIPAddress(0xFFFFFFFFu).IsValid());

  sti::CIPAddress assigned;
  assigned = 0x0A000005u;
  EXPECT_EQ(assigned.str(), "10.0.0.5");
  assigned.Set(255, 0, 0, 1);
  EXPECT_EQ(assigned.Get(), 0xFF000001u);
  std::ostringstream out;
  out << assigned;
  EXPECT_EQ(out.str(), "255.0.0.1");
}

TEST(IPAddress, SerialisedLeastSignificantByteFirst) {
  Packet packet;
  PacketStream writer(&packet, sti::eStreamWrite, 0);
  ASSERT_EQ(sti::CIPAddress(1, 2, 3, 4).Write(writer), eSuccess);
  ASSERT_EQ(sti::CIPPort(52228).Write(writer), eSuccess);
  // Four address bytes and two port bytes, with no padding or length in front.
  ASSERT_EQ(packet.getValidSize(), 6u);
  const unsigned char* bytes = packet.getBuffer();
  // Port 52228 is 0xCC04, so its low byte 04 comes before CC, just as the address starts with its
  // last octet.
  EXPECT_EQ(std::string(bytes, bytes + 6), std::string("\x04\x03\x02\x01\x04\xCC", 6));

  PacketStream reader(&packet, sti::eStreamRead, 0);
  sti::CFullIPAddress full;
  // The full address is read from bytes that an address and a port wrote separately, so this also
  // fixes its layout as address first, then port.
  ASSERT_EQ(full.Read(reader), eSuccess);
  EXPECT_EQ(full, sti::CFullIPAddress(0x01020304u, 52228));

  // Five bytes are one short of a full address.
  ASSERT_EQ(packet.resize(5), eSuccess);
  // The first read left the stream at the end of the data. Without going back to position 0 the
  // next read would fail for that reason and not because the port lacks its second byte.
  reader.rewind(sti::eStreamRead, 0);
  EXPECT_EQ(full.Read(reader), eFail);
}

TEST(IPAddress, ResolvesLoopback) {
  for (const char* text : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(text);
    sti::CIPAddress address;
    testing::internal::CaptureStdout();
    EStatus status = address.Set(text);
    // The capture ends before the checks, since a failure message printed during it would land in
    // the captured text. GoogleTest also allows only one stdout capture at a time.
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, eSuccess);
    EXPECT_TRUE(address.IsValid());
    EXPECT_EQ(address.Get(), kLoopback);
    // Said only the first time in this process (see the next case).
    if (!printed.empty()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(printed.rfind("IP addresses: ", 0), 0u) << printed;
      // The line is searched and not compared whole, which leaves room for a resolver that returns
      // further addresses. Each address is followed by a space.
      EXPECT_NE(printed.find("127.0.0.1 "), std::string::npos) << printed;
      EXPECT_EQ(printed.back(), '\n');
    }
  }
}

// A name resolved again and again (a client retrying while its service is
// down) has its addresses said once, in one line; another name is said in
// its turn. Names no other case resolves: addresses of the loopback range
// of this case's own.
TEST(IPAddress, SaysWhatANameResolvesToOnce) {
  static int round = 0;
  ++round;
  const std::string first = "127.83." + std::to_string(round) + ".1";
  const std::string second = "127.83." + std::to_string(round) + ".2";
  const std::string firstLine = "IP addresses: " + first + " \n";
  const std::string secondLine = "IP addresses: " + second + " \n";
  // A null printed pointer means the step must stay silent. The fourth step returns to the first
  // name after the second was said, which would fail if only the latest name were remembered.
  const struct {
    const std::string* text;
    const std::string* printed;
  } steps[] = {{&first, &firstLine}, {&first, nullptr}, {&second, &secondLine}, {&first, nullptr}, {&second, nullptr}};
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(++n) + " " + *step.text);
    sti::CIPAddress address;
    testing::internal::CaptureStdout();
    EXPECT_EQ(address.Set(step.text->c_str()), eSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), step.printed ? *step.printed : std::string());
    // Silence concerns the output only: the address is still filled in on each step.
    EXPECT_EQ(address.str(), *step.text);
  }
}

TEST(IPAddress, UnresolvableTextLeavesTheInvalidAddress) {
  // The table below stores a pointer into this string, so it has to live as long as the loop.
  std::string impossible = nameThatCannotExist();
  const char* texts[] = {"", impossible.c_str(), nullptr};
  for (const char* text : texts) {
    SCOPED_TRACE(text ? text : "(null)");
    // Starting from a valid address shows that a failed Set overwrites the old value instead of
    // keeping it.
    sti::CIPAddress address(10, 0, 0, 1);
    testing::internal::CaptureStdout();
    EStatus status = address.Set(text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, eNotFound);
    EXPECT_FALSE(address.IsValid());
    EXPECT_EQ(address.Get(), 0xFFFFFFFFu);
  }
}

TEST(FullHostAddress, ResolvesOnEveryCall) {
  sti::CFullHostAddress host("127.0.0.1", 1864);
  EXPECT_EQ(host.GetPort(), 1864);
  testing::internal::CaptureStdout();
  EXPECT_EQ(host.GetIPAddress().Get(), kLoopback);
  host.SetHost(nameThatCannotExist());
  EXPECT_FALSE(host.GetIPAddress().IsValid());
  host.SetHost("");
  EXPECT_FALSE(host.GetIPAddress().IsValid());
  // The output is dropped unchecked, because whether the loopback line appears depends on which
  // cases ran earlier in the process.
  testing::internal::GetCapturedStdout();

  sti::CFullHostAddress copy = host;
  copy.SetPort(80);
  EXPECT_EQ(host.GetPort(), 1864);
  EXPECT_EQ(sti::CFullHostAddress().GetPort(), 0);
  EXPECT_TRUE(sti::CFullHostAddress().GetHost().empty());
}

TEST(FullIPAddress, FromTextAndParts) {
  testing::internal::CaptureStdout();
  sti::CFullIPAddress fromText("127.0.0.1", 80);
  sti::CFullIPAddress unresolved(nameThatCannotExist().c_str(), 80);
  sti::CFullIPAddress set;
  EXPECT_EQ(set.Set("localhost", 81), eSuccess);
  // Only the host part fails here. The address becomes invalid while port 81 from the call before
  // stays, as checked below.
  EXPECT_EQ(set.SetHost(""), eNotFound);
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(fromText.GetIP(), kLoopback);
  EXPECT_EQ(fromText.GetPort(), 80);
  EXPECT_FALSE(unresolved.GetAddress().IsValid());
  EXPECT_EQ(set.GetPort(), 81);
  EXPECT_FALSE(set.GetAddress().IsValid());

  sti::CFullIPAddress parts;
  parts.SetIP(10, 0, 0, 5);
  parts.SetPort(52228);
  EXPECT_EQ(parts.GetIPNetOrder(), 0x0500000Au);
  EXPECT_EQ(parts.GetPortNetOrder(), 0x04CC);
  EXPECT_EQ(parts, sti::CFullIPAddress(sti::CIPAddress(10, 0, 0, 5), sti::CIPPort(52228)));
  EXPECT_EQ(sti::CFullIPAddress(), sti::CFullIPAddress(0, 0));
}

TEST(FullIPAddress, PrintsInBrackets) {
  std::ostringstream out;
  out << sti::CFullIPAddress(sti::CIPAddress(10, 0, 0, 5), 52228);
  EXPECT_EQ(out.str(), "[10.0.0.5:52228]");
  std::ostringstream port;
  port << sti::CIPPort(65535);
  EXPECT_EQ(port.str(), "65535");
}

TEST(FullIPAddress, OrderedByAddressThenPort) {
  struct Case {
    sti::CFullIPAddress smaller;
    sti::CFullIPAddress larger;
  } cases[] = {
      {{sti::CIPAddress(10, 0, 0, 1), 9000}, {sti::CIPAddress(10, 0, 0, 2), 1}},
      {{sti::CIPAddress(10, 0, 0, 1), 1}, {sti::CIPAddress(10, 0, 0, 1), 2}},
      {{sti::CIPAddress(10, 0, 0, 1), 32767}, {sti::CIPAddress(10, 0, 0, 1), 65535}},
      {{sti::CIPAddress(127, 0, 0, 1), 1}, {sti::CIPAddress(128, 0, 0, 1), 1}},
  };
  for (const Case& c : cases) {
    std::ostringstream trace;
    trace << c.smaller << " < " << c.larger;
    SCOPED_TRACE(trace.str());
    EXPECT_TRUE(c.smaller < c.larger);
    EXPECT_FALSE(c.larger < c.smaller);
    EXPECT_TRUE(c.smaller != c.larger);
  }
  // The repeated {kLoopback, 2} is equivalent to the first, so the set keeps two of the three
  // entries.
  std::set<sti::CFullIPAddress> peers{{kLoopback, 2}, {kLoopback, 1}, {kLoopback, 2}};
  EXPECT_EQ(peers.size(), 2u);
}

TEST(URL, ParsesAndFormatsAsInTheTable) {
  // Five characters over the limit of 100, so exactly "aaaaa" spills into the path.
  const std::string longHost(105, 'a');
  struct Case {
    std::string text;
    EStatus status;
    const char* protocol;
    const char* user;
    std::string host;
    // Zero stands for no port, and getURL() then writes none. A colon with no digits also gives
    // zero, while an explicit 0, a leading zero, a value above 65535 or a non-digit is refused.
    unsigned short port;
    std::string path;
    std::string formatted;  // getURL() after a successful parse
  } cases[] = {
      {"http://h:8080/a.php?x=1", eSuccess, "http", "", "h", 8080, "/a.php?x=1",
       "http://h:8080/a.php?x=1"},
      {"h/p", eSuccess, "http", "", "h", 0, "/p", "http://h/p"},
      {"ftp://u@h/", eSuccess, "ftp", "u", "h", 0, "/", "ftp://h/"},
      {"http://h:/x", eSuccess, "http", "", "h", 0, "/x", "http://h/x"},
      {"http://h:", eSuccess, "http", "", "h", 0, "", "http://h"},
      {"http://h:65535/", eSuccess, "http", "", "h", 65535, "/", "http://h:65535/"},
      {"http://h:1", eSuccess, "http", "", "h", 1, "", "http://h:1"},
      {"http://h/p@q", eSuccess, "http", "", "h", 0, "/p@q", "http://h/p@q"},
      {"abcdefghijklmnopqrs://h/p", eSuccess, "abcdefghijklmnopqrs", "", "h", 0, "/p",
       "abcdefghijklmnopqrs://h/p"},
      // A scheme of 20 characters is no protocol: it becomes the host.
      {"abcdefghijklmnopqrst://h/p", eSuccess, "http", "", "abcdefghijklmnopqrst", 0, "//h/p",
       "http://abcdefghijklmnopqrst//h/p"},
      // A host is cut after 100 characters; the rest starts the path.
      {"http://" + longHost + "/p", eSuccess, "http", "", std::string(100, 'a'), 0, "aaaaa/p",
       "http://" + longHost + "/p"},
      {"", eSuccess, "http", "", "", 0, "", "http://"},
      {"http://h:0/x", eOutOfBounds, "http", "", "h", 0, "", ""},
      {"http://h:0", eOutOfBounds, "http", "", "h", 0, "", ""},
      {"http://h:080/", eOutOfBounds, "http", "", "h", 0, "", ""},
      {"http://h:65536/", eOutOfBounds, "http", "", "h", 0, "", ""},
      {"http://h:99999999999999999999999/", eOutOfBounds, "http", "", "h", 0, "", ""},
      {"http://h:80x/", eOutOfBounds, "http", "", "h", 0, "", ""},
      {"http://h:x", eOutOfBounds, "http", "", "h", 0, "", ""},
      // The user step backs off at ':' so the user name becomes the host.
      {"http://user:pw@h/", eOutOfBounds, "http", "", "user", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sti::URL url;
    EXPECT_EQ(url.parseUrl(c.text), c.status);
    EXPECT_EQ(url.getProtocol(), c.protocol);
    EXPECT_EQ(url.getUser(), c.user);
    EXPECT_EQ(url.getHost(), c.host);
    EXPECT_EQ(url.getPort(), c.port);
    // After a failure the protocol, user and host found before the bad port are still set and the
    // port is 0. The path and the formatted text are not compared for such rows.
    if (c.status != eSuccess) continue;
    EXPECT_EQ(url.getPath(), c.path);
    EXPECT_EQ(url.getURL(), c.formatted);
    // The constructor parses the same way.
    sti::URL constructed(c.text);
    EXPECT_EQ(constructed.getURL(), c.formatted);
  }
}

// The second text has only a host, so a protocol, user, port or path left over from the first
// would show up in the checks.
TEST(URL, SetUrlStartsFromScratch) {
  sti::URL url("ftp://u@h:81/x");
  ASSERT_EQ(url.getPort(), 81);
  EXPECT_EQ(url.setUrl("k"), eSuccess);
  EXPECT_EQ(url.getProtocol(), "http");
  EXPECT_EQ(url.getUser(), "");
  EXPECT_EQ(url.getHost(), "k");
  EXPECT_EQ(url.getPort(), 0);
  EXPECT_EQ(url.getPath(), "");
}

TEST(URL, BuiltFromParts) {
  EXPECT_EQ(sti::URL().getURL(), "http://");
  EXPECT_EQ(sti::URL("h", 81, "/p").getURL(), "http://h:81/p");
  // The form without a port behaves like port 0: nothing is written between host and path.
  EXPECT_EQ(sti::URL("h", "/p").getURL(), "http://h/p");
  EXPECT_EQ(sti::URL("h", "/p").getPort(), 0);
  sti::URL full("https", "h", 443, "/");
  EXPECT_EQ(full.getURL(), "https://h:443/");
  sti::URL copy = full;
  EXPECT_EQ(copy.getURL(), "https://h:443/");
  // Without a host no port is written.
  EXPECT_EQ(sti::URL("", 80, "/p").getURL(), "http:///p");
}
