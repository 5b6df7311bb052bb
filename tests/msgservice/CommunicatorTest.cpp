// The communicator: route choice, command dispatch, multicast, temporary
// addresses, peer timers and the server-side acceptor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "MsgTestSupport.h"
#include "VE2Service/CommunicatorAcceptor.h"

using msgtest::ClientSide;
using msgtest::Connected;

namespace {

// Handlers without sockets, each known by a temporary (type 0) address.
struct ThreeRoutes {
  ClientSide client;
  std::vector<std::unique_ptr<CMsgSockHandler>> handlers;
  ThreeRoutes() {
    for (unsigned int i = 1; i <= 3; ++i) {
      handlers.emplace_back(new CMsgSockHandler(&client.communicator, nullptr, nullptr, nullptr, nullptr, nullptr));
      handlers.back()->SetPeerAddr(CMsgAddr(0, i));
      EXPECT_EQ(eSuccess, client.communicator.AddDefaultRoute(handlers.back().get()));
    }
  }
  ~ThreeRoutes() {
    for (auto& handler : handlers) client.communicator.NotifySocketDisconnect(handler.get());
  }
  CMsgSockHandler* route(const CMsgAddr& destination, const CMsgAddr& sourceClient,
                         EPriority priority = ePriorityNormal) {
    CMsgSockHandler* found = nullptr;
    EXPECT_EQ(eSuccess, client.communicator.GetStrategy()->FindBestRoute(destination, sourceClient, found, priority));
    return found;
  }
  // Position of a handler in the ordered route set.
  size_t position(CMsgSockHandler* handler) {
    std::set<CMsgSockHandler*> ordered;
    for (auto& h : handlers) ordered.insert(h.get());
    return static_cast<size_t>(std::distance(ordered.begin(), ordered.find(handler)));
  }
};

}  // namespace

TEST(RoutingTest, RotationClientAffinityAndWriteThrough) {
  ThreeRoutes routes;
  const CMsgAddr anyRequests(2, 0xfffc);
  std::vector<size_t> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(routes.position(routes.route(anyRequests, CMsgAddr())));
  EXPECT_EQ(std::vector<size_t>({0, 1, 2, 0, 1, 2}), seen);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(1u, routes.position(routes.route(anyRequests, CMsgAddr(1000))));
  EXPECT_EQ(0u, routes.position(routes.route(anyRequests, CMsgAddr(1000), ePriorityWriteThrough)));
  // A concrete server of the uplinks' type takes its own route.
  EXPECT_EQ(routes.handlers[2].get(), routes.route(CMsgAddr(0, 3), CMsgAddr()));
  // The multicast destination of that type takes the multicast uplink.
  EXPECT_EQ(routes.client.communicator.GetStrategy()->GetMulticastUplink(),
            routes.route(CMsgAddr(0, 0xfffb), CMsgAddr()));

  CRoutingStrategy* strategy = routes.client.communicator.GetStrategy();
  EXPECT_EQ(eAlreadyExists, strategy->AddDefaultRoute(routes.handlers[0].get()));
  // Removing the route under the cursor moves the cursor on.
  CMsgSockHandler* next = routes.route(anyRequests, CMsgAddr());
  CMsgSockHandler* atCursor = routes.route(anyRequests, CMsgAddr());
  routes.route(anyRequests, CMsgAddr());  // cursor back to `next`
  ASSERT_EQ(eSuccess, strategy->RemoveDefaultRoute(next));
  EXPECT_EQ(atCursor, routes.route(anyRequests, CMsgAddr()));
  EXPECT_EQ(eNotFound, strategy->RemoveDefaultRoute(next));
  EXPECT_EQ(2u, strategy->GetDefaultRouteCount());
}

TEST(RoutingTest, NoRouteSendsNothing) {
  ClientSide client;
  EXPECT_EQ(eSuccess, client.send(6));
  EXPECT_EQ(0u, client.communicator.GetSeqCounter());
  CMessageBuffer buffer;
  EXPECT_EQ(eNoReach, client.communicator.ForwardMessage(CMsgAddr(2, 0xfffc), CMsgAddr(), &buffer, ePriorityNormal));
  EXPECT_EQ(eNoReach, client.communicator.GetStrategy()->GetMulticastUplink()->Write(&buffer, ePriorityNormal));
}

TEST(CommandDispatchTest, RegistrationAndUnknownIds) {
  Connected connection;
  msgtest::RecordingHandler first, second;
  CCommunicator& communicator = connection.client.communicator;
  EXPECT_EQ(eSuccess, communicator.RegisterCommandHandler(100, &first, false, false));
  EXPECT_EQ(eSuccess, communicator.RegisterCommandHandler(100, &second, false, false));
  EXPECT_EQ(eInvalidParam, communicator.RegisterCommandHandler(512, &second, false, true));
  nettest::writeAll(connection.peer, msgtest::frame(100, "one"));
  ASSERT_TRUE(connection.pump([&] { return first.messages.size() == 1; }));
  EXPECT_TRUE(second.messages.empty());

  EXPECT_EQ(eSuccess, communicator.RegisterCommandHandler(100, &second, false, true));
  // Id 600 and an id without a handler are dropped; the connection goes on.
  nettest::writeAll(connection.peer, msgtest::frame(600) + msgtest::frame(300) + msgtest::frame(0x8000 | 100, "two"));
  ASSERT_TRUE(connection.pump([&] { return second.messages.size() == 1; }));
  EXPECT_EQ("two", second.messages[0].body);
  EXPECT_TRUE(second.messages[0].header.IsPrimary());
  EXPECT_EQ(1u, first.messages.size());
  EXPECT_FALSE(connection.socketGone);

  // An owned handler is freed with the table.
  struct Counted : CCommandHandler {
    explicit Counted(int* deleted) : deleted(deleted) {}
    ~Counted() override { ++*deleted; }
    int* deleted;
  };
  int deleted = 0;
  {
    CCommunicator::CCommandDispatcher table;
    table.Register(5, new Counted(&deleted), true, false);
    table.Register(5, new Counted(&deleted), true, true);  // replaces and frees the first
    EXPECT_EQ(1, deleted);
  }
  EXPECT_EQ(2, deleted);
}

// The counter is the process's: where it starts depends on the cases before.
// Ids go up by one from 1 to 65529 and wrap to 1, never 0, so 65529 of them
// come back to the first.
TEST(CommunicatorTest, TemporaryAddressesWrap) {
  ClientSide client;
  CMsgAddr first = client.communicator.AssignTemporaryAddr();
  EXPECT_TRUE(first.IsServer());
  EXPECT_EQ(0u, first.GetServerType());
  const unsigned int start = first.GetServerID();
  ASSERT_GE(start, 1u);
  ASSERT_LE(start, 65529u);
  unsigned int previous = start;
  int wraps = 0;
  for (int n = 1; n <= 65529; ++n) {
    const unsigned int id = client.communicator.AssignTemporaryAddr().GetServerID();
    ASSERT_EQ(previous == 65529u ? 1u : previous + 1, id) << "after " << previous;
    wraps += previous == 65529u;
    previous = id;
  }
  EXPECT_EQ(start, previous);
  EXPECT_EQ(1, wraps);
}

// The first uplink gets the frame with the primary flag, the others without.
TEST(CommunicatorTest, MulticastMarksTheFirstCopyPrimary) {
  Connected a;
  Connected b;
  ASSERT_EQ(eSuccess, a.client.communicator.AddDefaultRoute(b.handler));
  CUplinkMulticastHandler* multicast = a.client.communicator.GetStrategy()->GetMulticastUplink();
  ASSERT_EQ(2u, multicast->GetUplinkCount());
  CMessageStream stream;
  ASSERT_EQ(eSuccess, a.client.communicator.CreateNewMessageStream(stream));
  stream.write("all", 3L);
  ASSERT_EQ(eSuccess, a.client.communicator.SendMessage(multicast, CMsgAddr(2, 0xfffb), CMsgAddr(), 42,
                                                         stream.getBuffer(), ePriorityNormal));
  a.client.communicator.ReleaseMessageStream(stream);
  std::string fromA = msgtest::readExactly(a.peer, 27);
  std::string fromB = msgtest::readExactly(b.peer, 27);
  ASSERT_EQ(27u, fromA.size());
  ASSERT_EQ(27u, fromB.size());
  const bool aFirst = std::less<CMsgSockHandler*>()(a.handler, b.handler);
  const std::string& primary = aFirst ? fromA : fromB;
  const std::string& other = aFirst ? fromB : fromA;
  EXPECT_EQ(0x80, static_cast<unsigned char>(primary[15]));
  EXPECT_EQ(0x00, static_cast<unsigned char>(other[15]));
  EXPECT_EQ(primary.substr(16), other.substr(16));
  a.client.communicator.NotifySocketDisconnect(b.handler);
}

// A peer timer that runs out reports 9 and drops the connection; input in
// time pushes it back.
TEST(CommunicatorTest, PeerTimeoutDropsAQuietConnection) {
  using Clock = std::chrono::steady_clock;
  Connected connection;
  connection.client.record(100);
  connection.handler->SetPeerTimeout(sti::TimeDiff(1000, sti::MILLISECONDS));
  // A message every 200 ms for half as long again as the time-out: each one
  // pushes it back. The time-out leaves room for a loaded machine's pauses.
  const Clock::time_point start = Clock::now();
  size_t sent = 0;
  while (Clock::now() - start < std::chrono::milliseconds(1500) && !connection.socketGone) {
    const Clock::time_point next = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < next && !connection.socketGone) sti::Dispatcher()->HandleEvents(5);
    if (connection.socketGone) break;
    nettest::writeAll(connection.peer, msgtest::frame(100));
    ++sent;
  }
  // The handler goes with the connection: nothing more to look at then.
  ASSERT_FALSE(connection.socketGone) << "dropped after " << sent << " messages in time";
  EXPECT_TRUE(connection.handler->errors.empty());
  msgtest::CountingSockHandler* handler = connection.handler;
  std::vector<EStatus> errors;
  handler->errors.reserve(4);
  bool timedOut = connection.pump([&] {
    if (!connection.socketGone) errors = handler->errors;
    return connection.socketGone;
  }, 1000);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(std::vector<EStatus>({eTimeout}), errors);
  EXPECT_EQ(sent, connection.client.recorder.messages.size());
  EXPECT_TRUE(connection.peerSeesClose());
}

// Server side: an accepted connection gets a temporary address, and a
// message not addressed to this side is refused by the verifier.
TEST(CommunicatorAcceptorTest, AcceptsAndChecksDestinations) {
  ClientSide server;
  server.communicator.SetMyAddr(CMsgAddr(2, 7));
  server.record(100);
  sti::CTCPListenSocket* listener = new sti::CTCPListenSocket;
  ASSERT_EQ(eSuccess, listener->Listen(sti::CFullIPAddress("127.0.0.1", 0), 4));
  CCommunicatorAcceptor acceptor(&server.communicator);
  ASSERT_EQ(eSuccess, server.communicator.RegisterAcceptor(listener, &acceptor));

  sockaddr_in address{};
  socklen_t size = sizeof(address);
  ASSERT_EQ(0, ::getsockname(listener->GetHandle(), reinterpret_cast<sockaddr*>(&address), &size));
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  nettest::writeAll(client, msgtest::frame(100, "wrong", 0, 1000, CMsgAddr(2, 8)) +
                                msgtest::frame(100, "any", 1, 1000, CMsgAddr(2, 0xfffc)) +
                                msgtest::frame(100, "mine", 2, 1000, CMsgAddr(2, 7)));
  ASSERT_TRUE(nettest::pumpUntil([&] { return server.recorder.messages.size() == 2; }, 400, 5));
  EXPECT_EQ("any", server.recorder.messages[0].body);
  EXPECT_EQ("mine", server.recorder.messages[1].body);
  ::close(client);
  nettest::pumpUntil([] { return false; }, 10, 5);
  sti::Dispatcher()->UnregisterSocket(listener, false);
  sti::Dispatcher()->HandleEvents(0);
}
