// Two peer processes sign in to the message-service stand-in through the
// library's client and move a file through their transport managers: the
// downloader asks the service for the uploader's address and for a
// connection, the service hands both a token and the handshake stand-in's
// address, and the data goes over Ant. The service stand-in records when
// each request came, which shows the connection scheduling.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AntPeers.h"

namespace {

using testsupport::ChildProcess;
using testsupport::HandshakeServer;
using testsupport::TempDir;

const char* kServiceKeyMix = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
const std::string kPackage = "5a1f00e2c3d4b5a6978869504a3b2c1d";
const std::string kUploaderGuid = "a1a2a3a4a5a6a7a8a9aaabacadaeaf00";
const std::string kDownloaderGuid = "b1b2b3b4b5b6b7b8b9babbbcbdbebf00";

struct Request {
  int command;
  unsigned int client;
  double ms;
};

class ServiceTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DROVANA_SERVICE_KEY_MIX", kServiceKeyMix, 1);
    hs.reset(new HandshakeServer(dir, {}));
    ASSERT_NE(hs->port(), 0);
  }

  void startService(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {DROVANA_PYTHON, std::string(DROVANA_SOURCE_DIR) + "/tests/standins/service_node.py",
                                     "--role", "service", "--lifetime", "600", "--hs",
                                     "127.0.0.1:" + std::to_string(hs->port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    service.reset(new ChildProcess(argv, dir.file("service.out"), dir.file("service.err")));
    std::string port = service->waitForLine("PORT ", 60000);
    ASSERT_FALSE(port.empty());
    lb = "127.0.0.1:" + port;
  }

  std::unique_ptr<ChildProcess> startPeer(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TRANSPORTPEER_PATH, "--service", lb, "--package", kPackage,
                                     "--client-idle-ms", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::unique_ptr<ChildProcess>(new ChildProcess(argv, dir.file(name + ".out"), dir.file(name + ".err")));
  }

  // The requests the service recorded from one client, in order.
  std::vector<Request> requests(unsigned int client) {
    std::vector<Request> found;
    std::istringstream lines(service->out());
    std::string line;
    while (std::getline(lines, line)) {
      Request r;
      if (std::sscanf(line.c_str(), "REQUEST node1 cmd=%d client=%u ms=%lf", &r.command, &r.client, &r.ms) == 3 &&
          r.client == client)
        found.push_back(r);
    }
    return found;
  }

  TempDir dir;
  std::unique_ptr<HandshakeServer> hs;
  std::unique_ptr<ChildProcess> service;
  std::string lb;
};

TEST_F(ServiceTransport, LargeFileMovesThroughTheServiceAndAnt) {
  startService({});
  const size_t size = e2e::kSanitized ? (8u << 20) : (256u << 20);
  const std::string source = dir.file("source.bin"), copy = dir.file("copy.bin");
  e2e::writeRandomFile(source, size, 7);
  auto uploader = startPeer("up", {"--upload", source, "--guid", kUploaderGuid, "--timeout", "300"});
  ASSERT_FALSE(uploader->waitForLine("SIGNED-IN cid=", 20000).empty()) << uploader->err();
  auto downloader = startPeer("down", {"--download", copy, "--guid", kDownloaderGuid, "--peer-guid", kUploaderGuid,
                                       "--timeout", "300"});
  EXPECT_EQ(downloader->wait(300000), 0) << downloader->err();
  EXPECT_EQ(uploader->wait(30000), 0) << uploader->err();
  EXPECT_EQ(e2e::sha256(copy), e2e::sha256(source));
  for (ChildProcess* peer : {uploader.get(), downloader.get()}) {
    EXPECT_NE(peer->out().find("DONE bytes=" + std::to_string(size)), std::string::npos) << peer->out();
    EXPECT_NE(peer->out().find("TABLES downloads=0 uploads=0"), std::string::npos) << peer->out();
  }
  // The address was asked for at the first attempt after the download was
  // added (50 ms), not after a retry (3 s at the soonest), then the
  // connection once. The upper bound leaves a loaded machine seconds of
  // slack without letting a retry pass.
  unsigned int cid = static_cast<unsigned int>(std::atoi(downloader->waitForLine("SIGNED-IN cid=", 1000).c_str()));
  double added = std::atof(downloader->waitForLine("ADDED ms=", 1000).c_str());
  std::vector<Request> asked = requests(cid);
  ASSERT_GE(asked.size(), 2u) << service->out();
  EXPECT_EQ(asked[0].command, 29);
  EXPECT_GE(asked[0].ms - added, 45);
  EXPECT_LT(asked[0].ms - added, 2500);
  EXPECT_EQ(asked[1].command, 4);
  std::printf("%s", downloader->out().c_str());
}

TEST_F(ServiceTransport, UnansweredConnectionRequestsFollowTheSchedule) {
  startService({"--swallow-connection-requests"});
  const std::string source = dir.file("source.bin");
  e2e::writeRandomFile(source, 1000, 7);
  auto uploader = startPeer("up", {"--upload", source, "--guid", kUploaderGuid, "--timeout", "30"});
  ASSERT_FALSE(uploader->waitForLine("SIGNED-IN cid=", 20000).empty()) << uploader->err();
  // Times far enough apart that each step tells itself from the next one
  // with seconds to spare: the bounds below catch a wrong schedule, not a
  // loaded machine's lateness.
  auto downloader = startPeer("down", {"--download", dir.file("copy.bin"), "--guid", kDownloaderGuid, "--peer-guid",
                                       kUploaderGuid, "--timeout", "60", "--interval-ms", "1000", "--backoff-ms",
                                       "5000", "--min-ms", "300"});
  unsigned int cid = static_cast<unsigned int>(std::atoi(downloader->waitForLine("SIGNED-IN cid=", 20000).c_str()));
  ASSERT_NE(cid, 0u) << downloader->err();
  ASSERT_TRUE(e2e::waitUntil([&] { return requests(cid).size() >= 5; }, 60000)) << service->out();
  std::vector<Request> asked = requests(cid);
  double added = std::atof(downloader->waitForLine("ADDED ms=", 1000).c_str());
  std::vector<int> commands;
  for (const Request& r : asked) commands.push_back(r.command);
  ASSERT_EQ(std::vector<int>(commands.begin(), commands.begin() + 5), (std::vector<int>{29, 4, 4, 4, 29}));
  // The address at the first attempt (50 ms), not after the back-off.
  EXPECT_GE(asked[0].ms - added, 45);
  EXPECT_LT(asked[0].ms - added, 2500);
  // The connection requests an interval apart: not at once, not after the
  // back-off.
  for (int i : {2, 3}) {
    EXPECT_GE(asked[i].ms - asked[i - 1].ms, 600) << i;
    EXPECT_LT(asked[i].ms - asked[i - 1].ms, 4000) << i;
  }
  // The series ends an interval after the third request (about 3 s after
  // the address request) and waits until the back-off has passed since the
  // last address request (5 s), not a back-off from the series' end (8 s).
  EXPECT_GE(asked[4].ms - asked[0].ms, 4500);
  EXPECT_LT(asked[4].ms - asked[0].ms, 7500);
  downloader->stop();
  uploader->stop();
}

}  // namespace
