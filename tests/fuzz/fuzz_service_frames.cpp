// Message-service frames as a node sends them, through the real message
// socket handler on a loop-back stream, with each codec keyed with fixed
// secrets; every body the client takes is read as its message.
//
// Input: byte 0 picks the codec (bits 0-1) and whether the rest goes out
// as it is (bit 2); the rest is cut into pieces at 0xFF 0xFE. Unless sent as
// it is, each piece becomes one frame that the node's encoder codes:
//   0 no codec: length, then the piece;
//   1 plain codec: length, then the piece, checksummed and enciphered;
//   2 compressing codec, piece as the compressed part (bytes 6 on), so the
//     decompressor reads it after a checksum that holds;
//   3 compressing codec, piece as the plain part, compressed by the node.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "VE2Service/ClientBufferAllocator.h"
#include "VE2Service/Communicator.h"
#include "VE2Service/MsgCodec.h"
#include "VE2Service/RoutingStrategy.h"
#include "VE2Service/ServiceMessages.h"
#include "net/Dispatcher.h"
#include "net/TCPSocket.h"

namespace {

const unsigned char kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const unsigned char kSeed[4] = {2, 7, 1, 8};

// The commands the client takes, each read into its message.
class BodyReader : public CCommandHandler {
 public:
  static const unsigned short kCommands[16];

  EStatus HandleMessage(CMsgSockHandler*, const CMessageHeader& header, CMessageStream& body) override {
    // The header parsed after decoding tells the frame's real length.
    if (body.getPos() + body.getValidBytesLeft() != header.MessageLength) __builtin_trap();
    switch (header.Command.Get()) {
      case CLoginReplyMsg::kCommand: return read<CLoginReplyMsg>(body);
      case CConnectionReqMsg::kCommand: return read<CConnectionReqMsg>(body);
      case CConnectionReqReplyMsg::kCommand: return read<CConnectionReqReplyMsg>(body);
      case CKeepAliveReplyMsg::kCommand: return read<CKeepAliveReplyMsg>(body);
      case CAvailableSNListReplyMsg::kCommand: {
        CSNList nodes;
        CAvailableSNListReplyMsg reply;
        reply.SNList = &nodes;
        return reply.Read(body);
      }
      case CInitiateUDPHandshake::kCommand: return read<CInitiateUDPHandshake>(body);
      case CInitiateUDPHandshake2::kCommand: return read<CInitiateUDPHandshake2>(body);
      case CUserIDReplyMsg::kCommand: return read<CUserIDReplyMsg>(body);
      case CSendMailReplyMsg::kCommand: return read<CSendMailReplyMsg>(body);
      case CSysMessageMsg::kCommand: return read<CSysMessageMsg>(body);
      case CHostUnreachableMsg::kCommand: return read<CHostUnreachableMsg>(body);
      case CSendOnlineFileReplyMsg::kCommand: return read<CSendOnlineFileReplyMsg>(body);
      case COnlineFileNotifyMsg::kCommand: return read<COnlineFileNotifyMsg>(body);
      case CFwdGetContactInfoMsg::kCommand: return read<CFwdGetContactInfoMsg>(body);
      case CGetContactInfoReplyMsg::kCommand: return read<CGetContactInfoReplyMsg>(body);
      case CFwdRegisterFileDownloadMsg::kCommand: return read<CFwdRegisterFileDownloadMsg>(body);
      default: return eSuccess;
    }
  }

 private:
  template <class T>
  static EStatus read(CMessageStream& body) {
    T message;
    return message.Read(body);
  }
};

const unsigned short BodyReader::kCommands[16] = {2, 4, 5, 7, 10, 30, 28, 25, 35, 38, 46, 54, 55, 57, 59, 61};

struct Client {
  ClientBufferAllocator<kMaxMessageSize> allocator;
  CCommunicator communicator{CMsgAddr(0), &allocator, new CNoForwardRoutingStrategy()};
  BodyReader reader;
  Client() {
    for (unsigned short command : BodyReader::kCommands) communicator.RegisterCommandHandler(command, &reader, false, true);
  }
};

void appendLength(std::string& frame, size_t length) {
  frame.push_back(static_cast<char>(length & 0xFF));
  frame.push_back(static_cast<char>((length >> 8) & 0xFF));
}

// One frame of the piece, coded by the node's encoder (which runs on across
// frames as on a connection).
std::string frameOf(int codec, const std::string& piece, IMsgEncoder* encoder) {
  std::string frame;
  if (codec == 2) {
    const size_t length = 6 + piece.size();
    if (length > kMaxMessageSize) return std::string();
    appendLength(frame, length);
    frame.append(4, '\0');
  } else {
    const size_t length = 2 + piece.size();
    if (length > kMaxMessageSize) return std::string();
    appendLength(frame, length);
  }
  frame += piece;
  if (!encoder) return frame;
  CMessageBuffer buffer;
  if (buffer.setAt(0, reinterpret_cast<const unsigned char*>(frame.data()), frame.size()) != eSuccess) return frame;
  CMessageData message;
  message.buffer = &buffer;
  // A frame too short to code goes out as it is, as a broken node's would.
  if (encoder->EncodeMessage(message, CSocketData()) != eSuccess) return frame;
  return std::string(reinterpret_cast<const char*>(buffer.getBuffer()), buffer.getValidSize());
}

std::unique_ptr<IMsgEncoder> nodeEncoder(int codec) {
  std::unique_ptr<CEncoder> encoder;
  if (codec == 1 || codec == 2) encoder.reset(new CEncoder);
  if (codec == 3) encoder.reset(new CCompressEncoder);
  if (encoder) encoder->Initialize(kKey, kSeed);
  return std::unique_ptr<IMsgEncoder>(encoder.release());
}

IMsgDecoder* clientDecoder(int codec) {
  if (codec == 0) return nullptr;
  CDecoder* decoder = codec == 1 ? new CDecoder : new CCompressDecoder;
  decoder->Initialize(kKey, kSeed);
  return decoder;
}

// Tells when the dispatcher has deleted it.
class WatchedSocket : public sti::CTCPSocket {
 public:
  WatchedSocket(int fd, bool* gone) : sti::CTCPSocket(fd), m_gone(gone) {}
  ~WatchedSocket() override { *m_gone = true; }

 private:
  bool* m_gone;
};

void writeAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Client* client = new Client;
  if (size == 0) return 0;
  const int codec = data[0] & 3;
  const bool asItIs = (data[0] & 4) != 0;
  std::string stream;
  if (asItIs) {
    stream = fuzz::text(data + 1, size - 1);
  } else {
    std::unique_ptr<IMsgEncoder> encoder = nodeEncoder(codec);
    for (const std::string& piece : fuzz::pieces(data + 1, size - 1)) stream += frameOf(codec, piece, encoder.get());
  }

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  bool gone = false;
  WatchedSocket* socket = new WatchedSocket(ends[0], &gone);
  socket->SetNonblocking();
  // The handler goes with its socket.
  CMsgSockHandler* handler =
      new CMsgSockHandler(&client->communicator, nullptr, nullptr, clientDecoder(codec), nullptr, nullptr);
  if (sti::Dispatcher()->RegisterSocket(socket, handler, sti::CDispatcher::eRead) != eSuccess) {
    delete handler;
    delete socket;
    ::close(ends[1]);
    return 0;
  }
  writeAll(ends[1], stream);
  ::shutdown(ends[1], SHUT_WR);
  // The handler reads a few frames per pass; the end of the stream ends the
  // connection, which a stream of any content must do.
  for (int pass = 0; pass < 4000 && !gone; ++pass) sti::Dispatcher()->HandleEvents(0);
  if (!gone) __builtin_trap();
  ::close(ends[1]);
  return 0;
}
