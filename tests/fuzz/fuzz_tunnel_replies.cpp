// The tunnel service's replies as the tunnel client frames them: the real
// HTTP client socket handler on a loop-back stream, the input arriving in
// the pieces it marks (0xFF 0xFE), then the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "VE2Service/HttpSocketHandler.h"
#include "net/Dispatcher.h"

namespace {

const long kLargestBody = 65336;

// The announced length read here on its own: 0 for an empty value, the
// number for digits (blanks around allowed) up to the largest body the
// handler takes, -1 for anything else.
long announcedLength(const std::string& text) {
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return text.empty() ? 0 : -1;
  long value = 0;
  const size_t digits = at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > kLargestBody) return -1;
  }
  if (at == digits || text.find_first_not_of(" \t", at) != std::string::npos) return -1;
  return value;
}

// Checks each reply against what its header announced.
class ReplyReader : public CHttpClientSocketHandler {
 public:
  EStatus processReply(const sti::CHttpReplyHeader& reply, const sti::DynamicBuffer& body) override {
    const long announced = announcedLength(reply.getValue("content-length"));
    // A body is never framed from a length that is not one the handler can
    // take; a plain body is exactly as long as announced, a Base64 one no
    // longer (decoding shrinks it).
    if (announced < 0) __builtin_trap();
    const unsigned long got = body.getValidSize();
    if (reply.getTransferEncoding() == sti::CHttpHeader::eBase64 ? got > static_cast<unsigned long>(announced)
                                                                  : got != static_cast<unsigned long>(announced))
      __builtin_trap();
    // The session's own reading of the first reply.
    long long session = 0;
    reply.getNumericValue("imsess", 1, UINT_MAX, session);
    ++replies;
    return eSuccess;
  }
  // The socket is the dispatcher's to delete; this reader stays.
  EStatus notifySocketDeleted() override { return eFail; }
  int replies = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::pieces(data, size);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  ReplyReader reader;
  CHttpSocket* socket = new CHttpSocket;
  socket->AttachHandle(ends[0]);
  socket->SetNonblocking();
  if (sti::Dispatcher()->RegisterSocket(socket, &reader, sti::CDispatcher::eRead) != eSuccess) {
    delete socket;
    ::close(ends[1]);
    return 0;
  }
  for (const std::string& part : parts) {
    size_t sent = 0;
    while (sent < part.size()) {
      const ssize_t n = ::send(ends[1], part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    for (int pass = 0; pass < 3; ++pass) sti::Dispatcher()->HandleEvents(0);
  }
  ::shutdown(ends[1], SHUT_WR);
  for (int pass = 0; pass < 1000 && reader.getSocket(); ++pass) sti::Dispatcher()->HandleEvents(0);
  // A handler that still holds its socket after the end of the stream lets
  // go of it here, as its owner would.
  if (reader.getSocket()) sti::Dispatcher()->UnregisterSocket(socket, false);
  sti::Dispatcher()->HandleEvents(0);
  ::close(ends[1]);
  return 0;
}
