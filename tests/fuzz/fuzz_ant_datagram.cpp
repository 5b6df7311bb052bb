// Ant datagrams: the header and every payload read alone, then the datagram
// given to a connected engine as if its peer had sent it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "AntEngineHarness.h"
#include "Ant/AntNAK.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntPackets.h"
#include "FuzzSupport.h"

namespace {

template <class Payload>
void readAs(const std::vector<unsigned char>& bytes) {
  TAntPacket* packet = anttest::newPacket();
  if (packet->setAt(0, bytes.data(), bytes.size()) == eSuccess) {
    packet->resize(bytes.size());
    TAntStream stream(packet, sti::eStreamRead, 0);
    Payload payload;
    payload.Read(stream);
  }
  CPacketPool::instance()->Free(packet);
}

template <class... Payloads>
void readEach(const std::vector<unsigned char>& bytes) {
  (readAs<Payloads>(bytes), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  if (bytes.size() > 4 * kAntPacketSize) return 0;
  readEach<CAntPacketHeader, CAntKeepalive, CAntHS, CAntHSReply, CAntSyn, CAntSynAck, CAntACK,
           CAntSACK, CAntACK2, CAntNAK, CAntLatencyRequest, CAntLatencyReply>(bytes);

  // Through the engine: as is, and addressed to the engine's context.
  anttest::Wire wire;
  wire.open();
  for (const std::string& piece : fuzz::pieces(data, size)) {
    std::vector<unsigned char> datagram(piece.begin(), piece.end());
    if (datagram.size() > kAntPacketSize) continue;
    wire.a.receive(datagram, wire.b.link.local);
    if (datagram.size() >= 4) {
      datagram[2] = static_cast<unsigned char>(wire.a.link.context & 0xFF);
      datagram[3] = static_cast<unsigned char>(wire.a.link.context >> 8);
      wire.a.receive(datagram, wire.b.link.local);
    }
  }
  wire.run();
  return 0;
}
