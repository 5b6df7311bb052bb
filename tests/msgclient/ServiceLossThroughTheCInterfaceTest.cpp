// A host program of the C interface (the peer driver) signs in while the
// message service is down, and the service comes up later on its address.
// The transfer engine asks for a connection again after every failure: the
// waiting host must still use next to no processor time, print nothing
// for its attempts, and be signed in soon after the service is back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/PortOutsideEphemeralRange.h"

namespace serviceloss {

using testsupport::ChildProcess;
using testsupport::linesStarting;
using testsupport::TempDir;

const char* kKeyMix = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

std::unique_ptr<ChildProcess> startService(const TempDir& dir, const std::string& name,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {DROVANA_PYTHON, std::string(DROVANA_SOURCE_DIR) + "/tests/standins/service_node.py",
                                   "--role", "service", "--lifetime", "300"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::unique_ptr<ChildProcess>(new ChildProcess(argv, dir.file(name + ".out"), dir.file(name + ".err")));
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// User and system processor seconds of a process, from /proc.
double processorSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::string::size_type end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(ServiceLossThroughTheCInterface, HostWaitsQuietlyAndSignsInOnceTheServiceIsUp) {
  TempDir dir;
  setenv("DROVANA_SERVICE_KEY_MIX", kKeyMix, 1);
  setenv("DROVANA_HS_HOST", "127.0.0.1:1864", 1);
  // The service's address, with nothing behind it.
  std::unique_ptr<ChildProcess> service = startService(dir, "first", testsupport::restartablePortOption());
  const std::string port = service->waitForLine("PORT ", 60000);
  ASSERT_FALSE(port.empty());
  service.reset();

  const std::string root = dir.file("peer");
  mkdir(root.c_str(), 0755);
  for (const char* sub : {"data", "temp", "down"}) mkdir((root + "/" + sub).c_str(), 0755);
  // The library's log, where its attempts can be counted: the host's
  // output is what the user sees.
  const std::string log = root + "/peer.log";
  std::ofstream(root + "/data/logger.cfg") << "LogLevel=DEBUG\nLogType=FILE\nFileName=" << log << "\n";
  const std::string attempt = "to PL_LB_ACCESS_CONNECTING";
  const std::string fifo = root + "/in";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const int input = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(input, 0);
  const std::string out = root + "/out";
  ChildProcess peer({PEERDRIVER_PATH, "--service", "127.0.0.1:" + port, "--guid", "a1a2a3a4a5a6a7a8a9aaabacadaeaf01",
                     "--data", root + "/data", "--temp", root + "/temp", "--down", root + "/down", "--input", fifo,
                     "--poll-ms", "1000", "--activate-ms", "1000"},
                    out, root + "/err");
  auto send = [&](const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  send("signin");
  ASSERT_EQ("in", peer.waitForLine("OK sign", 30000)) << peer.err();
  // The first attempt, which may come after the host's answer, says what
  // the name resolves to; the quiet window starts after it.
  ASSERT_FALSE(peer.waitForLine("IP addresses", 30000).empty()) << peer.out();

  const double cpuBefore = processorSeconds(peer.pid());
  const std::string::size_type printedBefore = peer.out().size();
  const int attemptsBefore = countOf(testsupport::readFile(log), attempt);
  const int windowMs = 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
  const double cpu = processorSeconds(peer.pid()) - cpuBefore;
  const std::string printed = peer.out().substr(printedBefore);
  const int attempts = countOf(testsupport::readFile(log), attempt) - attemptsBefore;
  // The back-off (1 s, doubling) allows about four attempts in the window;
  // an attempt at once after every failure makes thousands. Each resolves
  // the service's name to what the first attempt said: nothing is printed.
  EXPECT_GE(attempts, 1) << "no attempt while the service was down";
  EXPECT_LE(attempts, 20);
  EXPECT_EQ(0, linesStarting(printed, "IP addresses")) << printed;
  EXPECT_LE(linesStarting(printed, ""), attempts) << printed;
  EXPECT_EQ(1, linesStarting(peer.out(), "IP addresses")) << peer.out();
  EXPECT_LT(cpu, 0.25 * windowMs / 1000) << "processor seconds while waiting";

  service = startService(dir, "second", {"--port", port});
  ASSERT_EQ(port, service->waitForLine("PORT ", 60000));
  send("wait-connected 60");
  EXPECT_EQ("ected", peer.waitForLine("OK conn", 70000)) << peer.out();
  send("quit");
  EXPECT_EQ(0, peer.wait(30000));
  close(input);
}

}  // namespace serviceloss
