#pragma once

// The message-service client against the service stand-in (load balancer
// and nodes in one Python process), with a sink that records every event
// and where it came from. One client per process: each case its own.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VE2Service/IM2Service.h"
#include "support/ChildProcess.h"
#include "support/PortOutsideEphemeralRange.h"

namespace VE2Service {

// The client's seams, for tests.
class CIM2ServiceTestSeam {
 public:
  // Before Init: `hook` runs on the client's thread in each retry, after its
  // look for a Disconnect and before its attempt.
  static void BeforeRetryAttempt(CIM2Service& client, std::function<void()> hook) {
    client.m_beforeRetryAttempt = std::move(hook);
  }
};

}  // namespace VE2Service

namespace clienttest {

using VE2Service::CIM2Service;
typedef CIM2Service::UID UID;

inline UID uid(char first) {
  UID id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(first + i);
  return id;
}

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

inline std::string hexOf(const UID& id) { return hex(std::string(id.begin(), id.end())); }

inline bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Records every event as text, and whether each came on the client's
// thread inside a message's handling.
class RecordingSink : public CIM2Service::CIM2ServiceEvents {
 public:
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  bool has(const std::string& event) {
    for (const std::string& e : events())
      if (e == event) return true;
    return false;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const std::string& e : events()) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Events of incoming messages that came elsewhere than on the client's
  // thread under serviceLock.
  int misplaced() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_misplaced;
  }
  bool acceptConnections = false;
  // As the transfer engine does: a failure asks the client to connect again.
  std::atomic<bool> connectAfterFailure{false};

  void OnLoginReply(bool ok) override { add("login " + std::to_string(ok), false); }
  void OnContactConnectionStateChanged(UID user, bool online, const UID& file) override {
    add("contact " + hexOf(user).substr(0, 4) + " " + std::to_string(online) + " " + hexOf(file).substr(0, 4), true);
  }
  // The client's own id when it reported being connected.
  std::atomic<unsigned int> idWhenConnected{0};

  void OnConnectionStateChange(VE2Service::EConnectionState state) override {
    add("state " + std::to_string(static_cast<int>(state)), false);
    if (state == VE2Service::eConnected) idWhenConnected = CIM2Service::Singleton::Instance()->GetMyCID();
    if (connectAfterFailure.load() && state == VE2Service::eFailed) CIM2Service::Singleton::Instance()->Connect();
  }
  void OnNewVersion(EVersionUpdateType type) override { add("version " + std::to_string(static_cast<int>(type)), true); }
  bool OnConnectionReq(const CMsgAddr& cid, const UID& guid, unsigned int context) override {
    add("connreq " + std::to_string(static_cast<unsigned int>(cid)) + " " + std::to_string(context), true);
    return acceptConnections;
  }
  IUploadCallback* OnInitiateUpload(unsigned int context) override {
    add("upload " + std::to_string(context), true);
    return nullptr;
  }
  void OnSysMessage(const std::string& text) override { add("sys " + text, true); }
  void OnSendMail(unsigned int context, bool sent) override {
    add("mail " + std::to_string(context) + " " + std::to_string(sent), true);
  }
  void OnSendOnlineMessage(UID, unsigned int context, bool sent) override {
    add("onlinesent " + std::to_string(context) + " " + std::to_string(sent), true);
  }
  void OnOnlineMessageRecieved(UID, unsigned int context, std::string xml) override {
    add("online " + std::to_string(context) + " " + xml, true);
  }
  void OnContactRequestMessageRecieved(UID from) override { add("contactreq " + hexOf(from).substr(0, 4), true); }
  void OnFwdGetFileMessageRecieved(std::string link, UID) override { add("link " + link, true); }
  void OnUserMessageRecieved(std::string xml, UID) override { add("usermsg " + xml, true); }
  void OnNotifyUserOffline(const UID&, const UID&) override { add("offline", false); }
  void OnNumberOfOnlineUsersChange(int users) override { add("users " + std::to_string(users), true); }
  void OnHostUnreachable(const CMsgAddr& destination, unsigned short command, unsigned int seq) override {
    add("unreachable " + std::to_string(command) + " " + std::to_string(seq), true);
  }

 private:
  void add(const std::string& event, bool fromMessage) {
    CIM2Service* client = CIM2Service::Singleton::Instance();
    const bool placed = pthread_equal(pthread_self(), client->getThreadID()) &&
                        (!fromMessage || client->IsHandlingMessage());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
    if (!placed) ++m_misplaced;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_events;
  int m_misplaced = 0;
};

// The service stand-in: a load balancer and its nodes.
class Service {
 public:
  Service(const testsupport::TempDir& dir, const std::vector<std::string>& options)
      : m_process(arguments(options), dir.file("service.out"), dir.file("service.err")) {
    std::string port = m_process.waitForLine("PORT ", 60000);
    m_lbPort = port.empty() ? 0 : static_cast<unsigned short>(std::atoi(port.c_str()));
  }
  unsigned short lbPort() const { return m_lbPort; }
  testsupport::ChildProcess& process() { return m_process; }
  int lines(const std::string& prefix) {
    std::istringstream text(m_process.out());
    std::string line;
    int n = 0;
    while (std::getline(text, line)) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  bool waitLines(const std::string& prefix, int count, int timeoutMs) {
    return waitFor([&] { return lines(prefix) >= count; }, timeoutMs);
  }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {DROVANA_PYTHON, std::string(DROVANA_SOURCE_DIR) + "/tests/standins/service_node.py",
                                     "--role", "service", "--lifetime", "300", "--trace"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  testsupport::ChildProcess m_process;
  unsigned short m_lbPort = 0;
};

// A test's working folder with a DEBUG log, the key mix and the hosts set,
// and the client's fast clock.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(m_previous, sizeof(m_previous)));
    ASSERT_EQ(0, chdir(m_dir.path().c_str()));
    std::ofstream(m_dir.file("logger.cfg")) << "LogLevel=DEBUG\nLogType=FILE\n";
    const char mix[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
    setenv("DROVANA_SERVICE_KEY_MIX", mix, 1);
  }
  // The client's thread ends before the sink it reports to.
  void TearDown() override {
    if (CIM2Service::Singleton::IsCreated()) {
      CIM2Service* client = CIM2Service::Singleton::Instance();
      client->shutdown();
      client->wait(0xFFFFFFFF);
    }
    EXPECT_EQ(0, chdir(m_previous));
  }

  // Starts the client against the stand-in.
  CIM2Service* startClient(Service& service, const VE2Service::SClientTimings& timings = fastTimings()) {
    EXPECT_NE(0, service.lbPort()) << "the service stand-in did not start";
    const std::string lb = "127.0.0.1:" + std::to_string(service.lbPort());
    setenv("DROVANA_LB_HOST", lb.c_str(), 1);
    setenv("DROVANA_HS_HOST", "127.0.0.1:1864", 1);
    CIM2Service* client = CIM2Service::Singleton::Instance();
    client->SetTimings(timings);
    setenv("DROVANA_HTS_HOST", m_htsHost.c_str(), 1);
    // As the engine does: the hosts come from the settings.
    EXPECT_TRUE(client->Init(&sink, myGUID, 0, true, SARVEL_LB_HOST, SARVEL_HTS_HOST, SARVEL_HS_HOST, true));
    EXPECT_EQ(eSuccess, client->Connect());
    return client;
  }

  // The client started while the service is down on an address of its
  // own; returns once its first attempt failed. m_downService holds the
  // stopped stand-in, m_downPort its port: serviceBack() starts the
  // service there again.
  CIM2Service* startWithTheServiceDown(const VE2Service::SClientTimings& timings) {
    std::vector<std::string> options = {"--node", "ok"};
    for (const std::string& option : testsupport::restartablePortOption()) options.push_back(option);
    m_downService.reset(new Service(m_dir, options));
    m_downPort = m_downService->lbPort();
    EXPECT_NE(0, m_downPort);
    m_downService->process().stop();
    CIM2Service* client = startClient(*m_downService, timings);
    EXPECT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_FAILED_LB_CONNECT; }, 20000));
    return client;
  }
  // The service up again on the address the client tries.
  Service& serviceBack() {
    m_downService.reset(new Service(m_dir, {"--node", "ok", "--port", std::to_string(m_downPort)}));
    EXPECT_EQ(m_downPort, m_downService->lbPort());
    return *m_downService;
  }

  // Fast timings, but an idle pause of a minute: what the client does
  // within it follows its input, not the pause.
  static VE2Service::SClientTimings minutePauseTimings() {
    VE2Service::SClientTimings timings = fastTimings();
    timings.idleSleepMs = 60000;
    timings.failedIdleSleepMs = 60000;
    return timings;
  }

  static VE2Service::SClientTimings fastTimings() {
    VE2Service::SClientTimings timings;
    timings.secondMs = 100;
    timings.idleSleepMs = 20;
    timings.failedIdleSleepMs = 20;
    timings.retryFirstMs = 300;
    timings.retryLongestMs = 600;
    return timings;
  }

  // The plugin-state changes the log shows, as state numbers.
  std::vector<int> loggedStates() {
    std::vector<int> states;
    std::istringstream log(testsupport::readFile(m_dir.file("drovana.log")));
    std::string line;
    const std::string marker = "Changing plugin state from ";
    while (std::getline(log, line)) {
      std::string::size_type at = line.find(marker);
      if (at == std::string::npos) continue;
      if (line.find("[VE2Service:") == std::string::npos) continue;
      std::string to = line.substr(line.find(" to ", at) + 4);
      for (int s = 0; s <= 8; ++s)
        if (to == VE2Service::_p(s)) states.push_back(s);
    }
    return states;
  }
  std::string log() { return testsupport::readFile(m_dir.file("drovana.log")); }

  testsupport::TempDir m_dir;
  RecordingSink sink;
  UID myGUID = uid('A');
  std::string m_htsHost = "127.0.0.1:9";
  char m_previous[4096];
  std::unique_ptr<Service> m_downService;
  unsigned short m_downPort = 0;
};

}  // namespace clienttest
