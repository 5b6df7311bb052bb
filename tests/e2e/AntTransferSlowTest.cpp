// Large transfers between two antcat processes: both directions at once
// over loopback, and one direction through the stand-in's impairment relay
// (25 ms each way, loss, reordering, duplication). Byte-exact by SHA-256;
// every connection must end in order. Sized down under the sanitizers.

#include <gtest/gtest.h>

#include <string>

#include "AntPeers.h"

namespace {

constexpr size_t kMegabyte = 1u << 20;

struct Peers {
  std::unique_ptr<testsupport::ChildProcess> left;
  std::unique_ptr<testsupport::ChildProcess> right;
};

// Both connections of a peer ended by Fin and FinAck, and no session is
// left.
void expectClean(testsupport::ChildProcess& peer, int connections) {
  std::string err = peer.err();
  EXPECT_EQ(0, e2e::statistic(err, "sessions")) << err;
  EXPECT_EQ(connections, e2e::statistic(err, "ended")) << err;
  EXPECT_GE(e2e::statistic(err, "fin_sent"), connections) << err;
  EXPECT_GE(e2e::statistic(err, "fin_recv"), connections) << err;
  EXPECT_GE(e2e::statistic(err, "finack_sent"), connections) << err;
  EXPECT_GE(e2e::statistic(err, "finack_recv"), connections) << err;
}

// One direction through the relay.
void transferThroughRelay(const std::vector<std::string>& relay, size_t size, unsigned long long token) {
  testsupport::TempDir dir;
  std::vector<std::string> options = {"--relay", "--delay-ms", "25"};
  options.insert(options.end(), relay.begin(), relay.end());
  testsupport::HandshakeServer server(dir, options);
  ASSERT_NE(0, server.port());
  e2e::writeRandomFile(dir.file("data"), size, static_cast<unsigned>(token));
  auto sender = e2e::startAntcat(dir, "sender", server.port(), 1, 2, token,
                                 {"--send", dir.file("data"), "--timeout", "560"});
  auto receiver = e2e::startAntcat(dir, "receiver", server.port(), 2, 1, token,
                                   {"--recv", dir.file("copy"), "--timeout", "560"});
  ASSERT_EQ(0, receiver->wait(580000)) << receiver->err();
  ASSERT_EQ(0, sender->wait(60000)) << sender->err();
  EXPECT_EQ(e2e::sha256(dir.file("data")), e2e::sha256(dir.file("copy")));
  EXPECT_EQ(0, e2e::statistic(sender->err(), "sessions"));
  EXPECT_EQ(0, e2e::statistic(receiver->err(), "sessions"));
  EXPECT_GT(e2e::statistic(sender->err(), "retransmissions"), 0) << "the relay lost nothing?";
  std::cout << "goodput " << e2e::goodput(receiver->out()) << " MB/s, "
            << e2e::statistic(sender->err(), "retransmissions") << " retransmissions\n";
}

}  // namespace

TEST(AntLoopback, AHundredMegabytesEachWayAtOnce) {
  size_t size = (e2e::kSanitized ? 8 : 100) * kMegabyte;
  testsupport::TempDir dir;
  testsupport::HandshakeServer server(dir, {});
  ASSERT_NE(0, server.port());
  e2e::writeRandomFile(dir.file("left.bin"), size, 1);
  e2e::writeRandomFile(dir.file("right.bin"), size, 2);
  auto left = e2e::startAntcat(dir, "left", server.port(), 1, 2, 9000,
                               {"--send", dir.file("left.bin"), "--recv", dir.file("from-right")});
  auto right = e2e::startAntcat(dir, "right", server.port(), 2, 1, 9000,
                                {"--recv", dir.file("from-left"), "--send", dir.file("right.bin")});
  ASSERT_EQ(0, left->wait(500000)) << left->err();
  ASSERT_EQ(0, right->wait(60000)) << right->err();
  EXPECT_EQ(e2e::sha256(dir.file("left.bin")), e2e::sha256(dir.file("from-left")));
  EXPECT_EQ(e2e::sha256(dir.file("right.bin")), e2e::sha256(dir.file("from-right")));
  // Each side saw the end of the stream it received, closed in order, and
  // kept no session.
  expectClean(*left, 2);
  expectClean(*right, 2);
  std::cout << "goodput " << e2e::goodput(left->out()) << " and " << e2e::goodput(right->out())
            << " MB/s\n";
}

// Through the relay the rate is the congestion rules', not the machine's.
// Four megabytes are some fifty full windows (64 packets of 1264 bytes) and
// 3,300 datagrams: dozens lost at 1 %, hundreds lost, held back or doubled at
// 5 %, which is what these cases are about. More bytes repeat the same events
// for minutes.
constexpr size_t kRelayed = (e2e::kSanitized ? 2 : 4) * kMegabyte;

TEST(AntRelay, OnePercentLoss) {
  transferThroughRelay({"--loss", "0.01", "--seed", "11"}, kRelayed, 9100);
}

// At 5 % loss the congestion rules keep about five packets in flight per
// round trip (the classic square-root law: 4 MB take about a minute).
TEST(AntRelay, FivePercentLossWithReorderingAndDuplicates) {
  transferThroughRelay({"--loss", "0.05", "--reorder", "0.02", "--dup", "0.02", "--seed", "12"},
                       kRelayed, 9200);
}
