// EncodeType 2 over a long run: the client against a second communicator in
// a child process that plays the service node (the compressor is this
// system's own, so no outside stand-in can speak it).

#include <random>

#include <gtest/gtest.h>

#include "ForkedNode.h"
#include "MsgTestSupport.h"

using msgtest::ServiceClient;

using forkednode::kEcho;

// Bounces one message at a time off the forked node and checks that each body comes back unchanged
// through the compressing codecs. The login callback sends the first message, and each echo, once
// compared with what was sent, triggers the next. One shared string holds the body in flight, so a
// new message may only go out after the comparison. The counter of echoes sets the size and
// content of each body and ends the run.
TEST(CompressedSessionTest, LongRunBothWays) {
  // Set before the fork, so that the child inherits the same value.
  setenv("DROVANA_SERVICE_KEY_MIX", msgtest::randomKeyMix().c_str(), 1);
  pid_t child = -1;
  const unsigned short port = forkednode::startNode(child);
  ASSERT_NE(0, port);
  {
    ServiceClient session(port);
    ASSERT_FALSE(session.socketGone);
    std::mt19937 random(11);
    const int frames = nettest::underSanitizer() ? 600 : 3000;
    int received = 0;
    std::string lastSent;
    SCompressionStats previous;
    bool statsGrew = true;
    auto sendNext = [&] {
      const size_t size = received % 97 == 0 ? 12000 : random() % 3000;
      lastSent.assign(size, ' ');
      // Counts 0, 4, 8 and so on give random bytes, the rest text. The step of 7 through 21
      // characters repeats just three of them: count 1 picks indexes 1, 8 and 15, so the body runs
      // "rsfrsf".
      const bool text = received % 4 != 0;
      for (size_t i = 0; i < size; ++i)
        lastSent[i] = text ? "drovana shares files "[(i * 7 + received) % 21] : static_cast<char>(random());
      CMessageStream stream;
      session.client.communicator.CreateNewMessageStream(stream);
      stream.write(lastSent.data(), static_cast<long>(lastSent.size()));
      EXPECT_EQ(eSuccess, session.client.communicator.SendMessage(CMsgAddr(2, 0xfffc), CMsgAddr(), kEcho,
                                                                  stream.getBuffer(), ePriorityNormal));
      session.client.communicator.ReleaseMessageStream(stream);
    };
    session.client.record(kEcho);
    // The capture copies the old callback before the assignment replaces it; calling it first
    // keeps the login working.
    session.client.recorder.onMessage = [&, login = session.client.recorder.onMessage](
                                            CMsgSockHandler* from, const CMessageHeader& header, CMessageStream& body) {
      login(from, header, body);
      if (header.Command.Get() != kEcho) return;
      EXPECT_EQ(kMessageHeaderSize + lastSent.size(), header.MessageLength);
      EXPECT_EQ(lastSent.size(), body.getValidBytesLeft());
      EXPECT_EQ(0, memcmp(lastSent.data(), body.getRealBuffer() + body.getPos(), lastSent.size()));
      session.client.recorder.messages.clear();
      SCompressionStats now;
      from->getCompressionStats(now);
      // One echo that leaves any of the four totals unchanged makes this false for good.
      statsGrew = statsGrew && now.SentUncompressed > previous.SentUncompressed &&
                  now.ReceivedUncompressed > previous.ReceivedUncompressed && now.SentCompressed > previous.SentCompressed &&
                  now.ReceivedCompressed > previous.ReceivedCompressed;
      previous = now;
      if (++received < frames) sendNext();
    };
    session.onLogin = sendNext;
    ASSERT_EQ(eSuccess, session.login());
    EXPECT_TRUE(nettest::pumpUntil([&] { return received == frames || session.socketGone; }, 60000, 5));
    EXPECT_EQ(frames, received);
    EXPECT_EQ(2, session.loginReply.EncodeType);
    EXPECT_TRUE(statsGrew);
    // Compressible traffic came out smaller than it went in.
    EXPECT_LT(previous.SentCompressed, previous.SentUncompressed);
    EXPECT_LT(previous.ReceivedCompressed, previous.ReceivedUncompressed);
  }
  // The session's scope has ended, so the client is gone before the node is killed and reaped.
  forkednode::stopNode(child);
}
