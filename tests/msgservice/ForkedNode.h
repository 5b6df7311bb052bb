#pragma once

// A service node played by a second communicator in a child process, for
// the compressing session (whose compressor no outside stand-in speaks):
// answers the node-list request with itself, the login with EncodeType 2
// (then codes both ways), keep-alives, online messages (back to the sender)
// and an echo command; when asked, it spoils one bit of its answer to each
// statistics message, as a line fault would. Fork it before the test starts
// any library thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "MsgTestSupport.h"
#include "VE2Service/CommunicatorAcceptor.h"

namespace forkednode {

static const unsigned short kEcho = 500;

// Codes as the session's encoder does, then flips one bit of the next frame
// when told to.
class SpoilingEncoder : public IMsgEncoder {
 public:
  explicit SpoilingEncoder(IMsgEncoder* inner) : m_inner(inner) {}
  EStatus EncodeMessage(const CMessageData& message, const CSocketData& socket) override {
    EStatus status = m_inner->EncodeMessage(message, socket);
    if (status == eSuccess && spoilNext && message.buffer->getValidSize() > 10) {
      message.buffer->getBuffer()[10] ^= 0x40;
      spoilNext = false;
    }
    return status;
  }
  EStatus getCompressionStats(unsigned long long& uncompressed, unsigned long long& compressed) const override {
    return m_inner->getCompressionStats(uncompressed, compressed);
  }
  bool spoilNext = false;

 private:
  std::unique_ptr<IMsgEncoder> m_inner;
};

// The service side: answers the login with EncodeType 2, keys its codecs
// the other way round, and echoes every kEcho message. Runs in the child.
class NodeSide : public CCommandHandler {
 public:
  explicit NodeSide(CCommunicator* communicator) : m_communicator(communicator) {}

  unsigned short port = 0;
  bool spoilStatisticsAnswers = false;

  EStatus HandleMessage(CMsgSockHandler* handler, const CMessageHeader& header, CMessageStream& body) override {
    std::string text(reinterpret_cast<const char*>(body.getRealBuffer() + body.getPos()), body.getValidBytesLeft());
    switch (header.Command.Get()) {
      case CLoginMsg::kCommand:
        return answerLogin(handler);
      case CAvailableSNListReqMsg::kCommand: {
        CSNList nodes(1);
        nodes[0].IP = 0x7F000001u;
        nodes[0].PortNo = port;
        CAvailableSNListReplyMsg reply;
        reply.SNList = &nodes;
        reply.SNConnectMaxWaitTime = 1;
        return sendMessage(handler, reply);
      }
      case CKeepAliveMsg::kCommand: {
        CKeepAliveReplyMsg reply;
        reply.OnlineUsers = 3;
        return sendMessage(handler, reply);
      }
      case CSendOnlineFileMsg::kCommand: {
        CSendOnlineFileMsg message;
        if (message.Read(body) != eSuccess) return eFail;
        CSendOnlineFileReplyMsg reply;
        reply.UserGUID = message.UserGUID;
        reply.ContextID = message.ContextID;
        reply.MessageSent = true;
        sendMessage(handler, reply);
        COnlineFileNotifyMsg notify;
        notify.SenderGUID = message.UserGUID;
        notify.ContextID = message.ContextID;
        notify.XML = message.XML;
        return sendMessage(handler, notify);
      }
      case CSendStatisticsMsg::kCommand:
        if (spoilStatisticsAnswers && m_encoder) m_encoder->spoilNext = true;
        return send(handler, kEcho, text);
      default:
        return send(handler, kEcho, text);
    }
  }

  template <class T>
  EStatus sendMessage(CMsgSockHandler* handler, const T& message) {
    CMessageStream stream;
    EStatus status = m_communicator->CreateNewMessageStream(stream);
    if (status != eSuccess) return status;
    message.Write(stream);
    status = m_communicator->SendMessage(handler, CMsgAddr(2000), CMsgAddr(), T::kCommand, stream.getBuffer(),
                                         ePriorityNormal);
    m_communicator->ReleaseMessageStream(stream);
    return status;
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
    m_encoder = new SpoilingEncoder(encoder);
    handler->SetEncoder(m_encoder);
    handler->SetDecoder(decoder);
    // The client is known now: its connection loses the temporary address
    // (and with it the 15 s limit).
    handler->SetPeerAddr(CMsgAddr(reply.CID));
    return status;
  }

  CCommunicator* m_communicator;
  // The encoder of the latest session (owned by its socket handler).
  SpoilingEncoder* m_encoder = nullptr;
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

[[noreturn]] inline void runNode(int portPipe, bool spoilStatisticsAnswers) {
  msgtest::Allocator allocator;
  {
    CCommunicator communicator(CMsgAddr(2, 1), &allocator, new CNoForwardRoutingStrategy());
    NodeSide node(&communicator);
    node.spoilStatisticsAnswers = spoilStatisticsAnswers;
    for (unsigned short command : {CLoginMsg::kCommand, CAvailableSNListReqMsg::kCommand, CKeepAliveMsg::kCommand,
                                   CSendOnlineFileMsg::kCommand, CSendStatisticsMsg::kCommand, kEcho})
      communicator.RegisterCommandHandler(command, &node, false, true);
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
    node.port = port;
    if (write(portPipe, &port, sizeof(port)) != sizeof(port)) _exit(3);
    close(portPipe);
    // Serve until the parent goes away (it closes the connection and then
    // kills us at the latest when the test ends).
    for (int pass = 0; pass < 60 * 200 && getppid() != 1; ++pass) sti::Dispatcher()->HandleEvents(5);
    sti::Dispatcher()->Close();
  }
  _exit(0);
}


// Forks the node; its port, or 0 in the parent when it failed. The child
// never returns.
inline unsigned short startNode(pid_t& child, bool spoilStatisticsAnswers = false) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return 0;
  child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    close(pipeEnds[0]);
    runNode(pipeEnds[1], spoilStatisticsAnswers);
  }
  close(pipeEnds[1]);
  unsigned short port = 0;
  if (read(pipeEnds[0], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) port = 0;
  close(pipeEnds[0]);
  return port;
}

inline void stopNode(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace forkednode
