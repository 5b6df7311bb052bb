// The session registry: contexts, finding a datagram's session (by token
// for Syn and AntHSReply, by context and source for everything else), the
// send schedule, timer keys, releasing finished sessions.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "AntEngineHarness.h"
#include "Ant/AntSessionManager.h"
#include "Ant/AntSocketMap.h"
#include "main/SVService.h"

namespace {

// A session whose engine is replaced by scripted answers.
class ScriptedSession : public CAntSession {
 public:
  using CAntSession::CAntSession;

  // Keeps the source and the packet type, so a test can tell which datagrams got through to the
  // session and where the last one came from.
  EStatus handlePacket(const sti::CFullIPAddress& source, const CAntPacketHeader& header,
                       TAntStream&) override {
    setLastPacketSource(source);
    packets.push_back(header.getType());
    return eSuccess;
  }
  // Runs onSend before answering, which lets a test call back into the registry while a send pass
  // is under way.
  EStatus sendPackets() override {
    ++sendCalls;
    if (onSend) onSend();
    return sendResult;
  }
  EStatus handleTimeout(int id) override {
    timeouts.push_back(id);
    return eSuccess;
  }

  std::vector<int> packets;
  std::vector<int> timeouts;
  int sendCalls = 0;
  // By default a session has nothing more to send, so it leaves the schedule after one pass.
  EStatus sendResult = eNoMoreData;
  std::function<void()> onSend;
};

class ScriptedRegistry : public CAntSessionManager {
 public:
  // Shuts down while the registry is still complete, because its sessions were built with a
  // reference to it.
  ~ScriptedRegistry() override { shutdown(); }

  // Tests choose only the token and the descriptor; address, port and peer are fixed. The cast is
  // valid because createSession() below builds nothing but ScriptedSession, and a refusal stays
  // null through it.
  ScriptedSession* add(unsigned long long token, int fd = 100) {
    return static_cast<ScriptedSession*>(newSession(0x7F000001u, 1864, token, 7, fd));
  }

 protected:
  // Makes newSession() produce scripted sessions. The session constructor takes the socket first
  // and the token last, unlike the parameters here.
  CAntSession* createSession(unsigned int hsIP, unsigned short hsPort, unsigned long long token,
                             unsigned int peerID, int userSocket) override {
    return new ScriptedSession(*this, userSocket, hsIP, hsPort, peerID, token);
  }
};

// The size is set to the number of bytes given, so a shortened datagram really ends where the test
// cut it. The caller has to free the packet.
TAntPacket* packetOf(const std::vector<unsigned char>& bytes) {
  TAntPacket* packet = anttest::newPacket();
  packet->setAt(0, bytes.data(), bytes.size());
  packet->resize(bytes.size());
  return packet;
}

EStatus dispatch(CAntSessionManager& registry, const std::vector<unsigned char>& bytes,
                 const sti::CFullIPAddress& source) {
  TAntPacket* packet = packetOf(bytes);
  EStatus status = registry.dispatchPacket(source, packet);
  // Frees the caller's own reference whatever the answer was, so dispatchPacket() must not release
  // it as well.
  CPacketPool::instance()->Free(packet);
  return status;
}

}  // namespace

TEST(AntSessionRegistry, ContextsRunFromOneToTheTopAndWrapPastZero) {
  ScriptedRegistry registry;
  ScriptedSession* first = registry.add(1);
  EXPECT_EQ(1, first->getContext());
  // Fill every context up to the top, keeping only the first and the last.
  std::vector<CAntSession*> middle;
  // Tokens 2 to 65535 get the contexts of the same number, which together with the first session
  // uses up all 65535 values.
  for (unsigned long long token = 2; token <= 65535; ++token) middle.push_back(registry.add(token));
  CAntSession* last = middle.back();
  middle.pop_back();
  EXPECT_EQ(65535, last->getContext());
  EXPECT_EQ(nullptr, registry.add(70000)) << "every context is in use";
  // Deleting a session directly also takes it out of the registry and frees its context; the count
  // of 3 at the end depends on that.
  for (CAntSession* s : middle) delete s;
  // The next one wraps to 1, which is taken, and gets 2; never 0.
  ScriptedSession* wrapped = registry.add(70001);
  ASSERT_NE(nullptr, wrapped);
  EXPECT_EQ(2, wrapped->getContext());
  EXPECT_EQ(3u, registry.getSessionCount());
}

TEST(AntSessionRegistry, ASecondSessionForOneTokenIsRefused) {
  ScriptedRegistry registry;
  ASSERT_NE(nullptr, registry.add(42, 10));
  // The token alone decides: another descriptor does not make it a different session.
  EXPECT_EQ(nullptr, registry.add(42, 11));
  EXPECT_EQ(1u, registry.getSessionCount());
}

TEST(AntSessionRegistry, DatagramsFindTheirSession) {
  ScriptedRegistry registry;
  ScriptedSession* session = registry.add(0xABCDEF);
  sti::CFullIPAddress peer(0x7F000001u, 5002);
  // Data packets are accepted only from this address, so it has to be set before the first
  // dispatch.
  session->setPeerAddress(peer);

  // Data for the session's context from its peer is delivered ...
  CAntPacketHeader data;
  data.initData(session->getContext(), TAntSeqNo(5), true, false, false);
  std::vector<unsigned char> bytes = anttest::encode(data, EmptyClass());
  EXPECT_EQ(eSuccess, dispatch(registry, bytes, peer));
  // ... from another port or address it is dropped.
  EXPECT_EQ(eInvalidMessage, dispatch(registry, bytes, sti::CFullIPAddress(0x7F000001u, 5003)));
  EXPECT_EQ(eInvalidMessage, dispatch(registry, bytes, sti::CFullIPAddress(0x7F000002u, 5002)));
  // A context nobody has is dropped.
  data.initData(static_cast<unsigned short>(session->getContext() + 1), TAntSeqNo(5), true, false, false);
  EXPECT_EQ(eInvalidMessage, dispatch(registry, anttest::encode(data, EmptyClass()), peer));

  // A Syn with the session's token arrives whatever its source and context.
  CAntPacketHeader synHeader;
  // No session has context 999, which shows that the lookup for a Syn goes by the token alone.
  synHeader.initSyn(999, 0);
  CAntSyn syn;
  syn.token = 0xABCDEF;
  sti::CFullIPAddress stranger(0x7F000001u, 9999);
  EXPECT_EQ(eSuccess, dispatch(registry, anttest::encode(synHeader, syn), stranger));
  EXPECT_EQ(stranger, session->getLastPacketSource());
  // One less than the session's token, so nothing matches although the source was accepted a
  // moment ago.
  syn.token = 0xABCDEE;
  EXPECT_EQ(eInvalidMessage, dispatch(registry, anttest::encode(synHeader, syn), stranger));

  // So does an AntHSReply; a truncated one fails to read.
  CAntPacketHeader replyHeader;
  replyHeader.initAntHSReply(0, 0);
  CAntHSReply reply;
  reply.token = 0xABCDEF;
  std::vector<unsigned char> replyBytes = anttest::encode(replyHeader, reply);
  EXPECT_EQ(eSuccess, dispatch(registry, replyBytes, stranger));
  // Cuts the reply short, so reading it fails before there is a token to look up. That is why the
  // answer is eFail and not eInvalidMessage.
  replyBytes.resize(12);
  EXPECT_EQ(eFail, dispatch(registry, replyBytes, stranger));
  // Shorter than a header.
  EXPECT_NE(eSuccess, dispatch(registry, std::vector<unsigned char>{2, 0, 1}, peer));

  // Only the three accepted datagrams reached the session, in the order they were sent; the
  // refused ones left no trace in it.
  EXPECT_EQ((std::vector<int>{eAntData, eAntSyn, eAntHSReply}), session->packets);
}

TEST(AntSessionRegistry, ThePeerAddressIndexFollowsChanges) {
  ScriptedRegistry registry;
  ScriptedSession* session = registry.add(1);
  sti::CFullIPAddress before(0x7F000001u, 1000), after(0x7F000001u, 2000);
  session->setPeerAddress(before);
  // Setting a new address must also remove the entry for the old one, or a connection reset from
  // port 1000 would still find this session.
  session->setPeerAddress(after);
  EXPECT_EQ(eNotFound, registry.dispatchConnReset(before));
  EXPECT_EQ(eSuccess, registry.dispatchConnReset(after));
}

TEST(AntSessionRegistry, TimerKeysNameContextAndTimer) {
  ScriptedRegistry registry;
  registry.add(1);
  registry.add(2);
  ScriptedSession* third = registry.add(3);
  ASSERT_EQ(3, third->getContext());
  // The timer number sits above the low 16 bits and the context in them: (5 << 16) | 3 is 327683,
  // timer 5 of context 3. Contexts end at 65535, so they never run into the timer number.
  EXPECT_EQ(eSuccess, registry.handleTimeout((5 << 16) | 3));
  EXPECT_EQ(std::vector<int>{5}, third->timeouts);
  EXPECT_EQ(eNotFound, registry.handleTimeout((5 << 16) | 4));
}

TEST(AntSessionRegistry, ReadySessionsGoToTheFrontOnce) {
  ScriptedRegistry registry;
  ScriptedSession* a = registry.add(1);
  ScriptedSession* b = registry.add(2);
  ScriptedSession* c = registry.add(3);
  EXPECT_EQ((std::vector<CAntSession*>{a, b, c}), registry.getSchedule());
  registry.notifyReadyToSend(*c);
  // The repeated call must not list c twice, so b then lands in front of a single c.
  registry.notifyReadyToSend(*c);
  registry.notifyReadyToSend(*b);
  EXPECT_EQ((std::vector<CAntSession*>{b, c, a}), registry.getSchedule());
  registry.notifyNotReadyToSend(*b);
  // A session that is no longer ready goes to the back of the schedule and is not removed from it.
  EXPECT_EQ((std::vector<CAntSession*>{c, a, b}), registry.getSchedule());
  EXPECT_TRUE(c->isReadyToSend());
  EXPECT_FALSE(b->isReadyToSend());
}

// What the send pass answers and who stays on the schedule, by what the
// ready sessions report.
TEST(AntSessionRegistry, SendPassOutcomes) {
  // The pass answers eNoMoreData only if both sessions do. A session stays ready after eSuccess or
  // eMoreData and drops out after eNoMoreData or an error, and an error in one neither stops the
  // pass nor becomes its answer.
  struct Case {
    const char* name;
    EStatus first;
    EStatus second;
    EStatus pass;
    bool firstStays;
    bool secondStays;
  };
  const Case cases[] = {
      {"both done", eNoMoreData, eNoMoreData, eNoMoreData, false, false},
      {"one has more", eMoreData, eNoMoreData, eSuccess, true, false},
      {"both sent", eSuccess, eSuccess, eSuccess, true, true},
      {"one failed", eInternalError, eSuccess, eSuccess, false, true},
  };
  for (const Case& c : cases) {
    ScriptedRegistry registry;
    ScriptedSession* a = registry.add(1);
    ScriptedSession* b = registry.add(2);
    ScriptedSession* idle = registry.add(3);
    // Each call puts its session in front, so b is announced first to get the order a, b, idle.
    registry.notifyReadyToSend(*b);
    registry.notifyReadyToSend(*a);
    a->sendResult = c.first;
    b->sendResult = c.second;
    EXPECT_EQ(c.pass, registry.notifyReady()) << c.name;
    EXPECT_EQ(1, a->sendCalls) << c.name;
    EXPECT_EQ(1, b->sendCalls) << c.name;
    EXPECT_EQ(0, idle->sendCalls) << c.name;
    EXPECT_EQ(c.firstStays, a->isReadyToSend()) << c.name;
    EXPECT_EQ(c.secondStays, b->isReadyToSend()) << c.name;
  }
}

TEST(AntSessionRegistry, LeavingTheScheduleDuringAPassWaitsForItsEnd) {
  ScriptedRegistry registry;
  ScriptedSession* a = registry.add(1);
  ScriptedSession* b = registry.add(2);
  ScriptedSession* c = registry.add(3);
  registry.notifyReadyToSend(*b);
  registry.notifyReadyToSend(*a);
  a->sendResult = eSuccess;
  // eSuccess would keep b ready, so if it is off the schedule afterwards, only the request made
  // during the pass can be the cause.
  b->sendResult = eSuccess;
  bool bReadyDuringPass = false;
  a->onSend = [&] {
    // Moving b at once would change the list while the pass is walking along it. The request is
    // only noted: the order stays a, b, c, and b still gets its turn.
    registry.notifyNotReadyToSend(*b);
    bReadyDuringPass = b->isReadyToSend();
    EXPECT_EQ((std::vector<CAntSession*>{a, b, c}), registry.getSchedule());
  };
  EXPECT_EQ(eSuccess, registry.notifyReady());
  EXPECT_TRUE(bReadyDuringPass);
  EXPECT_EQ(1, b->sendCalls);
  // After the pass b is off the schedule, at the back.
  EXPECT_FALSE(b->isReadyToSend());
  EXPECT_EQ((std::vector<CAntSession*>{a, c, b}), registry.getSchedule());
}

TEST(AntSessionRegistry, FinishedSessionsAreReleasedAfterThePass) {
  ScriptedRegistry registry;
  ScriptedSession* a = registry.add(1, 31);
  registry.add(2, 32);
  EXPECT_EQ(a, CAntSocketMap::instance()->FindSession(31));
  // Asking only marks the session, and asking twice has to be harmless, since it must be released
  // only once.
  registry.requestRelease(*a);
  registry.requestRelease(*a);
  EXPECT_EQ(2u, registry.getSessionCount());
  // From here on the pointer a is dangling, so the checks below go by token and descriptor.
  registry.releaseFinishedSessions();
  EXPECT_EQ(1u, registry.getSessionCount());
  EXPECT_EQ(nullptr, registry.findSessionByToken(1));
  EXPECT_EQ(nullptr, CAntSocketMap::instance()->FindSession(31));
  EXPECT_EQ(1, registry.getLiveSessionCount());
}

TEST(AntSocketMap, AnEndedSessionLeavesOnlyItsOwnEntry) {
  CAntSocketMap map;
  // The addresses of these two integers serve as distinct session pointers. They must not be
  // dereferenced, so the map may only store and compare them.
  int dummyA = 0, dummyB = 0;
  CAntSession* a = reinterpret_cast<CAntSession*>(&dummyA);
  CAntSession* b = reinterpret_cast<CAntSession*>(&dummyB);
  map.SetSession(7, a);
  // The descriptor number was handed out again and serves b now.
  map.SetSession(7, b);
  // The entry is removed only if it still belongs to the session named. Here descriptor 7 already
  // leads to b, so the late clean-up of a changes nothing.
  map.RemoveSocket(7, a);
  EXPECT_EQ(b, map.FindSession(7));
  map.RemoveSocket(7, b);
  EXPECT_EQ(nullptr, map.FindSession(7));
  map.RemoveSocket(8);  // absent entries are fine
  EXPECT_EQ(0u, map.size());
}

namespace {

// Stands for a service of the socket map's longevity created after it (the
// message service's communicator): it must go first and find the map alive.
struct LaterPeerOfTheMap {
  ~LaterPeerOfTheMap() { mapAliveAtItsEnd = CAntSocketMap::Singleton::IsCreated(); }
  // Starts with the value that fails the test, so a destructor that never runs is noticed too.
  static inline bool mapAliveAtItsEnd = false;
};
// Goes between the registry and the map.
struct BetweenRegistryAndMap {
  ~BetweenRegistryAndMap() { registryAliveAtItsEnd = CAntSessionManager::Singleton::IsCreated(); }
  // Starts as true for the same reason: only a destructor that runs after the registry has gone
  // can clear it.
  static inline bool registryAliveAtItsEnd = true;
};

}  // namespace

TEST(AntTeardown, RegistryAtOneHundredMapAtTwoHundredLastCreatedFirst) {
  // The order of creation matters: the map has to exist before LaterPeerOfTheMap, which shares its
  // longevity of 200 and must therefore go before it.
  CAntSocketMap::instance();
  CAntSessionManager::instance();
  sti::CSingleton<LaterPeerOfTheMap, sti::CMutex, 200u>::Instance();
  sti::CSingleton<BetweenRegistryAndMap, sti::CMutex, 150u>::Instance();
  // Lower longevity ends first, and among equals the last one created. The order is the registry
  // at 100, BetweenRegistryAndMap at 150, LaterPeerOfTheMap at 200 and finally the map.
  Finalize();
  EXPECT_TRUE(LaterPeerOfTheMap::mapAliveAtItsEnd);
  EXPECT_FALSE(BetweenRegistryAndMap::registryAliveAtItsEnd);
  EXPECT_FALSE(CAntSocketMap::Singleton::IsCreated());
}
