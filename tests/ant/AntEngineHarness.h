#pragma once

// A fake session for the Ant protocol engine, and a wire that joins two
// engines (and a handshake server the test speaks for) without sockets or
// threads: datagrams are queued and delivered when the test says so,
// timers are recorded and fired by the test. Deterministic by design. The
// node, the matching rule and the server's reply also serve the simulation
// (AntSimulation.h), whose link runs the engine on a virtual clock.

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Ant/AntNAK.h"
#include "Ant/AntNetworkHandler.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntPackets.h"
#include "Ant/AntSessionLink.h"
#include "Ant/AntTimings.h"
#include "Ant/PacketPool.h"

namespace anttest {

inline TAntPacket* newPacket() {
  TAntPacket* packet = nullptr;
  CPacketPool::instance()->Allocate(&packet);
  return packet;
}

// A datagram as it left an engine.
struct Datagram {
  std::vector<unsigned char> bytes;
  sti::CFullIPAddress from;
  sti::CFullIPAddress to;

  CAntPacketHeader header() const {
    CAntPacketHeader h;
    TAntPacket* packet = toPacket();
    TAntStream stream(packet, sti::eStreamRead, 0);
    h.Read(stream);
    CPacketPool::instance()->Free(packet);
    return h;
  }
  int type() const { return header().getType(); }
  // A pool buffer holding a copy (the caller frees it).
  TAntPacket* toPacket() const {
    TAntPacket* packet = newPacket();
    packet->setAt(0, bytes.data(), bytes.size());
    packet->resize(bytes.size());
    return packet;
  }
  template <class Payload>
  Payload payload() const {
    Payload p;
    TAntPacket* packet = toPacket();
    TAntStream stream(packet, sti::eStreamRead, kAntHeaderSize);
    p.Read(stream);
    CPacketPool::instance()->Free(packet);
    return p;
  }
  std::string data() const {
    return std::string(bytes.begin() + kAntHeaderSize, bytes.end());
  }
};

// Builds a datagram from a header and a payload.
template <class Payload>
std::vector<unsigned char> encode(const CAntPacketHeader& header, const Payload& payload) {
  TAntPacket* packet = newPacket();
  TAntStream stream(packet, sti::eStreamWrite, 0);
  header.Write(stream);
  payload.Write(stream);
  std::vector<unsigned char> bytes(packet->getBuffer(), packet->getBuffer() + packet->getValidSize());
  CPacketPool::instance()->Free(packet);
  return bytes;
}

// Records everything the engine asks of its session.
class FakeLink : public IAntSessionLink {
 public:
  explicit FakeLink(const sti::CFullIPAddress& local) : local(local) {}

  EStatus sendPacket(TAntPacket* buffer) override { return sendPacketTo(buffer, peerAddress); }
  EStatus sendPacketTo(TAntPacket* buffer, const sti::CFullIPAddress& address) override {
    Datagram d;
    d.bytes.assign(buffer->getBuffer(), buffer->getBuffer() + buffer->getValidSize());
    d.from = local;
    d.to = address;
    if (recordSent) sent.push_back(d);
    if (onSend) onSend(d);
    return eSuccess;
  }
  EStatus registerTimeout(int id, const sti::TimeDiff& interval) override {
    timers[id] = interval.Get();
    timerHistory[id].push_back(interval.Get());
    return eSuccess;
  }
  EStatus rescheduleTimeout(int id, const sti::TimeDiff& interval) override {
    if (!timers.count(id)) return eNotFound;
    timers[id] = interval.Get();
    return eSuccess;
  }
  EStatus cancelTimeout(int id) override { return timers.erase(id) ? eSuccess : eNotFound; }
  EStatus notifyReadyToSend() override {
    ready = true;
    return eSuccess;
  }
  EStatus notifyNotReadyToSend() override {
    ready = false;
    return eSuccess;
  }
  sti::CFullIPAddress getLocalAddress(bool) override { return local; }
  unsigned int getMyID() const override { return myID; }
  bool getEnableLocalConnections() const override { return enableLocal; }
  unsigned short getContext() const override { return context; }
  unsigned short getPeerContext() const override { return peerContext; }
  void setPeerContext(unsigned short c) override { peerContext = c; }
  const sti::CFullIPAddress& getPeerAddress() const override { return peerAddress; }
  void setPeerAddress(const sti::CFullIPAddress& a) override { peerAddress = a; }
  const sti::CFullIPAddress& getPeerLocalAddress() const override { return peerLan; }
  void setPeerLocalAddress(const sti::CFullIPAddress& a) override { peerLan = a; }
  const sti::CFullIPAddress& getLastPacketSource() const override { return lastSource; }
  void setLastPacketSource(const sti::CFullIPAddress& a) override { lastSource = a; }
  int GetState() const override { return sessionState; }
  EStatus notifyNetworkConnected() override {
    connected = true;
    sessionState = eSessionConnected;
    return eSuccess;
  }
  void notifyNetworkDetached(const SAntConnectionOutcome& o) override {
    detached = true;
    outcome = o;
    sessionState = eSessionClosing;
  }
  void notifyPeerClosed() override {
    peerClosed = true;
    sessionState = eSessionClosing;
  }
  EStatus readPacketFromUser(TAntPacket*& buffer) override {
    buffer = nullptr;
    if (userOutgoing.empty()) return userGone ? eNoMoreData : eTryLater;
    const std::string& text = userOutgoing.front();
    buffer = newPacket();
    buffer->setAt(kAntHeaderSize, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    buffer->resize(kAntHeaderSize + text.size());
    userOutgoing.pop_front();
    return eSuccess;
  }
  EStatus writePacketToUser(TAntPacket* buffer) override {
    delivered.emplace_back(reinterpret_cast<const char*>(buffer->getBuffer()) + kAntHeaderSize,
                           buffer->getValidSize() - kAntHeaderSize);
    CPacketPool::instance()->Free(buffer);
    return eSuccess;
  }
  bool canWriteToUser() const override { return !userFull; }

  // Datagrams of one type sent so far.
  std::vector<Datagram> sentOfType(int type) const {
    std::vector<Datagram> out;
    for (const Datagram& d : sent)
      if (d.type() == type) out.push_back(d);
    return out;
  }
  int countSent(int type) const { return static_cast<int>(sentOfType(type).size()); }

  sti::CFullIPAddress local;
  unsigned int myID = 0;
  bool enableLocal = true;
  unsigned short context = 0;
  unsigned short peerContext = 0;
  sti::CFullIPAddress peerAddress;
  sti::CFullIPAddress peerLan;
  sti::CFullIPAddress lastSource;
  int sessionState = eSessionConnecting;
  bool connected = false;
  bool detached = false;
  bool peerClosed = false;
  SAntConnectionOutcome outcome;
  bool ready = false;
  bool userFull = false;
  bool userGone = false;
  std::deque<std::string> userOutgoing;
  std::vector<std::string> delivered;
  std::vector<Datagram> sent;
  std::map<int, int> timers;
  std::map<int, std::vector<int> > timerHistory;
  // Called with every datagram sent; with recordSent off, `sent` stays empty
  // (for long runs that only route what leaves).
  std::function<void(const Datagram&)> onSend;
  bool recordSent = true;
};

// One side of a connection: a session link and its engine. The link type
// is FakeLink, or a link of its family that runs the engine itself.
template <class Link>
struct BasicNode {
  template <class... LinkArgs>
  BasicNode(const sti::CFullIPAddress& local, unsigned int myID, unsigned int peerID,
            unsigned short context, const sti::CFullIPAddress& hs, unsigned long long token,
            const ant::SAntTimings& timings, LinkArgs&&... linkArgs)
      : link(local, std::forward<LinkArgs>(linkArgs)...) {
    link.myID = myID;
    link.context = context;
    engine.reset(new CAntNetworkHandler(link, hs.GetIP(), hs.GetPort(), peerID, token, timings));
  }
  // Delivers raw bytes to the engine as the registry would, from `source`.
  EStatus receive(const std::vector<unsigned char>& bytes, const sti::CFullIPAddress& source) {
    TAntPacket* packet = newPacket();
    packet->setAt(0, bytes.data(), bytes.size());
    packet->resize(bytes.size());
    TAntStream stream(packet, sti::eStreamRead, 0);
    CAntPacketHeader header;
    EStatus status = header.Read(stream);
    if (status == eSuccess) {
      link.lastSource = source;
      status = engine->handlePacket(header, stream);
    }
    CPacketPool::instance()->Free(packet);
    return status;
  }
  CAntNetworkHandler::EState state() const { return engine->getState(); }

  Link link;
  std::unique_ptr<CAntNetworkHandler> engine;
};

// A node whose timers and send schedule the test drives by hand.
struct Node : BasicNode<FakeLink> {
  using BasicNode<FakeLink>::BasicNode;

  // Fires a recorded timer the way the registry would.
  EStatus fire(int id) {
    link.timers.erase(id);
    return engine->handleTimeout(id);
  }
  // Runs the send pass until the engine has nothing more (bounded).
  void pump(int rounds = 50) {
    for (int i = 0; i < rounds && link.ready; ++i) {
      EStatus status = engine->handleOutput();
      if (status == eNoMoreData) link.ready = false;
    }
  }
};

// The registry's matching rule: whether `receiver` is the session a
// datagram reaches. Syn and AntHSReply find it by token, the rest by
// context and the peer's address.
inline bool accepts(const FakeLink& receiver, const Datagram& d, unsigned long long token) {
  const CAntPacketHeader header = d.header();
  const int type = header.getType();
  if (type == eAntSyn) return d.payload<CAntSyn>().token == token;
  if (type == eAntHSReply) return d.payload<CAntHSReply>().token == token;
  return header.getContext() == receiver.context && receiver.peerAddress == d.from;
}

// The handshake server's answer naming the peer at `peer` (and its LAN
// address, the same unless given).
inline std::vector<unsigned char> hsReplyNaming(const sti::CFullIPAddress& peer,
                                                unsigned long long token,
                                                const sti::CFullIPAddress* lan = nullptr) {
  CAntPacketHeader header;
  header.initAntHSReply(0, 0);
  CAntHSReply reply;
  reply.peerAddress = peer;
  reply.token = token;
  sti::CFullIPAddress lanAddress = lan ? *lan : peer;
  reply.peerLocalPort = lanAddress.GetPort();
  reply.peerLocalIPs.push_back(sti::CIPAddress(lanAddress.GetIP()));
  return encode(header, reply);
}

// Two engines, a and b, that meet through a handshake server played by the
// test, with a wire between them that can drop or hold datagrams.
class Wire {
 public:
  static constexpr unsigned long long kToken = 0x1122334455667788ULL;

  explicit Wire(const ant::SAntTimings& timings = ant::SAntTimings())
      : hs(0x7F000001u, 1864),
        a(sti::CFullIPAddress(0x7F000001u, 5001), 101, 202, 11, hs, kToken, timings),
        b(sti::CFullIPAddress(0x7F000001u, 5002), 202, 101, 22, hs, kToken, timings) {}

  static bool accepts(const Node& node, const Datagram& d) { return anttest::accepts(node.link, d, kToken); }

  // Delivers what was sent since the last call (and what that provokes)
  // until the wire is quiet; `drop` may throw datagrams away. Returns the
  // number delivered.
  int run(const std::function<bool(const Datagram&)>& drop = nullptr, int limit = 10000) {
    int delivered = 0;
    while (limit-- > 0) {
      bool moved = false;
      for (Node* from : {&a, &b}) {
        Node* to = from == &a ? &b : &a;
        size_t& cursor = from == &a ? m_cursorA : m_cursorB;
        while (cursor < from->link.sent.size()) {
          Datagram d = from->link.sent[cursor++];
          moved = true;
          if (d.to == hs) {
            toServer.push_back(d);
            continue;
          }
          if (d.to != to->link.local) continue;
          if (drop && drop(d)) continue;
          if (!accepts(*to, d)) continue;
          to->receive(d.bytes, d.from);
          ++delivered;
        }
        size_t before = from->link.sent.size();
        from->pump();
        if (from->link.sent.size() != before) moved = true;
      }
      if (!moved && !a.link.ready && !b.link.ready) break;
    }
    return delivered;
  }

  // The server's answer to `to`, naming `about` (and its LAN address).
  std::vector<unsigned char> hsReply(const Node& about, unsigned long long token = kToken,
                                     const sti::CFullIPAddress* lan = nullptr) const {
    return hsReplyNaming(about.link.local, token, lan);
  }

  // Connects both engines and lets the server answer both.
  void open() {
    a.engine->connect();
    b.engine->connect();
    run();
    a.receive(hsReply(b), hs);
    b.receive(hsReply(a), hs);
    run();
  }

  // Skips what was sent so far (it is not delivered).
  void discardSent() {
    m_cursorA = a.link.sent.size();
    m_cursorB = b.link.sent.size();
  }

  sti::CFullIPAddress hs;
  Node a;
  Node b;
  std::vector<Datagram> toServer;

 private:
  size_t m_cursorA = 0;
  size_t m_cursorB = 0;
};

}  // namespace anttest
