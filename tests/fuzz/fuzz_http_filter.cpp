// The HTTP/1.1 stream filter reading what a peer sends, as server and as
// client, the input arriving in the pieces it marks.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MemoryFilter.h"
#include "net/HTTP11Filter.h"

namespace {

void readAll(sti::CHTTP11Filter& filter, const std::vector<std::string>& parts) {
  proxytest::MemoryFilter below;
  filter.setNextInChain(&below);
  static std::vector<unsigned char> body(sti::CHTTP11Filter::kBufferSize);
  for (size_t i = 0; i <= parts.size(); ++i) {
    if (i < parts.size()) {
      below.feed(parts[i]);
    } else {
      below.close();
    }
    // A few reads per piece: pipelined messages come out one per read.
    for (int read = 0; read < 4; ++read) {
      unsigned long count = 0;
      const EStatus status = filter.Read(body.size(), body.data(), count);
      if (count > body.size()) __builtin_trap();
      if (status != eSuccess) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::pieces(data, size);
  sti::CHTTP11Filter server;
  readAll(server, parts);
  sti::CHTTP11Filter client;
  client.SetHost("127.0.0.1", 80, "", "");
  readAll(client, parts);
  return 0;
}
