// HTTP request and reply headers as the tunnel reads them: fed whole and in
// the pieces the input marks, as they arrive from a socket.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "net/HttpHeader.h"

namespace {

template <class Header>
void feed(const std::vector<std::string>& parts) {
  Header header;
  for (const std::string& part : parts) {
    const char* next = nullptr;
    const EStatus status = header.parse(part.data(), part.data() + part.size(), next);
    if (next < part.data() || next > part.data() + part.size()) __builtin_trap();
    if (status != eTryLater && status != eMoreData) break;
  }
  header.getFields();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> whole(1, fuzz::text(data, size));
  const std::vector<std::string> parts = fuzz::pieces(data, size);
  feed<sti::CHttpRequestHeader>(whole);
  feed<sti::CHttpReplyHeader>(whole);
  feed<sti::CHttpRequestHeader>(parts);
  feed<sti::CHttpReplyHeader>(parts);
  return 0;
}
