// EncodeType 2 over a long run: the client against a second communicator in
// a child process that plays the service node (the compressor is this
// system's own, so no outside stand-in can speak it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "MsgTestSupport.h"
#include "VE2Service/CommunicatorAcceptor.h"

using msgtest::ServiceClient;

namespace {

const unsigned short kEcho = 500;

// The service side: answers the login with EncodeType 2, keys its codecs
// the other way round, and echoes every kEcho message. Runs in the child.
class NodeSide : public CCommandHandler {
 public:
  explicit NodeSide(CCommunicator* communicator) : m_communicator(communicator) {}

  EStatus HandleMessage(CMsgSockHandler* handler, const CMessageHeader& header, CMessageStream& body) override {
    if (header.Command.Get() == CLoginMsg::kCommand) return answerLogin(handler);
    std::string text(reinterpret_cast<const char*>(body.getRealBuffer() + body.getPos()), body.getValidBytesLeft());
    return send(handler, kEcho, text);
  }

 private:
  EStatus send(CMsgSockHandler* handler, unsigned short command, const std::string& body) {
    CMessageStream stream;
    EStatus status = m_communicator->CreateNewMessageStream(stream);
    if (status != eSuccess) return status;
    stream.write(body.data(), static_cast<long>(body.size()));
    status = m_communicator->SendMessage(handler, CMsgAddr(2000), CMsgAddr(), command, stream.getBuffer(),
                                         ePriorityNormal);
    m_communicator->ReleaseMessageStream(stream);
    return status;
  }

  EStatus answerLogin(CMsgSockHandler* handler) {
    CLoginReplyMsg reply;
    reply.CID = 2000;
    reply.EncodeType = 2;
    unsigned char random[40];
    std::random_device device;
    for (unsigned char& byte : random) byte = static_cast<unsigned char>(device());
    reply.RandomBuffer.copyBuffer(random, 40);
    CMessageStream stream;
    m_communicator->CreateNewMessageStream(stream);
    reply.Write(stream);
    EStatus status = m_communicator->SendMessage(handler, CMsgAddr(2000), CMsgAddr(), CLoginReplyMsg::kCommand,
                                                 stream.getBuffer(), ePriorityNormal);
    m_communicator->ReleaseMessageStream(stream);
    // The reply went out in clear; from now on both directions are coded.
    SSessionSecrets secrets;
    DeriveSessionSecrets(random, 40, secrets);
    CCompressEncoder* encoder = new CCompressEncoder;
    encoder->Initialize(secrets.decoderKey, secrets.decoderSeed);
    CCompressDecoder* decoder = new CCompressDecoder;
    decoder->Initialize(secrets.encoderKey, secrets.encoderSeed);
    handler->SetEncoder(encoder);
    handler->SetDecoder(decoder);
    return status;
  }

  CCommunicator* m_communicator;
};

// A node takes both login (type 4) and request (type 2) messages, so it
// checks no destinations.
class NodeAcceptor : public CCommunicatorAcceptor {
 public:
  using CCommunicatorAcceptor::CCommunicatorAcceptor;
  CMsgSockHandler* createHandler() const override {
    return new CMsgSockHandler(communicator, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  CCommunicator* communicator = nullptr;
};

[[noreturn]] void runNode(int portPipe) {
  msgtest::Allocator allocator;
  {
    CCommunicator communicator(CMsgAddr(2, 1), &allocator, new CNoForwardRoutingStrategy());
    NodeSide node(&communicator);
    communicator.RegisterCommandHandler(CLoginMsg::kCommand, &node, false, true);
    communicator.RegisterCommandHandler(kEcho, &node, false, true);
    sti::CTCPListenSocket* listener = new sti::CTCPListenSocket;
    NodeAcceptor acceptor(&communicator);
    acceptor.communicator = &communicator;
    if (listener->Listen(sti::CFullIPAddress("127.0.0.1", 0), 4) != eSuccess ||
        communicator.RegisterAcceptor(listener, &acceptor) != eSuccess)
      _exit(2);
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(listener->GetHandle(), reinterpret_cast<sockaddr*>(&address), &size);
    unsigned short port = ntohs(address.sin_port);
    if (write(portPipe, &port, sizeof(port)) != sizeof(port)) _exit(3);
    close(portPipe);
    // Serve until the parent goes away (it closes the connection and then
    // kills us at the latest when the test ends).
    for (int pass = 0; pass < 60 * 200 && getppid() != 1; ++pass) sti::Dispatcher()->HandleEvents(5);
    sti::Dispatcher()->Close();
  }
  _exit(0);
}

}  // namespace

TEST(CompressedSessionTest, LongRunBothWays) {
  setenv("DROVANA_SERVICE_KEY_MIX", msgtest::randomKeyMix().c_str(), 1);
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    runNode(pipeEnds[1]);
  }
  close(pipeEnds[1]);
  unsigned short port = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(port)), read(pipeEnds[0], &port, sizeof(port)));
  close(pipeEnds[0]);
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
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
}
