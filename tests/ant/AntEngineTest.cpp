// The Ant connection state machine and reliable data path, driven through
// a fake session: handshake paths, the checks on who may say what, retries
// and time-outs, data with loss, duplicates and reordering, flow control
// towards a slow user, and both directions of the close.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "AntEngineHarness.h"

using anttest::Datagram;
using anttest::Node;
using anttest::Wire;
using State = CAntNetworkHandler;

namespace {

ant::SAntTimings defaultTimings() { return ant::SAntTimings(); }

std::string payloadOf(int i) { return "packet-" + std::to_string(i) + std::string(100, 'x'); }

// Sorted ranges of a NAK datagram.
std::vector<std::pair<unsigned int, unsigned int> > nakRanges(const Datagram& d) {
  std::vector<std::pair<unsigned int, unsigned int> > out;
  TAntPacket* packet = d.toPacket();
  TAntStream stream(packet, sti::eStreamRead, kAntHeaderSize);
  CAntNAK nak;
  nak.Read(stream);
  nak.rewind();
  TAntSeqNo first, last;
  while (!nak.endOfList() && nak.retrieve(first, last) == eSuccess) out.emplace_back(first.get(), last.get());
  CPacketPool::instance()->Free(packet);
  return out;
}

void prepare(CAntPacketHeader& header, CAntSyn& syn, unsigned short context) {
  header.initSyn(context, 0);
  syn.context = 22;
  syn.windowSize = 64;
}

void prepare(CAntPacketHeader& header, CAntSynAck&, unsigned short context) {
  header.initSynAck(context, 0);
}

// A Syn or SynAck as b sends it to a; other ids or token when given.
template <class Handshake>
std::vector<unsigned char> fromPeer(unsigned short context, unsigned long long token = Wire::kToken,
                                    unsigned int myID = 202, unsigned int peerID = 101) {
  CAntPacketHeader header;
  Handshake packet;
  prepare(header, packet, context);
  packet.token = token;
  packet.myID = myID;
  packet.peerID = peerID;
  return anttest::encode(header, packet);
}

std::vector<unsigned char> ackTo(unsigned short context, TAntAckSeqNo ackSeq, TAntSeqNo seq,
                                 bool retransmit = false, bool askAck2 = false) {
  CAntPacketHeader header;
  header.initAck(context, ackSeq, true, retransmit, askAck2);
  CAntACK ack;
  ack.seqNum = seq;
  return anttest::encode(header, ack);
}

std::vector<unsigned char> finTo(unsigned short context) {
  CAntPacketHeader header;
  header.initFin(context);
  return anttest::encode(header, EmptyClass());
}

// a registers and hears where b is: SynSent.
void registerA(Wire& wire) {
  wire.a.engine->connect();
  wire.a.receive(wire.hsReply(wire.b), wire.hs);
}

// Opens the wire with `count` packets from a's user waiting and a's window
// at `cwnd`.
void openWithQueued(Wire& wire, int count, int cwnd) {
  wire.open();
  for (int i = 0; i < count; ++i) wire.a.link.userOutgoing.push_back(payloadOf(i));
  wire.a.engine->getSendWindow()->setCWnd(cwnd);
}

// Opens the wire and has a send `count` packets at once (nothing delivered).
std::vector<Datagram> openAndSend(Wire& wire, int count) {
  openWithQueued(wire, count, count);
  wire.discardSent();
  wire.a.engine->handleOutput();
  return wire.a.link.sentOfType(eAntData);
}

// Opens the wire and has a send one packet through its send schedule.
void openAndSendOne(Wire& wire) {
  wire.open();
  wire.a.link.userOutgoing.push_back(payloadOf(0));
  wire.discardSent();
  wire.a.engine->notifyBackendDataAvail();
  wire.a.pump();
}

}  // namespace

// --- opening ------------------------------------------------------------------

TEST(AntHandshake, BothSidesReachEstablishedThroughTheServer) {
  Wire wire;
  wire.open();
  EXPECT_EQ(State::eEstablished, wire.a.state());
  EXPECT_EQ(State::eEstablished, wire.b.state());
  EXPECT_TRUE(wire.a.link.connected);
  EXPECT_TRUE(wire.b.link.connected);
  // Each side writes the other's context into what it sends.
  EXPECT_EQ(wire.b.link.context, wire.a.link.peerContext);
  EXPECT_EQ(wire.a.link.context, wire.b.link.peerContext);
  EXPECT_EQ(wire.b.link.local, wire.a.link.peerAddress);
  // Both registered once with the server, with ids, token and local port.
  ASSERT_EQ(2u, wire.toServer.size());
  CAntHS hs = wire.toServer[0].payload<CAntHS>();
  EXPECT_EQ(101u, hs.myID);
  EXPECT_EQ(202u, hs.peerID);
  EXPECT_EQ(Wire::kToken, hs.token);
  EXPECT_EQ(5001, hs.localPort.Get());
  // The established timers run: keep-alive, NAK, EXP and the first Ack.
  for (int id : {State::eKeepAliveTimer, State::eNakTimer, State::eExpTimer, State::eAckInterval})
    EXPECT_TRUE(wire.a.link.timers.count(id)) << id;
  EXPECT_EQ(200, wire.a.link.timers[State::eAckInterval]);
  EXPECT_FALSE(wire.a.link.timers.count(State::eConnectTimer));
  EXPECT_EQ(20000, wire.a.engine->getStateInterval().Get());
}

TEST(AntHandshake, AnEarlySynFromThePeerTakesTheShortcutToSynRecv) {
  Wire wire;
  wire.a.engine->connect();
  wire.b.engine->connect();
  wire.run();
  // Only a hears from the server; its Syn reaches b before b's reply.
  wire.a.receive(wire.hsReply(wire.b), wire.hs);
  ASSERT_EQ(State::eSynSent, wire.a.state());
  wire.run();
  EXPECT_EQ(State::eAntHS, wire.b.state());  // kept, not yet trusted
  wire.b.receive(wire.hsReply(wire.a), wire.hs);
  EXPECT_EQ(State::eSynRecv, wire.b.state());
  wire.run();
  EXPECT_EQ(State::eEstablished, wire.a.state());
  EXPECT_EQ(State::eEstablished, wire.b.state());
}

TEST(AntHandshake, AnEarlySynFromAnAddressTheServerDidNotNameIsForgotten) {
  Wire wire;
  wire.b.engine->connect();
  sti::CFullIPAddress stranger(0x7F000001u, 6666);
  EXPECT_EQ(eSuccess, wire.b.receive(fromPeer<CAntSyn>(0, Wire::kToken, 101, 202), stranger));
  wire.b.receive(wire.hsReply(wire.a), wire.hs);
  EXPECT_EQ(State::eSynSent, wire.b.state());
  EXPECT_EQ(0, wire.b.link.peerContext);
}

TEST(AntHandshake, AReplyThatDoesNotComeFromTheServerIsIgnored) {
  Wire wire;
  wire.a.engine->connect();
  int registrations = wire.a.link.countSent(eAntHS);
  sti::CFullIPAddress otherPort(wire.hs.GetIP(), static_cast<unsigned short>(wire.hs.GetPort() + 1));
  EXPECT_EQ(eInvalidMessage, wire.a.receive(wire.hsReply(wire.b), otherPort));
  EXPECT_EQ(State::eAntHS, wire.a.state());
  // Not even a retry is spent on it.
  EXPECT_EQ(registrations, wire.a.link.countSent(eAntHS));
  EXPECT_EQ(10, wire.a.engine->getRetriesLeft());
}

// A Syn or SynAck is checked for token, ids and source before it counts.
TEST(AntHandshake, ForeignSynAndSynAckAreRefused) {
  struct Case {
    const char* name;
    unsigned long long token;
    unsigned int myID;
    unsigned int peerID;
    bool fromStranger;
  };
  const Case cases[] = {
      {"wrong token", Wire::kToken ^ 1, 202, 101, false},
      {"wrong sender id", Wire::kToken, 999, 101, false},
      {"not addressed to us", Wire::kToken, 202, 999, false},
      {"unnamed source", Wire::kToken, 202, 101, true},
  };
  for (const Case& c : cases) {
    Wire wire;
    registerA(wire);
    ASSERT_EQ(State::eSynSent, wire.a.state());
    sti::CFullIPAddress source = c.fromStranger ? sti::CFullIPAddress(0x7F000001u, 7777) : wire.b.link.local;

    EXPECT_EQ(eInvalidMessage,
              wire.a.receive(fromPeer<CAntSyn>(wire.a.link.context, c.token, c.myID, c.peerID), source))
        << c.name;
    EXPECT_EQ(State::eSynSent, wire.a.state()) << c.name;

    if (c.fromStranger) continue;  // SynAcks are matched by source before the engine
    EXPECT_EQ(eInvalidMessage,
              wire.a.receive(fromPeer<CAntSynAck>(wire.a.link.context, c.token, c.myID, c.peerID), source))
        << c.name;
    EXPECT_EQ(State::eSynSent, wire.a.state()) << c.name;
  }
}

// Where Syns go: the LAN address and four public ports when the peer sits
// behind another address, one Syn when both are the same; public ports
// wrap within 16 bits and never name port 0.
TEST(AntHandshake, SynDestinations) {
  struct Case {
    const char* name;
    unsigned short publicPort;
    bool lanDiffers;
    std::vector<unsigned short> expected;  // ports in send order, LAN first
  };
  const Case cases[] = {
      {"same address", 5002, false, {5002}},
      {"behind NAT", 5002, true, {4444, 5002, 5003, 5004, 5005}},
      {"wrapping ports", 65534, true, {4444, 65534, 65535, 1}},
  };
  for (const Case& c : cases) {
    Wire wire;
    wire.a.engine->connect();
    Node peer(sti::CFullIPAddress(0x7F000001u, c.publicPort), 202, 101, 22, wire.hs, Wire::kToken,
              defaultTimings());
    sti::CFullIPAddress lan(0x0A000002u, 4444);
    size_t before = wire.a.link.sent.size();
    wire.a.receive(wire.hsReply(peer, Wire::kToken, c.lanDiffers ? &lan : nullptr), wire.hs);
    std::vector<unsigned short> ports;
    for (size_t i = before; i < wire.a.link.sent.size(); ++i) {
      ASSERT_EQ(eAntSyn, wire.a.link.sent[i].type());
      ports.push_back(wire.a.link.sent[i].to.GetPort());
    }
    EXPECT_EQ(c.expected, ports) << c.name;
    EXPECT_EQ(c.lanDiffers, wire.a.engine->getLanPath()) << c.name;
  }
}

TEST(AntHandshake, NoReplyEndsAfterElevenRegistrations) {
  Wire wire;
  wire.a.engine->connect();
  EXPECT_EQ(5000, wire.a.link.timers[State::eStateTimer]);
  EXPECT_EQ(60000, wire.a.link.timers[State::eConnectTimer]);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(eMoreData, wire.a.fire(State::eStateTimer));
  EXPECT_FALSE(wire.a.link.detached);
  wire.a.fire(State::eStateTimer);
  EXPECT_EQ(11, wire.a.link.countSent(eAntHS));
  EXPECT_EQ(State::eClosed, wire.a.state());
  EXPECT_TRUE(wire.a.link.detached);
  EXPECT_FALSE(wire.a.link.outcome.established);
  // A late expiry in Closed does nothing.
  EXPECT_EQ(eSuccess, wire.a.fire(State::eConnectTimer));
  EXPECT_EQ(11, wire.a.link.countSent(eAntHS));
}

// The connect timer ends any opening that has not succeeded, also one that
// keeps alternating between AntHS and SynSent.
TEST(AntHandshake, ConnectTimerClosesEveryOpeningState) {
  for (State::EState target : {State::eAntHS, State::eSynSent, State::eSynRecv, State::eSynAckRecv}) {
    Wire wire;
    wire.a.engine->connect();
    if (target != State::eAntHS) wire.a.receive(wire.hsReply(wire.b), wire.hs);
    const unsigned short context = wire.a.link.context;
    if (target == State::eSynRecv) wire.a.receive(fromPeer<CAntSyn>(context), wire.b.link.local);
    if (target == State::eSynAckRecv) wire.a.receive(fromPeer<CAntSynAck>(context), wire.b.link.local);
    ASSERT_EQ(target, wire.a.state());
    wire.a.fire(State::eConnectTimer);
    EXPECT_EQ(State::eClosed, wire.a.state()) << target;
    EXPECT_TRUE(wire.a.link.detached) << target;
  }
}

TEST(AntHandshake, SynSentOutOfRetriesRegistersAgain) {
  Wire wire;
  registerA(wire);
  for (int i = 0; i < 10; ++i) wire.a.fire(State::eStateTimer);
  EXPECT_EQ(State::eAntHS, wire.a.state());
  EXPECT_EQ(10, wire.a.engine->getRetriesLeft());
  EXPECT_EQ(2, wire.a.link.countSent(eAntHS));
}

TEST(AntHandshake, AKeepaliveInSynRecvRepeatsSynAndSynAck) {
  Wire wire;
  wire.a.engine->connect();
  wire.b.engine->connect();
  wire.a.receive(wire.hsReply(wire.b), wire.hs);
  wire.b.receive(wire.hsReply(wire.a), wire.hs);
  // b's Syn reaches a: a goes to SynRecv.
  for (const Datagram& d : wire.b.link.sent)
    if (d.type() == eAntSyn && d.to == wire.a.link.local) wire.a.receive(d.bytes, d.from);
  ASSERT_EQ(State::eSynRecv, wire.a.state());
  int retries = wire.a.engine->getRetriesLeft();
  size_t before = wire.a.link.sent.size();
  CAntPacketHeader h;
  h.initKeepalive(wire.a.link.context);
  wire.a.receive(anttest::encode(h, CAntKeepalive()), wire.b.link.local);
  ASSERT_EQ(before + 2, wire.a.link.sent.size());
  EXPECT_EQ(eAntSyn, wire.a.link.sent[before].type());
  EXPECT_EQ(eAntSynAck, wire.a.link.sent[before + 1].type());
  EXPECT_EQ(retries - 1, wire.a.engine->getRetriesLeft());
}

TEST(AntHandshake, RepeatedSynAcksGoToThePeerWhoeverSpokeLast) {
  Wire wire;
  registerA(wire);
  wire.a.receive(fromPeer<CAntSyn>(wire.a.link.context), wire.b.link.local);
  ASSERT_EQ(State::eSynRecv, wire.a.state());
  // A Syn with the token from somewhere else is ignored in SynRecv ...
  sti::CFullIPAddress stranger(0x7F000001u, 4242);
  EXPECT_EQ(eSuccess, wire.a.receive(fromPeer<CAntSyn>(wire.a.link.context), stranger));
  // ... and the next repetition still goes to the peer.
  size_t before = wire.a.link.sent.size();
  wire.a.fire(State::eStateTimer);
  ASSERT_LT(before, wire.a.link.sent.size());
  for (size_t i = before; i < wire.a.link.sent.size(); ++i) EXPECT_NE(stranger, wire.a.link.sent[i].to);
  EXPECT_EQ(eAntSynAck, wire.a.link.sent.back().type());
  EXPECT_EQ(wire.b.link.local, wire.a.link.sent.back().to);
}

TEST(AntHandshake, InitialSequenceNumbersDiffer) {
  Wire first;
  Wire second;
  first.a.engine->connect();
  second.a.engine->connect();
  first.b.engine->connect();
  // Three random 29-bit numbers colliding would take a broken source.
  EXPECT_FALSE(first.a.engine->getInitialSeqNum() == second.a.engine->getInitialSeqNum() &&
               first.a.engine->getInitialSeqNum() == first.b.engine->getInitialSeqNum());
}

// --- established: data --------------------------------------------------------

TEST(AntData, BytesWrittenBeforeEstablishedArriveInOrder) {
  Wire wire;
  for (int i = 0; i < 20; ++i) wire.a.link.userOutgoing.push_back(payloadOf(i));
  wire.open();
  wire.a.engine->notifyBackendDataAvail();
  wire.run();
  ASSERT_EQ(20u, wire.b.link.delivered.size());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(payloadOf(i), wire.b.link.delivered[i]);
  // Everything was acknowledged.
  EXPECT_EQ(0, wire.a.engine->getSendWindow()->getNumUnAcked());
}

TEST(AntData, OutputSendsAtMostFivePacketsPerCall) {
  Wire wire;
  openWithQueued(wire, 20, 20);
  size_t before = wire.a.link.sent.size();
  EXPECT_EQ(eSuccess, wire.a.engine->handleOutput());
  EXPECT_EQ(before + 5, wire.a.link.sent.size());
}

TEST(AntData, AFullWindowLeavesTheScheduleInsteadOfSpinning) {
  Wire wire;
  openWithQueued(wire, 10, 2);
  size_t before = wire.a.link.sent.size();
  EXPECT_EQ(eNoMoreData, wire.a.engine->handleOutput());
  EXPECT_EQ(before + 2, wire.a.link.sent.size());
  // Again: nothing leaves, and the answer still takes it off the schedule.
  EXPECT_EQ(eNoMoreData, wire.a.engine->handleOutput());
  EXPECT_EQ(before + 2, wire.a.link.sent.size());
  // The Acks bring it back and everything arrives.
  wire.a.link.ready = false;
  wire.run();
  EXPECT_EQ(10u, wire.b.link.delivered.size());
}

TEST(AntData, NoEngineOutsideEstablishedSends) {
  Wire wire;
  wire.a.engine->connect();
  wire.a.link.userOutgoing.push_back("x");
  size_t before = wire.a.link.sent.size();
  EXPECT_EQ(eNoMoreData, wire.a.engine->handleOutput());
  EXPECT_EQ(before, wire.a.link.sent.size());
}

// Packets 0, 1, 3 arrive (2 lost): a NAK names exactly 2, the Ack carries 2
// and a SACK of 3 with Retransmit; once 2 arrives, 2 and 3 are delivered.
TEST(AntData, AGapIsReportedAndFilled) {
  Wire wire;
  std::vector<Datagram> data = openAndSend(wire, 4);
  unsigned int isn = wire.a.engine->getInitialSeqNum().get();
  ASSERT_EQ(4u, data.size());
  size_t bBefore = wire.b.link.sent.size();
  wire.b.receive(data[0].bytes, data[0].from);
  wire.b.receive(data[1].bytes, data[1].from);
  wire.b.receive(data[3].bytes, data[3].from);
  EXPECT_EQ(2u, wire.b.link.delivered.size());

  std::vector<Datagram> after(wire.b.link.sent.begin() + bBefore, wire.b.link.sent.end());
  std::vector<Datagram> naks, acks;
  for (const Datagram& d : after) {
    if (d.type() == eAntNak) naks.push_back(d);
    if (d.type() == eAntAck) acks.push_back(d);
  }
  ASSERT_EQ(1u, naks.size());
  EXPECT_EQ((std::vector<std::pair<unsigned int, unsigned int> >{{isn + 2, isn + 3}}), nakRanges(naks[0]));
  ASSERT_EQ(3u, acks.size());
  const Datagram& gapAck = acks.back();
  EXPECT_TRUE(gapAck.header().isRetransmit());
  TAntPacket* packet = gapAck.toPacket();
  TAntStream stream(packet, sti::eStreamRead, kAntHeaderSize);
  CAntACK ack;
  ack.Read(stream);
  CAntSACK sack;
  ASSERT_GT(stream.getValidBytesLeft(), 0u);
  sack.Read(stream);
  CPacketPool::instance()->Free(packet);
  EXPECT_EQ(isn + 2, ack.seqNum.get());
  ASSERT_EQ(1u, sack.ackedSeq.size());
  EXPECT_EQ(isn + 3, sack.ackedSeq[0].get());

  // The sender learns of the loss and sends 2 again, marked as a repeat.
  wire.discardSent();
  for (const Datagram& d : after) wire.a.receive(d.bytes, d.from);
  wire.a.pump();
  std::vector<Datagram> resent = wire.a.link.sentOfType(eAntData);
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(isn + 2, resent.back().header().getSeqNum().get());
  EXPECT_TRUE(resent.back().header().isRetransmit());
  wire.b.receive(resent.back().bytes, resent.back().from);
  ASSERT_EQ(4u, wire.b.link.delivered.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(payloadOf(i), wire.b.link.delivered[i]);
  CAntACK last = wire.b.link.sentOfType(eAntAck).back().payload<CAntACK>();
  EXPECT_EQ(isn + 4, last.seqNum.get());
}

TEST(AntData, ADuplicateIsAcknowledgedButNotDeliveredTwice) {
  Wire wire;
  wire.open();
  wire.a.link.userOutgoing.push_back(payloadOf(0));
  wire.discardSent();
  wire.a.engine->handleOutput();
  Datagram data = wire.a.link.sentOfType(eAntData).back();
  wire.b.receive(data.bytes, data.from);
  size_t before = wire.b.link.sent.size();
  wire.b.receive(data.bytes, data.from);
  EXPECT_EQ(1u, wire.b.link.delivered.size());
  ASSERT_EQ(before + 1, wire.b.link.sent.size());
  const Datagram& ack = wire.b.link.sent.back();
  ASSERT_EQ(eAntAck, ack.type());
  EXPECT_TRUE(ack.header().isRetransmit());
  EXPECT_EQ(0u, ack.payload<CAntACK>().numAcked);
}

TEST(AntData, AnAckAskingForAnAck2GetsExactlyOne) {
  Wire wire;
  wire.open();
  wire.discardSent();
  const TAntSeqNo seq = wire.a.engine->getInitialSeqNum();
  wire.a.receive(ackTo(wire.a.link.context, TAntAckSeqNo(0x1234), seq, false, true), wire.b.link.local);
  std::vector<Datagram> ack2 = wire.a.link.sentOfType(eAntAck2);
  ASSERT_EQ(1u, ack2.size());
  EXPECT_EQ(0x1234u, ack2[0].header().getAckSeqNum().get());
  EXPECT_EQ(seq, ack2[0].payload<CAntACK2>().seqNum);
}

TEST(AntData, AnAckForDataNeverSentIsRefused) {
  Wire wire;
  wire.open();
  EXPECT_EQ(eInvalidMessage, wire.a.receive(ackTo(wire.a.link.context, TAntAckSeqNo(0),
                                                  wire.a.engine->getInitialSeqNum() + 10u),
                                            wire.b.link.local));
}

TEST(AntData, ExpiryBacksOffLinearlyUntilAnAckTakesSomethingNew) {
  Wire wire;
  openAndSendOne(wire);
  Datagram data = wire.a.link.sentOfType(eAntData).back();
  int rto = wire.a.engine->getStrategy()->getRTO().Get();
  wire.a.link.timerHistory.clear();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(eMoreData, wire.a.fire(State::eExpTimer));
  std::vector<int> expected = {2 * rto + 50, 3 * rto + 50, 4 * rto + 50, 5 * rto + 50};
  // The RTO is read at each re-arming; without samples it does not move.
  EXPECT_EQ(expected, wire.a.link.timerHistory[State::eExpTimer]);

  // An Ack that repeats the old cumulative point keeps the back-off.
  wire.a.receive(ackTo(wire.a.link.context, TAntAckSeqNo(0), wire.a.engine->getInitialSeqNum(), true),
                 wire.b.link.local);
  EXPECT_EQ(5, wire.a.engine->getExpCount());
  EXPECT_EQ(5 * rto + 50, wire.a.link.timers[State::eExpTimer]);
  // The Ack for the packet starts it over.
  wire.a.receive(ackTo(wire.a.link.context, TAntAckSeqNo(0), data.header().getSeqNum() + 1u, true),
                 wire.b.link.local);
  EXPECT_EQ(1, wire.a.engine->getExpCount());
  EXPECT_EQ(wire.a.engine->getStrategy()->getRTO().Get() + 50, wire.a.link.timers[State::eExpTimer]);
}

TEST(AntData, TheNakTimerNeverRunsFasterThanFiftyMilliseconds) {
  Wire wire;
  wire.open();
  EXPECT_EQ(eMoreData, wire.a.fire(State::eNakTimer));
  EXPECT_GE(wire.a.link.timers[State::eNakTimer], 50);
}

TEST(AntData, PeriodicAcksStopOnceAnAck2ConfirmedThem) {
  Wire wire;
  wire.open();
  wire.a.link.userOutgoing.push_back(payloadOf(0));
  wire.a.engine->notifyBackendDataAvail();
  wire.run();  // data, Ack asking for Ack2, Ack2
  ASSERT_EQ(1u, wire.b.link.delivered.size());
  int acks = wire.b.link.countSent(eAntAck);
  EXPECT_EQ(eMoreData, wire.b.fire(State::eAckInterval));
  EXPECT_EQ(acks, wire.b.link.countSent(eAntAck));
  EXPECT_TRUE(wire.b.link.timers.count(State::eAckInterval));
}

TEST(AntData, KeepaliveRevealsLostPacketsIncludingTheLast) {
  Wire wire;
  openAndSend(wire, 3);  // all three are lost
  unsigned int isn = wire.a.engine->getInitialSeqNum().get();
  wire.discardSent();
  wire.a.fire(State::eKeepAliveTimer);
  std::vector<Datagram> keepalive = wire.a.link.sentOfType(eAntKeepalive);
  ASSERT_EQ(1u, keepalive.size());
  EXPECT_EQ(isn + 2, keepalive[0].payload<CAntKeepalive>().largestSeqNum.get());
  size_t before = wire.b.link.sent.size();
  wire.b.receive(keepalive[0].bytes, keepalive[0].from);
  ASSERT_EQ(before + 1, wire.b.link.sent.size());
  ASSERT_EQ(eAntNak, wire.b.link.sent.back().type());
  EXPECT_EQ((std::vector<std::pair<unsigned int, unsigned int> >{{isn, isn + 3}}),
            nakRanges(wire.b.link.sent.back()));
}

TEST(AntData, ARepeatedSynResendsEverythingInFlight) {
  Wire wire;
  openAndSend(wire, 3);
  // b's Syn again, as if b never got a's SynAck.
  Datagram bSyn;
  for (const Datagram& d : wire.b.link.sent)
    if (d.type() == eAntSyn) bSyn = d;
  ASSERT_FALSE(bSyn.bytes.empty());
  // From anyone but the peer it is refused.
  EXPECT_EQ(eInvalidMessage, wire.a.receive(bSyn.bytes, sti::CFullIPAddress(0x7F000001u, 9)));
  size_t before = wire.a.link.sent.size();
  EXPECT_EQ(eSuccess, wire.a.receive(bSyn.bytes, wire.b.link.local));
  ASSERT_GT(wire.a.link.sent.size(), before);
  EXPECT_EQ(eAntSynAck, wire.a.link.sent[before].type());
  wire.a.pump();
  int resent = 0;
  for (size_t i = before; i < wire.a.link.sent.size(); ++i) {
    const Datagram& d = wire.a.link.sent[i];
    if (d.type() == eAntData) {
      EXPECT_TRUE(d.header().isRetransmit());
      ++resent;
    }
  }
  EXPECT_EQ(3, resent);
}

TEST(AntData, ASlowUserStallsTheWindowInsteadOfQueueing) {
  Wire wire;
  wire.open();
  wire.b.link.userFull = true;
  for (int i = 0; i < 200; ++i) wire.a.link.userOutgoing.push_back(payloadOf(i));
  wire.a.engine->notifyBackendDataAvail();
  wire.run();
  // Nothing reached the user; the sender stopped at one window, which it
  // still holds (nothing was acknowledged past what the user took).
  EXPECT_TRUE(wire.b.link.delivered.empty());
  EXPECT_EQ(kAntWindowSize, wire.a.engine->getSendWindow()->getNumUnAcked());
  EXPECT_EQ(wire.b.engine->getReceiveWindow()->getFirstSeqNum(),
            wire.a.engine->getSendWindow()->getFirstSeq());
  EXPECT_EQ(200u - kAntWindowSize, wire.a.link.userOutgoing.size());
  // While stalled the sender stays quiet: only its expiry timer repeats the
  // window, and less often each time.
  int sent = wire.a.link.countSent(eAntData);
  EXPECT_LE(sent, kAntWindowSize);
  wire.a.fire(State::eExpTimer);
  wire.run();
  int resent = wire.a.link.countSent(eAntData) - sent;
  EXPECT_GT(resent, 0);
  EXPECT_LE(resent, kAntWindowSize);
  EXPECT_EQ(2, wire.a.engine->getExpCount());
  // The user drains: delivery resumes and the sender is told at once.
  wire.b.link.userFull = false;
  wire.b.engine->notifyBackendWritable();
  wire.run();
  ASSERT_EQ(200u, wire.b.link.delivered.size());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(payloadOf(i), wire.b.link.delivered[i]);
}

TEST(AntData, ALatencyRequestIsAnsweredWithItsEcho) {
  Wire wire;
  wire.open();
  wire.discardSent();
  CAntPacketHeader h;
  h.initLatencyRequest(wire.a.link.context, TAntAckSeqNo(77));
  CAntLatencyRequest request;
  request.probTime = 123456789;
  wire.a.receive(anttest::encode(h, request), wire.b.link.local);
  std::vector<Datagram> replies = wire.a.link.sentOfType(eAntLatencyReply);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(77u, replies[0].header().getAckSeqNum().get());
  EXPECT_EQ(123456789u, replies[0].payload<CAntLatencyReply>().probTime);
}

// A peer's clock readings go into signed statistics: extreme values must
// neither overflow them nor count as a latency, while a sane reply does.
TEST(AntData, LatencyRepliesWithAbsurdClocksAreIgnored) {
  Wire wire;
  wire.open();
  const unsigned int context = wire.a.link.context;
  std::vector<unsigned char> datagram = {0x02, 0x00, static_cast<unsigned char>(context & 0xFF),
                                         static_cast<unsigned char>((context >> 8) & 0xFF),
                                         0x00, 0x00, 0x00, 0x8c,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
  ASSERT_EQ(eAntLatencyReply, (Datagram{datagram, {}, {}}.type()));
  const long long minForward = wire.a.engine->getMinForward();
  const long long maxReturn = wire.a.engine->getMaxReturn();
  wire.a.receive(datagram, wire.b.link.local);
  EXPECT_EQ(minForward, wire.a.engine->getMinForward());
  EXPECT_EQ(maxReturn, wire.a.engine->getMaxReturn());

  CAntPacketHeader h;
  h.initLatencyReply(context, TAntAckSeqNo(1));
  CAntLatencyReply reply;
  reply.probTime = 1000;
  reply.replyTime = 1500;
  wire.a.receive(anttest::encode(h, reply), wire.b.link.local);
  EXPECT_EQ(500, wire.a.engine->getMinForward());
  EXPECT_EQ(500, wire.a.engine->getMaxForward());
}

// --- idle and close --------------------------------------------------------------

TEST(AntClose, SilenceForTheIdleTimeClosesWithoutDelivery) {
  Wire wire;
  openAndSendOne(wire);  // sent, never acknowledged
  EXPECT_EQ(eConnectionWasClosed, wire.a.fire(State::eStateTimer));
  EXPECT_EQ(State::eClosed, wire.a.state());
  EXPECT_TRUE(wire.a.link.detached);
  EXPECT_TRUE(wire.a.link.outcome.established);
  EXPECT_FALSE(wire.a.link.outcome.delivered);
  EXPECT_FALSE(wire.a.link.timers.count(State::eKeepAliveTimer));
}

TEST(AntClose, KeepalivesKeepAnIdleConnectionOpen) {
  Wire wire;
  wire.open();
  for (int i = 0; i < 10; ++i) {
    wire.a.fire(State::eKeepAliveTimer);
    wire.run();
    EXPECT_EQ(20000, wire.b.link.timers[State::eStateTimer]);
  }
  EXPECT_EQ(State::eEstablished, wire.b.state());
}

TEST(AntClose, UserCloseWaitsForTheLastAckThenFinishesBothSides) {
  Wire wire;
  openAndSend(wire, 5);
  // The user side closes with five packets unacknowledged.
  wire.a.link.sessionState = IAntSessionLink::eSessionClosing;
  wire.a.link.userGone = true;
  wire.a.engine->notifyBackendClosed();
  EXPECT_EQ(State::eEstablished, wire.a.state());
  EXPECT_EQ(5000, wire.a.link.timers[State::eClosingTimer]);
  EXPECT_EQ(0, wire.a.link.countSent(eAntFin));
  // Acks arrive: FinWait1 and its Fin follow the last one.
  wire.run();
  EXPECT_EQ(5u, wire.b.link.delivered.size());
  EXPECT_EQ(1, wire.a.link.countSent(eAntFin));
  EXPECT_EQ(State::eFinWait2, wire.a.state());
  EXPECT_EQ(State::eCloseWait, wire.b.state());
  EXPECT_TRUE(wire.b.link.peerClosed);
  // b's user closes: LastAck, Fin, FinAck; b is done, a waits in TimeWait.
  wire.b.engine->notifyBackendClosed();
  EXPECT_EQ(5000, wire.b.link.timers[State::eClosingTimer]);
  wire.run();
  EXPECT_EQ(State::eClosed, wire.b.state());
  EXPECT_TRUE(wire.b.link.detached);
  EXPECT_TRUE(wire.b.link.outcome.peerFinished);
  EXPECT_EQ(State::eTimeWait, wire.a.state());
  // TimeWait answers a repeated Fin, then the closing timer ends it.
  size_t before = wire.a.link.sent.size();
  wire.a.receive(finTo(wire.a.link.context), wire.b.link.local);
  ASSERT_EQ(before + 1, wire.a.link.sent.size());
  EXPECT_EQ(eAntFinAck, wire.a.link.sent.back().type());
  wire.a.fire(State::eClosingTimer);
  EXPECT_EQ(State::eClosed, wire.a.state());
  EXPECT_TRUE(wire.a.link.outcome.delivered);
}

// The closing timer ends the close after five seconds; inside that bound a
// lost Fin is sent again every second, so the peer hears of the close
// instead of waiting out its idle time.
TEST(AntClose, ALostFinIsRepeatedInsideTheClosingBound) {
  Wire wire;
  wire.open();
  wire.discardSent();
  wire.b.link.sessionState = IAntSessionLink::eSessionClosing;
  wire.b.engine->notifyBackendClosed();
  ASSERT_EQ(State::eFinWait1, wire.b.state());
  EXPECT_EQ(1000, wire.b.link.timers[State::eStateTimer]);
  EXPECT_EQ(5000, wire.b.link.timers[State::eClosingTimer]);
  auto dropAll = [](const Datagram&) { return true; };
  wire.run(dropAll);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(eMoreData, wire.b.fire(State::eStateTimer));
    wire.run(dropAll);
  }
  EXPECT_EQ(4, wire.b.link.countSent(eAntFin));
  EXPECT_EQ(State::eEstablished, wire.a.state());
  // The fifth gets through: a learns of the close and answers it.
  wire.b.fire(State::eStateTimer);
  wire.run();
  EXPECT_EQ(State::eCloseWait, wire.a.state());
  EXPECT_TRUE(wire.a.link.peerClosed);
  EXPECT_EQ(State::eFinWait2, wire.b.state());
  // LastAck repeats its Fin at the same pace.
  wire.a.engine->notifyBackendClosed();
  ASSERT_EQ(State::eLastAck, wire.a.state());
  EXPECT_EQ(1000, wire.a.link.timers[State::eStateTimer]);
}

TEST(AntClose, ALastAckWithoutAnswerEndsAtTheClosingTimer) {
  Wire wire;
  wire.open();
  wire.a.receive(finTo(wire.a.link.context), wire.b.link.local);
  ASSERT_EQ(State::eCloseWait, wire.a.state());
  wire.a.engine->notifyBackendClosed();
  ASSERT_EQ(State::eLastAck, wire.a.state());
  // No FinAck ever comes: the close ends with the closing timer, not after
  // ten repetitions of the Fin.
  wire.a.fire(State::eClosingTimer);
  EXPECT_EQ(State::eClosed, wire.a.state());
  EXPECT_TRUE(wire.a.link.detached);
  EXPECT_TRUE(wire.a.link.outcome.peerFinished);
  EXPECT_EQ(1, wire.a.link.countSent(eAntFin));
}

TEST(AntClose, UnacknowledgedDataIsAbandonedWhenTheClosingTimerRunsOut) {
  Wire wire;
  openAndSendOne(wire);
  wire.a.link.sessionState = IAntSessionLink::eSessionClosing;
  wire.a.engine->notifyBackendClosed();
  wire.a.fire(State::eClosingTimer);
  EXPECT_EQ(State::eClosed, wire.a.state());
  EXPECT_EQ(0, wire.a.link.countSent(eAntFin));
  EXPECT_FALSE(wire.a.link.outcome.delivered);
}

TEST(AntClose, ClosingWhileOpeningEndsOrFinishes) {
  // Before the peer is known there is nobody to tell.
  Wire early;
  early.a.engine->connect();
  early.a.engine->notifyBackendClosed();
  EXPECT_EQ(State::eClosed, early.a.state());
  EXPECT_TRUE(early.a.link.detached);
}
