#pragma once

// Helpers of the message-service tests: frames built by hand, a client-side
// communicator over one end of a socket pair, and the service-node stand-in.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VE2Service/ClientBufferAllocator.h"
#include "VE2Service/Communicator.h"
#include "VE2Service/RoutingStrategy.h"
#include "net/Dispatcher.h"
#include "net/NetTestSupport.h"
#include "support/ChildProcess.h"

namespace msgtest {

typedef std::vector<unsigned char> Bytes;
typedef ClientBufferAllocator<kMaxMessageSize> Allocator;

inline std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

inline Bytes fromHex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A whole frame: header (length filled in) and body.
inline std::string frame(unsigned short command, const std::string& body = std::string(),
                         unsigned int seq = 0, unsigned int source = 0, unsigned int destination = 0) {
  CMessageBuffer buffer;
  CMessageStream stream(&buffer, sti::eStreamWrite, 0);
  CMessageHeader header(static_cast<unsigned short>(kMessageHeaderSize + body.size()), source, destination,
                        command, seq, 0);
  header.Write(stream);
  stream.write(body.data(), static_cast<long>(body.size()));
  return std::string(reinterpret_cast<const char*>(buffer.getBuffer()), buffer.getValidSize());
}

// Bytes of one buffer's valid range.
inline Bytes bytesOf(const CMessageBuffer& buffer) {
  return Bytes(buffer.getBuffer(), buffer.getBuffer() + buffer.getValidSize());
}

// Records every message of the command ids it is registered for.
class RecordingHandler : public CCommandHandler {
 public:
  struct Seen {
    CMessageHeader header;
    std::string body;
  };
  EStatus HandleMessage(CMsgSockHandler* handler, const CMessageHeader& header, CMessageStream& body) override {
    Seen seen;
    seen.header = header;
    const unsigned long left = body.getValidBytesLeft();
    seen.body.assign(reinterpret_cast<const char*>(body.getRealBuffer() + body.getPos()), left);
    messages.push_back(seen);
    if (onMessage) onMessage(handler, header, body);
    return eSuccess;
  }
  std::vector<Seen> messages;
  std::function<void(CMsgSockHandler*, const CMessageHeader&, CMessageStream&)> onMessage;
};

// A handler that counts its input events.
class CountingSockHandler : public CMsgSockHandler {
 public:
  using CMsgSockHandler::CMsgSockHandler;
  EStatus HandleInput() override {
    ++inputEvents;
    return CMsgSockHandler::HandleInput();
  }
  EStatus HandleError(EStatus status) override {
    errors.push_back(status);
    return CMsgSockHandler::HandleError(status);
  }
  int inputEvents = 0;
  std::vector<EStatus> errors;
};

// A communicator of its own (not the singleton) with the client's strategy.
struct ClientSide {
  Allocator allocator;
  CCommunicator communicator{CMsgAddr(0), &allocator, new CNoForwardRoutingStrategy()};
  RecordingHandler recorder;

  void record(unsigned short command) { communicator.RegisterCommandHandler(command, &recorder, false, true); }

  // Sends one message of `body` bytes; the result of SendMessage.
  EStatus send(unsigned short command, const std::string& body = std::string(),
               EPriority priority = ePriorityNormal, CMsgAddr destination = CMsgAddr(2, 0xfffc)) {
    CMessageStream stream;
    EStatus status = communicator.CreateNewMessageStream(stream);
    if (status != eSuccess) return status;
    stream.write(body.data(), static_cast<long>(body.size()));
    status = communicator.SendMessage(destination, CMsgAddr(), command, stream.getBuffer(), priority);
    communicator.ReleaseMessageStream(stream);
    return status;
  }
};

// Reads exactly `count` bytes from a blocking descriptor (empty on failure).
inline std::string readExactly(int fd, size_t count) {
  std::string data;
  while (data.size() < count) {
    char chunk[4096];
    size_t want = count - data.size() < sizeof(chunk) ? count - data.size() : sizeof(chunk);
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n <= 0) return std::string();
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

// The service-node stand-in on a port of the system's choosing.
class ServiceNode {
 public:
  ServiceNode(const testsupport::TempDir& dir, const std::vector<std::string>& options,
              const std::string& name = "node")
      : m_process(arguments(options), dir.file(name + ".out"), dir.file(name + ".err")) {
    std::string port = m_process.waitForLine("PORT ", 60000);
    m_port = port.empty() ? 0 : static_cast<unsigned short>(std::atoi(port.c_str()));
  }
  unsigned short port() const { return m_port; }
  testsupport::ChildProcess& process() { return m_process; }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {DROVANA_PYTHON, std::string(DROVANA_SOURCE_DIR) + "/tests/standins/service_node.py",
                                     "--lifetime", "300"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  testsupport::ChildProcess m_process;
  unsigned short m_port = 0;
};

}  // namespace msgtest

#include <fcntl.h>

namespace msgtest {

// A client-side handler on one end of a socket pair; the test plays the
// peer on the other end with plain system calls.
struct Connected {
  ClientSide client;
  nettest::StreamPair pair;
  bool socketGone = false;
  nettest::RawPollable* socket = nullptr;
  CountingSockHandler* handler = nullptr;
  int peer = -1;

  explicit Connected(IMsgDecoder* decoder = nullptr, IMsgEncoder* encoder = nullptr, int sendBuffer = 0) {
    int fd = pair.release(0);
    if (sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    socket = new nettest::RawPollable(fd, &socketGone);
    handler = new CountingSockHandler(&client.communicator, nullptr, nullptr, decoder, encoder, nullptr);
    EXPECT_EQ(eSuccess, client.communicator.RegisterDefaultRoute(socket, handler));
    peer = pair.fd[1];
  }
  // The socket and its handler go before the communicator they use.
  ~Connected() {
    if (!socketGone) {
      sti::Dispatcher()->UnregisterSocket(socket, true);
      sti::Dispatcher()->HandleEvents(0);
    }
  }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

  bool pump(const std::function<bool()>& done, int passes = 400) { return nettest::pumpUntil(done, passes, 5); }

  // True once the library side has closed its end: the peer reads EOF, or
  // a reset when that end went with bytes it had not read.
  bool peerSeesClose() {
    char byte;
    ssize_t n = ::recv(peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

}  // namespace msgtest

#include <random>

#include "VE2Service/ServiceMessages.h"
#include "net/TCPSocket.h"

namespace msgtest {

// 80 random hex digits for DROVANA_SERVICE_KEY_MIX.
inline std::string randomKeyMix() {
  std::random_device device;
  std::string text;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 80; ++i) text.push_back(digits[device() % 16]);
  return text;
}

// A client connection to a service node over TCP on this thread's
// dispatcher: logs in, installs the codecs the reply asks for, and records
// what arrives.
struct ServiceClient {
  ClientSide client;
  bool socketGone = false;
  sti::CTCPSocket* socket = nullptr;
  CMsgSockHandler* handler = nullptr;
  CLoginReplyMsg loginReply;
  bool loggedIn = false;
  std::function<void()> onLogin;

  // Connected and registered, or socket null.
  explicit ServiceClient(unsigned short port) {
    struct Socket : sti::CTCPSocket {
      bool* gone = nullptr;
      ~Socket() override { *gone = true; }
    };
    Socket* tcp = new Socket;
    tcp->gone = &socketGone;
    if (tcp->Connect(sti::CFullHostAddress("127.0.0.1", port), false) != eSuccess) {
      delete tcp;
      socketGone = true;
      return;
    }
    tcp->SetNonblocking();
    socket = tcp;
    handler = new CMsgSockHandler(&client.communicator, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(eSuccess, client.communicator.RegisterDefaultRoute(socket, handler));
    client.recorder.onMessage = [this](CMsgSockHandler* from, const CMessageHeader& header, CMessageStream& body) {
      if (header.Command.Get() != CLoginReplyMsg::kCommand) return;
      CMessageStream copy(body);
      ASSERT_EQ(eSuccess, loginReply.Read(copy));
      std::unique_ptr<IMsgEncoder> encoder;
      std::unique_ptr<IMsgDecoder> decoder;
      ASSERT_EQ(eSuccess, CreateSessionCodecs(loginReply.EncodeType, loginReply.RandomBuffer.getBuffer(),
                                              loginReply.RandomBuffer.getSize(), encoder, decoder));
      from->SetEncoder(encoder.release());
      from->SetDecoder(decoder.release());
      client.communicator.SetMyAddr(CMsgAddr(loginReply.CID));
      loggedIn = true;
      if (onLogin) onLogin();
    };
    client.record(CLoginReplyMsg::kCommand);
  }
  ~ServiceClient() { close(); }
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  void close() {
    if (!socketGone) {
      sti::Dispatcher()->UnregisterSocket(socket, true);
      sti::Dispatcher()->HandleEvents(0);
    }
  }

  template <class Message>
  EStatus send(const Message& message, const CMsgAddr& destination) {
    CMessageStream stream;
    EStatus status = client.communicator.CreateNewMessageStream(stream);
    if (status != eSuccess) return status;
    message.Write(stream);
    status = client.communicator.SendMessage(destination, CMsgAddr(), Message::kCommand, stream.getBuffer(),
                                             ePriorityNormal);
    client.communicator.ReleaseMessageStream(stream);
    return status;
  }

  EStatus login() {
    CLoginMsg login;
    for (int i = 0; i < 16; ++i) login.GUID[i] = static_cast<unsigned char>('A' + i);
    login.SoftwareMinorVersion = 21;
    return send(login, CMsgAddr(eServerTypeLogin, 0xfffc));
  }
};

}  // namespace msgtest
