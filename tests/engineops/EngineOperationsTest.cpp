// Two peer drivers (each its own process, library reached through its C
// interface only) with the handshake and message-service stand-ins on
// 127.0.0.1: pausing, resuming, cancelling, sleeping, relocating, mails to
// offline receivers, user messages and transfer requests to offline users.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AntPeers.h"

namespace {

using e2e::fileSize;
using e2e::hexOf;
using e2e::kSanitized;
using e2e::sha256;
using e2e::waitUntil;
using e2e::writeRandomFile;
using testsupport::ChildProcess;
using testsupport::TempDir;

const char kGuidA[] = "a1a2a3a4a5a6a7a8a9aaabacadaeaf01";
const char kGuidB[] = "b1b2b3b4b5b6b7b8b9babbbcbdbebf02";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Lines of a process's output. expect() waits for the next line with the
// prefix that no earlier expect() of the same prefix returned, so lines that
// come in any order (callbacks, replies) are each found once.
class LineReader {
 public:
  explicit LineReader(ChildProcess& process) : m_process(process) {}
  std::string expect(const std::string& prefix, int timeoutMs) {
    std::string found;
    std::size_t& seen = m_seen[prefix];
    waitUntil(
        [&] {
          std::size_t n = 0;
          for (const std::string& line : Lines(m_process.out())) {
            if (line.compare(0, prefix.size(), prefix) != 0 || n++ < seen) continue;
            found = line;
            ++seen;
            return true;
          }
          return false;
        },
        timeoutMs);
    return found;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : Lines(m_process.out()))
      if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }

 private:
  ChildProcess& m_process;
  std::map<std::string, std::size_t> m_seen;
};

class Service {
 public:
  Service(const TempDir& dir, const std::vector<std::string>& options) {
    mkdir(dir.file("mails").c_str(), 0755);
    m_hs.reset(new testsupport::HandshakeServer(dir, {}));
    std::vector<std::string> argv = {DROVANA_PYTHON, std::string(DROVANA_SOURCE_DIR) + "/tests/standins/service_node.py",
                                     "--role", "service", "--lifetime", "900", "--hs",
                                     "127.0.0.1:" + std::to_string(m_hs->port()), "--mail-dir", dir.file("mails")};
    argv.insert(argv.end(), options.begin(), options.end());
    m_process.reset(new ChildProcess(argv, dir.file("service.out"), dir.file("service.err")));
    m_reader.reset(new LineReader(*m_process));
    const std::string port = m_process->waitForLine("PORT ", 60000);
    m_address = "127.0.0.1:" + port;
    setenv("DROVANA_HS_HOST", ("127.0.0.1:" + std::to_string(m_hs->port())).c_str(), 1);
  }
  const std::string& address() const { return m_address; }
  LineReader& log() { return *m_reader; }
  ChildProcess& process() { return *m_process; }

 private:
  std::unique_ptr<testsupport::HandshakeServer> m_hs;
  std::unique_ptr<ChildProcess> m_process;
  std::unique_ptr<LineReader> m_reader;
  std::string m_address;
};

// One peer driver with its own folders, commanded through a named pipe.
class Peer {
 public:
  // launcher: a program and its arguments that run the driver (empty: none).
  Peer(const TempDir& dir, const std::string& name, const std::string& guid, const Service& service,
       std::vector<std::string> extra = {}, std::vector<std::string> launcher = {})
      : m_root(dir.file(name)), m_guid(guid) {
    mkdir(m_root.c_str(), 0755);
    for (const char* sub : {"data", "temp", "down"}) mkdir((m_root + "/" + sub).c_str(), 0755);
    m_fifo = m_root + "/in";
    mkfifo(m_fifo.c_str(), 0600);
    m_fd = open(m_fifo.c_str(), O_RDWR);
    std::vector<std::string> argv = {PEERDRIVER_PATH, "--service", service.address(), "--guid", guid,
                                     "--data", m_root + "/data", "--temp", m_root + "/temp",
                                     "--down", m_root + "/down", "--input", m_fifo};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), launcher.begin(), launcher.end());
    m_process.reset(new ChildProcess(argv, m_root + "/out." + std::to_string(++m_runs), m_root + "/err"));
    m_reader.reset(new LineReader(*m_process));
  }
  ~Peer() { quit(); }

  void send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(write(m_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string expect(const std::string& prefix, int timeoutMs = 30000) { return m_reader->expect(prefix, timeoutMs); }
  std::string ask(const std::string& command, const std::string& prefix) {
    send(command);
    return expect(prefix);
  }
  bool signIn() {
    return !ask("signin", "OK signin").empty() && !ask("wait-connected 30", "OK connected").empty();
  }
  int status(unsigned long id) {
    const std::string line = ask("status " + std::to_string(id), "OK status id=" + std::to_string(id) + " ");
    return line.empty() ? -100 : std::atoi(line.substr(line.rfind(' ') + 1).c_str());
  }
  bool waitStatus(unsigned long id, const std::vector<int>& wanted, int timeoutMs = 30000) {
    return waitUntil(
        [&] {
          const int s = status(id);
          for (int w : wanted)
            if (s == w) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        timeoutMs);
  }
  unsigned long long size(unsigned long id) {
    const std::string line = ask("size " + std::to_string(id), "OK size id=" + std::to_string(id) + " ");
    return line.empty() ? 0 : std::strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
  }
  // The transfer's count once it has not moved for two seconds (0 when it
  // kept moving for a minute).
  unsigned long long sizeOnceStill(unsigned long id) {
    unsigned long long last = size(id);
    auto since = std::chrono::steady_clock::now();
    const auto limit = since + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const unsigned long long now = size(id);
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(2)) {
        return last;
      }
    }
    return 0;
  }
  void quit() {
    if (!m_process) return;
    send("quit");
    if (m_process->wait(30000) == -1) m_process->stop();
    m_process.reset();
    close(m_fd);
  }
  // Ends the driver at once, as a crash would: nothing is told to anyone.
  void kill() {
    if (!m_process) return;
    ::kill(m_process->pid(), SIGKILL);
    m_process->wait(30000);
    m_process.reset();
    close(m_fd);
  }
  int count(const std::string& prefix) const { return m_reader->count(prefix); }
  std::string output() const { return m_process ? m_process->out() : std::string(); }
  pid_t pid() const { return m_process ? m_process->pid() : -1; }
  const std::string& root() const { return m_root; }

 private:
  std::string m_root, m_guid, m_fifo;
  int m_fd = -1;
  int m_runs = 0;
  std::unique_ptr<ChildProcess> m_process;
  std::unique_ptr<LineReader> m_reader;
};

// "... id=N ..." -> N.
unsigned long IdIn(const std::string& line) {
  const std::size_t at = line.find("id=");
  return at == std::string::npos ? 0 : std::strtoul(line.c_str() + at + 3, nullptr, 10);
}

std::string FieldIn(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(name + "=");
  if (at == std::string::npos) return std::string();
  const std::size_t end = line.find(' ', at);
  return line.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

// The package text of the events: fid2str of the 16 bytes given as hex.
std::string PackageText(const std::string& hex) {
  auto pair = [&](int i) { return hex.substr(2 * i, 2); };
  std::string out;
  for (int i : {3, 2, 1, 0}) out += pair(i);
  out += "-";
  for (int i : {5, 4}) out += pair(i);
  out += "-";
  for (int i : {7, 6}) out += pair(i);
  out += "-" + pair(8) + pair(9) + "-";
  for (int i = 10; i < 16; ++i) out += pair(i);
  return out;
}

// The received copy of a file of `size` bytes in the peer's temp folder.
std::string CopyIn(const Peer& peer, std::size_t size) {
  std::string found;
  std::string listing = peer.root() + "/temp";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("ls '" + listing + "'").c_str(), "r"), pclose);
  char name[512];
  while (pipe && fgets(name, sizeof name, pipe.get())) {
    std::string path = listing + "/" + std::string(name, strcspn(name, "\n"));
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".dat") == 0 && fileSize(path) == size) found = path;
  }
  return found;
}

// Base64 of the 16 bytes given as hex.
std::string Base64Of(const std::string& hex) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
  }
  return out;
}

// A system message (38): a 16-byte id, then the text as a counted string.
std::string SysMessageBody(const std::string& text) {
  const std::size_t count = text.size() + 1;
  std::string body(16, '\0');
  body += static_cast<char>(count & 0xff);
  body += static_cast<char>(count >> 8);
  body += text;
  body += '\0';
  return hexOf(body);
}

class EngineOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char key[81];
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 80; ++i) key[i] = "0123456789abcdef"[random() % 16];
    key[80] = 0;
    setenv("DROVANA_SERVICE_KEY_MIX", key, 1);
  }
  // A failure in CI leaves only this output: the ends of what the peers and
  // the service printed show where a run stopped.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const char* name : {"service.out", "service.err", "A/out.1", "A/err", "B/out.1", "B/err"}) {
      const std::vector<std::string> lines = Lines(testsupport::readFile(m_dir.file(name)));
      const std::size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
      std::cerr << "--- " << name << " (last " << lines.size() - first << " lines)\n";
      for (std::size_t i = first; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
    }
  }
  // Large enough to be stopped half-way on a loaded machine, small enough
  // for sanitizer builds.
  static std::size_t TransferSize() { return kSanitized ? (6u << 20) : (24u << 20); }

  struct Offered {
    std::string source, package;
    unsigned long up = 0, down = 0;
  };
  // A offers a new file to B, whose driver starts the download; returns once
  // the first bytes arrived.
  Offered OfferAndStart(Peer& a, Peer& b, const std::string& name, unsigned seed) {
    Offered offered;
    offered.source = m_dir.file(name);
    writeRandomFile(offered.source, TransferSize(), seed);
    const std::string offer = a.ask(std::string("offer ") + kGuidB + " " + offered.source, "OK offer");
    offered.up = IdIn(offer);
    offered.package = FieldIn(offer, "package");
    offered.down = IdIn(b.expect("OK download id="));
    EXPECT_NE(offered.up, 0u);
    EXPECT_NE(offered.down, 0u);
    EXPECT_TRUE(waitUntil([&] { return b.size(offered.down) > 0; }, 60000));
    return offered;
  }
  // B's download ends completed with a byte-exact copy.
  void ExpectCompleted(Peer& b, const Offered& offered) {
    b.send("watch " + std::to_string(offered.down) + " 300");
    const std::string done = b.expect("DONE id=", 310000);
    ASSERT_NE(done.find("status=7"), std::string::npos) << done;
    const std::string copy = CopyIn(b, TransferSize());
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(sha256(copy), sha256(offered.source));
  }

  TempDir m_dir;
};

TEST_F(EngineOperationsTest, PauseResumeReconnectAndCancelReachBothSides) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service);
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download"});
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const Offered first = OfferAndStart(a, b, "big.bin", 17);
  const unsigned long up = first.up, down = first.down;
  const std::string package = first.package;

  // Pause on the receiver: the sender shows "paused by peer".
  EXPECT_EQ(b.ask("pause-down " + std::to_string(down), "OK pause-down"), "OK pause-down 1");
  EXPECT_TRUE(b.waitStatus(down, {5}));
  EXPECT_TRUE(a.waitStatus(up, {16}));
  const std::string event = "EVENT|1|{" + PackageText(package) + "}|1";
  EXPECT_FALSE(service.log().expect(std::string("EVENT from=") + kGuidB + " to=" + kGuidA + " text=" + event, 10000)
                   .empty());
  // A part in flight at the pause may still land: the pause closes the
  // session on the transport's thread, and what arrived before is kept.
  // Once the count has stopped, it stays.
  const unsigned long long paused = b.sizeOnceStill(down);
  ASSERT_NE(paused, 0u) << "the count never stopped while paused";
  const auto held = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < held) {
    ASSERT_EQ(b.size(down), paused) << "nothing moves while paused";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Resume; a reconnect on the way changes nothing of the result.
  EXPECT_EQ(b.ask("resume-down " + std::to_string(down), "OK resume-down"), "OK resume-down 1");
  EXPECT_FALSE(service.log().expect(std::string("EVENT from=") + kGuidB + " to=" + kGuidA + " text=EVENT|1|{" +
                                        PackageText(package) + "}|2",
                                    10000)
                   .empty());
  EXPECT_EQ(b.ask("reconnect " + std::to_string(down), "OK reconnect"), "OK reconnect 1");
  ExpectCompleted(b, first);
  EXPECT_TRUE(a.waitStatus(up, {7, -1}));

  // A cancel by the sender ends the receiver's download as removed.
  const Offered second = OfferAndStart(a, b, "second.bin", 18);
  const unsigned long up2 = second.up, down2 = second.down;
  EXPECT_EQ(a.ask("cancel-up " + std::to_string(up2), "OK cancel-up"), "OK cancel-up 1");
  EXPECT_TRUE(b.waitStatus(down2, {9, -1}));
  EXPECT_TRUE(a.waitStatus(up2, {9, -1}));
  // The peer's notice takes the download out of the index.
  EXPECT_TRUE(waitUntil([&] { return b.ask("id-down " + second.package, "OK id-down") == "OK id-down 0"; }, 20000));
  // Unknown ids are refused.
  EXPECT_EQ(a.ask("cancel-up 999999", "OK cancel-up"), "OK cancel-up 0");
  EXPECT_EQ(b.ask("pause-down 999999", "OK pause-down"), "OK pause-down 0");

  // The cancel is kept on disk: neither side brings the transfer back.
  b.quit();
  a.quit();
  Peer b2(m_dir, "B", kGuidB, service);
  ASSERT_FALSE(b2.ask("signin", "OK signin").empty());
  EXPECT_EQ(b2.status(down2), -1);
  EXPECT_EQ(b2.status(down), 7);
  Peer a2(m_dir, "A", kGuidA, service);
  ASSERT_FALSE(a2.ask("signin", "OK signin").empty());
  EXPECT_EQ(a2.status(up2), -1);
}

// The data path's two threads held to one processor (forced, so that a
// busy machine or one with few processors pairs them too): the callbacks
// into host code still run with every processor the process may use, and
// what the host starts there keeps them.
TEST_F(EngineOperationsTest, HostCallbacksRunWithTheProcessorsOfTheProcess) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "this machine: one processor: the data path cannot be narrowed";
  setenv("DROVANA_CPU_PAIRING", "force", 1);
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service);
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download"});
  unsetenv("DROVANA_CPU_PAIRING");
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const Offered offered = OfferAndStart(a, b, "file.bin", 29);
  ExpectCompleted(b, offered);
  EXPECT_FALSE(a.expect("CB upload-file-completed", 60000).empty());

  struct Seen {
    Peer& peer;
    const char* callback;
  };
  for (const Seen& seen : {Seen{b, "download-file-completed"}, Seen{a, "upload-file-completed"}}) {
    SCOPED_TRACE(seen.callback);
    std::string line;
    for (const std::string& candidate : Lines(seen.peer.output()))
      if (candidate.compare(0, 5 + std::strlen(seen.callback), std::string("CPUS ") + seen.callback) == 0)
        line = candidate;
    ASSERT_FALSE(line.empty()) << seen.peer.output();
    const std::string process = FieldIn(line, "process-cpus");
    ASSERT_NE(process.find(','), std::string::npos) << line;
    EXPECT_EQ(FieldIn(line, "cpus"), process) << line;
    EXPECT_EQ(FieldIn(line, "child-cpus"), process) << line;
  }
  // Not vacuous: when the file's last part arrived, the receiver's data
  // path was held to one processor.
  const std::string received = b.expect("CPUS download-file-completed", 1000);
  const std::string ant = FieldIn(received, "ant-cpus");
  EXPECT_TRUE(!ant.empty() && ant != "?" && ant.find(',') == std::string::npos) << received;
}

TEST_F(EngineOperationsTest, SleepWakeRelocateAndFileList) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service);
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download"});
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const Offered offered = OfferAndStart(a, b, "file.bin", 23);
  const unsigned long down = offered.down;

  EXPECT_EQ(b.ask("sleep-down " + std::to_string(down), "OK sleep-down"), "OK sleep-down 1");
  EXPECT_EQ(b.status(down), 6);
  EXPECT_EQ(b.ask("sleep-down " + std::to_string(down), "OK sleep-down"), "OK sleep-down 0");
  // A pause the application learned of for the peer, then its end, while the
  // download sleeps: no connection of its own is on the way that could report
  // itself connected after the notice, and the download cannot end first.
  b.ask("notify-down " + std::to_string(down) + " 5", "OK notify-down");
  EXPECT_EQ(b.status(down), 16);
  // Waiting for the peer: waking it here does nothing.
  EXPECT_EQ(b.ask("wake-down " + std::to_string(down), "OK wake-down"), "OK wake-down 0");
  EXPECT_EQ(b.status(down), 16);
  b.ask("notify-down " + std::to_string(down) + " 1", "OK notify-down");
  EXPECT_NE(b.status(down), 16);
  EXPECT_EQ(b.ask("relocate " + std::to_string(down), "OK relocate"), "OK relocate 1");
  EXPECT_EQ(b.ask("relocate 999999", "OK relocate"), "OK relocate 0");

  const int infos = b.count("CB file-info");
  EXPECT_EQ(b.ask("file-list " + std::to_string(down), "OK file-list"), "OK file-list 1");
  EXPECT_GT(b.count("CB file-info"), infos);
  EXPECT_EQ(b.ask("file-list 999999", "OK file-list"), "OK file-list 0");
  // Uploads sleep and wake on the engine's own schedule.
  EXPECT_EQ(a.ask("sleep-up 65536", "OK sleep-up"), "OK sleep-up 0");
  EXPECT_EQ(a.ask("wake-up 65536", "OK wake-up"), "OK wake-up 0");
  ExpectCompleted(b, offered);
}

TEST_F(EngineOperationsTest, OfflineReceiverGetsTheMailAndTheQueuedLink) {
  // Frames the service sends after each sign-in, written below.
  const std::string push = m_dir.file("push.txt");
  std::ofstream(push).close();
  Service service(m_dir, {"--push", push});
  Peer a(m_dir, "A", kGuidA, service);
  ASSERT_TRUE(a.signIn());
  const std::string source = m_dir.file("small&1.bin");
  writeRandomFile(source, 4096, 5);

  const std::string offer =
      a.ask(std::string("mail-offer ") + kGuidB + " bob@example.org " + source, "OK mail-offer");
  EXPECT_EQ(offer.compare(0, 16, "OK mail-offer 1 "), 0) << offer;
  const unsigned long up = IdIn(offer);
  ASSERT_NE(up, 0u);
  EXPECT_TRUE(a.waitStatus(up, {10}));
  const std::string mail = service.log().expect("MAIL context=" + std::to_string(up), 10000);
  ASSERT_FALSE(mail.empty());
  const std::string document = m_dir.file("mails/mail-" + std::to_string(up) + ".xml");
  ASSERT_TRUE(waitUntil([&] { return fileSize(document) > 0; }, 5000));
  EXPECT_EQ(std::system(("xmllint --noout '" + document + "'").c_str()), 0) << testsupport::readFile(document);
  const std::string xml = testsupport::readFile(document);
  EXPECT_NE(xml.find("FLEmail"), std::string::npos) << xml;
  EXPECT_NE(xml.find("small%261.bin"), std::string::npos) << xml;
  EXPECT_FALSE(service.log().expect(std::string("QUEUED to=") + kGuidB, 10000).empty());

  // No receiver id and no address: nothing is sent and the upload waits.
  const std::string lonelyOffer = a.ask(std::string("mail-offer - - ") + source, "OK mail-offer");
  const unsigned long lonely = IdIn(lonelyOffer);
  ASSERT_NE(lonely, 0u);
  EXPECT_TRUE(a.waitStatus(lonely, {13}));

  // B signs in later and is handed the queued link.
  Peer b(m_dir, "B", kGuidB, service);
  ASSERT_TRUE(b.signIn());
  const std::string link = b.expect("CB link", 20000);
  ASSERT_FALSE(link.empty());
  b.send("download " + FieldIn(link, "text"));
  const unsigned long down = IdIn(b.expect("OK download id="));
  ASSERT_NE(down, 0u);
  b.send("watch " + std::to_string(down) + " 120");
  EXPECT_NE(b.expect("DONE id=", 130000).find("status=7"), std::string::npos);
  EXPECT_EQ(service.log().count("MAIL "), 1);

  // The service reports a failed mail (38) and an undelivered frame (46)
  // at A's next sign-in: the upload shows the mail error, nothing else moves.
  a.quit();
  {
    std::ofstream out(push);
    out << "38 " << SysMessageBody("<EmailError><PackageUID>" + Base64Of(FieldIn(lonelyOffer, "package")) +
                                   "</PackageUID></EmailError>")
        << "\n";
    out << "38 " << SysMessageBody("<Error><UID>AAAAAAAAAAAAAAAAAAAAAA==</UID></Error>") << "\n";
    out << "46 " << "0100008006000700000000" << "\n";
  }
  Peer again(m_dir, "A", kGuidA, service);
  ASSERT_TRUE(again.signIn());
  EXPECT_TRUE(again.waitStatus(lonely, {14}));
  EXPECT_FALSE(again.ask("keepalive", "OK keepalive").empty());
}

TEST_F(EngineOperationsTest, TransferRequestToAnOfflineUserSurvivesARestartAndGoesOnce) {
  Service service(m_dir, {});
  const std::string link =
      "fg=UVJTVFVWV1hZQUJDREVGRw%3d%3d&ts=999&pg=QUJDREVGR0hJSktMTU5PUA%3d%3d&pp=AAAAAAAAAAAAAAAAAAAAAA%3d%3d"
      "&tt=SElKS0xNTk9QUVJTVFVWVw%3d%3d&fp=Ann&pl=1&fr=0&tc=1&fn=photo%201%2ejpg";
  {
    Peer b(m_dir, "B", kGuidB, service);
    ASSERT_TRUE(b.signIn());
    // Sent: the state question goes out; A is offline, so the request waits.
    EXPECT_EQ(b.ask(std::string("request ") + kGuidA + " " + link, "OK request"), "OK request 1");
    EXPECT_EQ(b.ask(std::string("request 00000000000000000000000000000000 ") + link, "OK request"), "OK request 0");
    b.quit();
  }
  const std::string pending = testsupport::readFile(m_dir.file("B/data/PendingMessages.xml"));
  EXPECT_NE(pending.find("QUJDREVGR0hJSktMTU5PUA"), std::string::npos) << pending;

  // A comes online; B, started again, asks for A's state at its sign-in and
  // hands the request over.
  Peer a(m_dir, "A", kGuidA, service);
  ASSERT_TRUE(a.signIn());
  Peer b(m_dir, "B", kGuidB, service);
  ASSERT_TRUE(b.signIn());
  const std::string request = a.expect("CB request", 30000);
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(FieldIn(request, "from"), kGuidB);
  EXPECT_NE(request.find("pg=QUJDREVGR0hJSktMTU5PUA"), std::string::npos) << request;
  b.send("activate");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(a.count("CB request"), 1);
  EXPECT_EQ(testsupport::readFile(m_dir.file("B/data/PendingMessages.xml")).find("QUJDREVGR0hJSktMTU5PUA"),
            std::string::npos);
  EXPECT_EQ(service.log().count(std::string("FILEINFO to=") + kGuidA + " online=1"), 1);
}

TEST_F(EngineOperationsTest, UserMessagesArriveUnchangedAndQueuedOnesAreLimited) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service);
  Peer b(m_dir, "B", kGuidB, service);
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const std::string text = "pipe | amp & brace {x} \xc3\xbc\xe2\x82\xac EVENT|1|{0}|1";
  EXPECT_EQ(b.ask(std::string("msg ") + kGuidA + " " + text, "OK msg"), "OK msg 1");
  const std::string got = a.expect("CB user-message", 20000);
  EXPECT_EQ(FieldIn(got, "from"), kGuidB);
  EXPECT_EQ(got.substr(got.find(" text=") + 6), text);

  EXPECT_EQ(b.ask(std::string("qmsg-bytes ") + kGuidA + " 2001", "OK qmsg-bytes"), "OK qmsg-bytes 0");
  EXPECT_EQ(b.ask(std::string("qmsg-bytes ") + kGuidA + " 2000", "OK qmsg-bytes"), "OK qmsg-bytes 1");
  const std::string queued = a.expect("CB user-message", 20000);
  EXPECT_EQ(queued.substr(queued.find(" text=") + 6), std::string(2000, 'q'));

  // To a user who is offline: queued on the service, handed over at sign-in.
  a.quit();
  EXPECT_TRUE(b.waitStatus(0, {-1}));
  EXPECT_EQ(b.ask(std::string("qmsg ") + kGuidA + " later & \xc3\xa9", "OK qmsg "), "OK qmsg 1");
  EXPECT_FALSE(service.log().expect(std::string("QUEUED to=") + kGuidA, 20000).empty());
  Peer again(m_dir, "A2", kGuidA, service);
  ASSERT_TRUE(again.signIn());
  const std::string later = again.expect("CB user-message", 20000);
  EXPECT_EQ(FieldIn(later, "from"), kGuidB);
  EXPECT_EQ(later.substr(later.find(" text=") + 6), "later & \xc3\xa9");

  // Status questions come back through the user-status callback.
  EXPECT_EQ(b.ask(std::string("check-user ") + kGuidA, "OK check-user"), "OK check-user 1");
  EXPECT_NE(b.expect("CB user-status", 20000).find("online=1"), std::string::npos);
  EXPECT_EQ(b.ask(std::string("user-info ") + kGuidA, "OK user-info"), "OK user-info 1");
  EXPECT_FALSE(again.expect("CB user-info-request", 20000).empty());
}

// The load balancer's first answer lists no node. The host sees the
// connection fail, disconnects, waits a moment and connects again, and then
// calls nothing more (no heartbeat): that Connect alone must sign in. The
// Disconnect, made while only the load balancer's connection is open, sends
// no logout there. Any pause within the first list's freshness (30 s) shows
// the fault; the pause here is short.
TEST_F(EngineOperationsTest, ConnectAfterAnEmptyNodeListSignsInWithoutFurtherCalls) {
  Service service(m_dir, {"--lb-empty-first", "1", "--trace"});
  Peer a(m_dir, "A", kGuidA, service, {"--activate-ms", "100000000"});
  ASSERT_FALSE(a.ask("signin", "OK signin").empty());
  ASSERT_FALSE(a.ask("wait-state 2 60", "OK state").empty()) << "the empty list ends in failed";
  ASSERT_FALSE(service.log().expect("RECV lb cmd=9", 20000).empty());
  ASSERT_FALSE(a.ask("disconnect", "OK disconnect").empty());
  ASSERT_FALSE(a.ask("wait-state 0 60", "OK state").empty());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(a.ask("connect", "OK connect"), "OK connect 0");
  EXPECT_FALSE(service.log().expect("LOGIN node1", 60000).empty()) << "no sign-in after the Connect";
  // Both load-balancer connections have ended: whatever the client sent on
  // them has been read.
  EXPECT_FALSE(service.log().expect("STATS ", 20000).empty());
  EXPECT_FALSE(service.log().expect("STATS ", 20000).empty());
  EXPECT_EQ(service.log().count("RECV lb cmd=9"), 2);
  EXPECT_EQ(service.log().count("RECV lb cmd=3"), 0);
  EXPECT_EQ(service.log().count("UNHANDLED lb"), 0);
  EXPECT_EQ(service.log().count("LOGIN "), 1);
  EXPECT_FALSE(a.ask("wait-connected 30", "OK connected").empty());
}

}  // namespace

namespace {

// Slow by nature: the re-asking of pending requests waits a minute and the
// re-announcement of an unrequested upload 65 s.
TEST_F(EngineOperationsTest, PendingRequestsAreAskedOnceAMinuteAndLinksAnnouncedOnceMore) {
  Service service(m_dir, {});
  const std::string link =
      "fg=UVJTVFVWV1hZQUJDREVGRw%3d%3d&ts=999&pg=QUJDREVGR0hJSktMTU5PUA%3d%3d&pp=AAAAAAAAAAAAAAAAAAAAAA%3d%3d"
      "&tt=SElKS0xNTk9QUVJTVFVWVw%3d%3d&fp=Ann&pl=1&fr=0&tc=1&fn=photo%201%2ejpg";
  const auto start = std::chrono::steady_clock::now();
  Peer b(m_dir, "B", kGuidB, service);
  ASSERT_TRUE(b.signIn());
  EXPECT_EQ(b.ask(std::string("request ") + kGuidA + " " + link, "OK request"), "OK request 1");
  Peer a(m_dir, "A", kGuidA, service);
  ASSERT_TRUE(a.signIn());

  // A's offer reaches B online; B does not ask for it.
  const std::string source = m_dir.file("small.bin");
  writeRandomFile(source, 1000, 3);
  a.ask(std::string("offer ") + kGuidB + " " + source, "OK offer");
  EXPECT_FALSE(b.expect("CB link", 20000).empty());

  // Within the minute B does not ask again: the request stays with B.
  b.ask("activate", "OK activate");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(a.count("CB request"), 0);

  std::this_thread::sleep_until(start + std::chrono::seconds(70));
  b.ask("activate", "OK activate");
  EXPECT_FALSE(a.expect("CB request", 20000).empty());
  a.ask("activate", "OK activate");
  EXPECT_FALSE(b.expect("CB link", 20000).empty()) << "announced once more";
  EXPECT_FALSE(service.log().expect(std::string("QUEUED to=") + kGuidB, 20000).empty());

  // Neither repeats.
  a.ask("activate", "OK activate");
  b.ask("activate", "OK activate");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(b.count("CB link"), 2);
  EXPECT_EQ(a.count("CB request"), 1);
  EXPECT_EQ(service.log().count(std::string("QUEUED to=") + kGuidB), 1);
}

// ---- sources that cannot be sent as they were offered ------------------------------------

// A driver that cannot read what its user may not: an ordinary user is
// refused a file of mode 000 anyway, root once it gives up the two
// capabilities that pass over file modes.
std::vector<std::string> WithoutReadOverride() {
  if (geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
}

std::string ReadAll(const std::string& path) { return testsupport::readFile(path); }

// The received data files (whole or not) in a peer's temp folder.
std::vector<std::string> TempCopies(const Peer& peer) {
  std::vector<std::string> found;
  const std::string folder = peer.root() + "/temp";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  while (dir) {
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) found.push_back(folder + "/" + name);
  }
  return found;
}

// The receiver holds one partial copy, and it is a prefix of the version the
// transfer began with: bytes of no other version follow them.
void ExpectOnlyOldBytesHeld(const Peer& receiver, const std::string& original) {
  const std::vector<std::string> copies = TempCopies(receiver);
  ASSERT_EQ(copies.size(), 1u);
  const std::string held = ReadAll(copies[0]);
  EXPECT_LT(held.size(), original.size());
  EXPECT_TRUE(held == original.substr(0, held.size())) << "the copy holds bytes of no version of the file";
}

// Puts the version the transfer began with back: its bytes, size and time.
void PutBackTheVersion(const std::string& source, const std::string& original, const struct stat& stamp) {
  const int fd = open(source.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, original.data(), original.size(), 0), static_cast<ssize_t>(original.size()));
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(original.size())), 0);
  timespec times[2] = {{0, UTIME_OMIT}, stamp.st_mtim};
  EXPECT_EQ(futimens(fd, times), 0);
  close(fd);
}

// The file id the receiver was told for a name ("CB file-info ... name=").
std::string FileIdOf(const Peer& peer, const std::string& name) {
  for (const std::string& line : Lines(peer.output()))
    if (line.compare(0, 12, "CB file-info") == 0 && FieldIn(line, "name") == name) return FieldIn(line, "file");
  return std::string();
}

bool Mentions(const Peer& peer, const std::string& prefix, const std::string& id) {
  for (const std::string& line : Lines(peer.output()))
    if (line.compare(0, prefix.size(), prefix) == 0 && FieldIn(line, "file") == id) return true;
  return false;
}

// What SVSGetTransferFileProblem says of a file of a transfer, -100 when the
// driver gives no answer.
int ProblemOf(Peer& peer, unsigned long id, const std::string& file) {
  const std::string line =
      peer.ask("problem " + std::to_string(id) + " " + file, "OK problem id=" + std::to_string(id) + " ");
  return line.empty() ? -100 : std::atoi(line.substr(line.rfind(' ') + 1).c_str());
}

// Lets a stopped driver go on however the test ends.
struct ContinueOnExit {
  pid_t pid;
  ~ContinueOnExit() {
    if (pid > 0) kill(pid, SIGCONT);
  }
};

// Stops the sender once the receiver shows more than `bytes` of download
// `id`: until then the sender runs only while one question to the receiver
// is answered, so however fast the machine, the transfer cannot run past.
// The receiver's size then, or 0 when it never got there.
unsigned long long StopSenderPast(Peer& sender, Peer& receiver, unsigned long id, unsigned long long bytes) {
  if (kill(sender.pid(), SIGSTOP) != 0) return 0;
  unsigned long long held = 0;
  waitUntil(
      [&] {
        held = receiver.size(id);
        if (held > bytes) return true;
        kill(sender.pid(), SIGCONT);
        held = receiver.size(id);
        kill(sender.pid(), SIGSTOP);
        return held > bytes;
      },
      120000);
  return held > bytes ? receiver.size(id) : 0;
}

// A shared folder holding one file its owner cannot read, first, in the
// middle or last: both sides end in "file read error" (17) and stay there
// while it cannot be read; the other files arrive whole and are reported,
// the unreadable one is named on both sides. Once it can be read the
// package goes on and completes on both sides.
class UnreadableSourceTest : public EngineOperationsTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnreadableSourceTest, BothSidesAgreeTheRestArrivesAndItGoesOnOnceReadable) {
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv reads every file";
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service, {"--activate-ms", "500"}, WithoutReadOverride());
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500"});
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const std::vector<std::string> names = {"a.bin", "m.txt", "z.bin"};
  const std::vector<std::size_t> sizes = {250000, 120012, 250007};
  const int bad = GetParam();
  mkdir(m_dir.file("share").c_str(), 0755);
  std::vector<std::string> paths;
  std::string command = std::string("offer ") + kGuidB;
  for (std::size_t i = 0; i < names.size(); ++i) {
    paths.push_back(m_dir.file("share/" + names[i]));
    writeRandomFile(paths[i], sizes[i], 40 + static_cast<unsigned>(i));
    command += " " + paths[i];
  }
  ASSERT_EQ(chmod(paths[bad].c_str(), 0), 0);
  const unsigned long up = IdIn(a.ask(command, "OK offer"));
  const unsigned long down = IdIn(b.expect("OK download id="));
  ASSERT_NE(up, 0u);
  ASSERT_NE(down, 0u);

  // The receiver ends first; the sender learns the end with the session's close.
  ASSERT_TRUE(b.waitStatus(down, {7, 8, 17, 18}, 60000));
  EXPECT_EQ(b.status(down), 17);
  EXPECT_TRUE(waitUntil([&] { return a.count("CB upload-package-completed") > 0 || a.status(up) == 17; }, 30000));
  // A heartbeat re-checks the source: still unreadable, nothing is woken.
  a.ask("activate", "OK activate");
  b.ask("activate", "OK activate");
  EXPECT_EQ(a.status(up), 17);
  EXPECT_EQ(b.status(down), 17);
  EXPECT_EQ(a.count("CB upload-package-completed"), 0);
  EXPECT_EQ(b.count("CB download-package-completed"), 0);

  // What could be read arrived whole and was reported on both sides; the
  // unreadable file was not, and both sides name it.
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string id = FileIdOf(b, names[i]);
    ASSERT_FALSE(id.empty()) << b.output();
    const bool readable = static_cast<int>(i) != bad;
    EXPECT_EQ(Mentions(b, "CB download-file-completed", id), readable);
    EXPECT_EQ(Mentions(a, "CB upload-file-completed", id), readable);
    const std::string copy = CopyIn(b, sizes[i]);
    EXPECT_EQ(!copy.empty(), readable);
    if (readable && !copy.empty()) EXPECT_EQ(sha256(copy), sha256(paths[i]));
  }
  EXPECT_NE(b.output().find(names[bad] + " not received: the sender cannot read it"), std::string::npos)
      << b.output();
  EXPECT_NE(a.output().find("cannot send " + paths[bad]), std::string::npos) << a.output();
  // Both sides say why: the sender cannot read it (it follows once it can).
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const int expected = static_cast<int>(i) == bad ? 1 : 0;
    EXPECT_EQ(ProblemOf(a, up, FileIdOf(b, names[i])), expected);
    EXPECT_EQ(ProblemOf(b, down, FileIdOf(b, names[i])), expected);
  }

  // Readable again: the sender's heartbeat wakes the receiver, which fetches
  // only what it lacks, and both sides complete.
  ASSERT_EQ(chmod(paths[bad].c_str(), 0644), 0);
  EXPECT_TRUE(b.waitStatus(down, {7}, 60000));
  EXPECT_TRUE(a.waitStatus(up, {7}, 60000));
  EXPECT_EQ(b.count("CB download-package-completed"), 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string copy = CopyIn(b, sizes[i]);
    ASSERT_FALSE(copy.empty()) << names[i];
    EXPECT_EQ(sha256(copy), sha256(paths[i])) << names[i];
  }
  EXPECT_EQ(ProblemOf(a, up, FileIdOf(b, names[bad])), 0);
  EXPECT_EQ(ProblemOf(b, down, FileIdOf(b, names[bad])), 0);
}

INSTANTIATE_TEST_SUITE_P(Position, UnreadableSourceTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "First" : info.param == 1 ? "Middle" : "Last");
                         });

// The source changes while it is sent (the sender held between two chunks,
// its session open): its second part overwritten in place, only its time
// set, or its size changed. The transfer stops on both sides in "file read
// error" and stays there; the receiver holds old bytes only. The same
// version put back (bytes and time), it goes on and completes byte-exact.
enum SourceChange { kOverwrittenInPlace, kTimeOnly, kSizeChanged };

class ChangedSourceTest : public EngineOperationsTest, public ::testing::WithParamInterface<SourceChange> {};

TEST_P(ChangedSourceTest, TransferStopsWithOldBytesOnlyAndGoesOnWhenTheVersionIsBack) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service, {"--activate-ms", "500"});
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500"});
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const Offered offered = OfferAndStart(a, b, "big.bin", 31);
  std::string original;
  struct stat stamp;
  {
    ContinueOnExit resume{a.pid()};
    // Chunks of it confirmed: the receiver goes on from there, not from 0.
    const unsigned long long held = StopSenderPast(a, b, offered.down, 1u << 20);
    ASSERT_NE(held, 0u);
    original = ReadAll(offered.source);
    ASSERT_EQ(stat(offered.source.c_str(), &stamp), 0);
    const std::size_t from = static_cast<std::size_t>(held) + (1u << 20);
    ASSERT_LT(from, original.size()) << "the transfer outran the test";
    const int fd = open(offered.source.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    if (GetParam() == kOverwrittenInPlace) {
      std::string fresh(original.size() - from, '\0');
      for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<char>(~original[from + i]);
      EXPECT_EQ(pwrite(fd, fresh.data(), fresh.size(), static_cast<off_t>(from)), static_cast<ssize_t>(fresh.size()));
    } else if (GetParam() == kSizeChanged) {
      EXPECT_EQ(ftruncate(fd, static_cast<off_t>(original.size() + 4096)), 0);
    } else {
      timespec times[2] = {{0, UTIME_OMIT}, stamp.st_mtim};
      times[1].tv_sec += 10;
      EXPECT_EQ(futimens(fd, times), 0);
    }
    close(fd);
  }
  // The sender goes on from where it was held.
  ASSERT_TRUE(b.waitStatus(offered.down, {7, 8, 17, 18}, 120000));
  EXPECT_EQ(b.status(offered.down), 17);
  EXPECT_TRUE(a.waitStatus(offered.up, {7, 17}, 30000));
  a.ask("activate", "OK activate");
  b.ask("activate", "OK activate");
  EXPECT_EQ(a.status(offered.up), 17);
  EXPECT_EQ(b.status(offered.down), 17);
  EXPECT_EQ(a.count("CB upload-package-completed"), 0);
  EXPECT_EQ(b.count("CB download-package-completed"), 0);
  EXPECT_NE(a.output().find("cannot send " + offered.source + ": changed since the upload began"), std::string::npos)
      << a.output();
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyOldBytesHeld(b, original));
  // Both sides say why: the file changed while it was sent.
  const std::string file = FileIdOf(b, "big.bin");
  ASSERT_FALSE(file.empty()) << b.output();
  EXPECT_EQ(ProblemOf(a, offered.up, file), 2);
  EXPECT_EQ(ProblemOf(b, offered.down, file), 2);
  EXPECT_NE(b.output().find("big.bin not received: the sender no longer has the version offered"), std::string::npos)
      << b.output();

  // The version the transfer began with is back: it completes byte-exact.
  ASSERT_NO_FATAL_FAILURE(PutBackTheVersion(offered.source, original, stamp));
  ExpectCompleted(b, offered);
  EXPECT_TRUE(a.waitStatus(offered.up, {7}, 60000));
  EXPECT_EQ(ProblemOf(a, offered.up, file), 0);
  EXPECT_EQ(ProblemOf(b, offered.down, file), 0);
}

INSTANTIATE_TEST_SUITE_P(Change, ChangedSourceTest, ::testing::Values(kOverwrittenInPlace, kTimeOnly, kSizeChanged),
                         [](const ::testing::TestParamInfo<SourceChange>& info) {
                           return std::string(info.param == kOverwrittenInPlace ? "OverwrittenInPlace"
                                              : info.param == kTimeOnly          ? "TimeOnly"
                                                                                 : "SizeChanged");
                         });

// The source changes while the sender is not running, part of it sent: after
// the sender's restart the transfer stops on both sides in "file read
// error" with old bytes only at the receiver; the version it began with put
// back, it completes byte-exact.
TEST_F(EngineOperationsTest, SourceChangedWhileTheSenderWasAwayIsNotSentOn) {
  Service service(m_dir, {});
  std::unique_ptr<Peer> a(new Peer(m_dir, "A", kGuidA, service, {"--activate-ms", "500"}));
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500"});
  ASSERT_TRUE(a->signIn());
  ASSERT_TRUE(b.signIn());
  const Offered offered = OfferAndStart(*a, b, "big.bin", 37);
  // Some chunks confirmed (and recorded by the sender), then the sender is
  // killed so that nothing ends the transfer on the way out.
  ASSERT_NE(StopSenderPast(*a, b, offered.down, 1u << 20), 0u);
  a->kill();
  const std::string original = ReadAll(offered.source);
  struct stat stamp;
  ASSERT_EQ(stat(offered.source.c_str(), &stamp), 0);
  a.reset();
  const std::size_t from = static_cast<std::size_t>(b.size(offered.down)) + (1u << 20);
  ASSERT_LT(from, original.size()) << "the transfer outran the test";
  {
    const int fd = open(offered.source.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string fresh(original.size() - from, '\0');
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<char>(~original[from + i]);
    EXPECT_EQ(pwrite(fd, fresh.data(), fresh.size(), static_cast<off_t>(from)), static_cast<ssize_t>(fresh.size()));
    close(fd);
  }
  a.reset(new Peer(m_dir, "A", kGuidA, service, {"--activate-ms", "500"}));
  ASSERT_TRUE(a->signIn());

  ASSERT_TRUE(b.waitStatus(offered.down, {7, 8, 17, 18}, 120000));
  EXPECT_EQ(b.status(offered.down), 17);
  EXPECT_TRUE(a->waitStatus(offered.up, {7, 17}, 30000));
  a->ask("activate", "OK activate");
  EXPECT_EQ(a->status(offered.up), 17);
  EXPECT_EQ(b.status(offered.down), 17);
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyOldBytesHeld(b, original));

  ASSERT_NO_FATAL_FAILURE(PutBackTheVersion(offered.source, original, stamp));
  ExpectCompleted(b, offered);
  EXPECT_TRUE(a->waitStatus(offered.up, {7}, 60000));
}

}  // namespace

namespace {

// The sender is killed with part of the file sent and started again. The
// source's modification time lies a day ahead of the clock (a file from a
// machine with a fast clock, a file server, an unpacked archive); while the
// sender was away it was left as it was, or changed, or changed and dated
// back to before the upload was made. Untouched it goes on and completes
// byte-exact; changed, in any way, it is never sent on: both sides stop in
// "file read error" with old bytes only at the receiver and both say the
// sender's file changed.
enum AwayChange { kUntouched, kChanged, kChangedAndDatedBack };

class SenderRestartTest : public EngineOperationsTest, public ::testing::WithParamInterface<AwayChange> {};

TEST_P(SenderRestartTest, OnlyTheUntouchedVersionGoesOnWhateverItsTime) {
  Service service(m_dir, {});
  const std::vector<std::string> options = {"--activate-ms", "500"};
  std::unique_ptr<Peer> a(new Peer(m_dir, "A", kGuidA, service, options));
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500"});
  ASSERT_TRUE(a->signIn());
  ASSERT_TRUE(b.signIn());
  const std::string source = m_dir.file("future.bin");
  writeRandomFile(source, TransferSize(), 43);
  {
    timespec ahead[2] = {{0, UTIME_OMIT}, {time(nullptr) + 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), ahead, 0), 0);
  }
  Offered offered;
  offered.source = source;
  offered.up = IdIn(a->ask(std::string("offer ") + kGuidB + " " + source, "OK offer"));
  offered.down = IdIn(b.expect("OK download id="));
  ASSERT_NE(offered.up, 0u);
  ASSERT_NE(offered.down, 0u);
  ASSERT_NE(StopSenderPast(*a, b, offered.down, 1u << 20), 0u);
  a->kill();
  const std::string file = FileIdOf(b, "future.bin");
  ASSERT_FALSE(file.empty()) << b.output();
  const std::string original = ReadAll(source);
  struct stat stamp;
  ASSERT_EQ(stat(source.c_str(), &stamp), 0);
  a.reset();
  const std::size_t from = static_cast<std::size_t>(b.size(offered.down)) + (1u << 20);
  ASSERT_LT(from, original.size()) << "the transfer outran the test";
  if (GetParam() != kUntouched) {
    const int fd = open(source.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string fresh(original.size() - from, '\0');
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<char>(~original[from + i]);
    EXPECT_EQ(pwrite(fd, fresh.data(), fresh.size(), static_cast<off_t>(from)), static_cast<ssize_t>(fresh.size()));
    if (GetParam() == kChangedAndDatedBack) {
      timespec back[2] = {{0, UTIME_OMIT}, {time(nullptr) - 86400, 0}};
      EXPECT_EQ(futimens(fd, back), 0);
    }
    close(fd);
  }
  a.reset(new Peer(m_dir, "A", kGuidA, service, options));
  ASSERT_TRUE(a->signIn());

  if (GetParam() == kUntouched) {
    ExpectCompleted(b, offered);
    EXPECT_TRUE(a->waitStatus(offered.up, {7}, 60000));
    EXPECT_EQ(ProblemOf(*a, offered.up, file), 0);
    EXPECT_EQ(ProblemOf(b, offered.down, file), 0);
    return;
  }
  ASSERT_TRUE(b.waitStatus(offered.down, {7, 8, 17, 18}, 120000));
  EXPECT_EQ(b.status(offered.down), 17);
  EXPECT_TRUE(a->waitStatus(offered.up, {7, 17}, 30000));
  a->ask("activate", "OK activate");
  b.ask("activate", "OK activate");
  EXPECT_EQ(a->status(offered.up), 17);
  EXPECT_EQ(b.status(offered.down), 17);
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyOldBytesHeld(b, original));
  EXPECT_EQ(ProblemOf(*a, offered.up, file), 2);
  EXPECT_EQ(ProblemOf(b, offered.down, file), 2);
  if (GetParam() != kChanged) return;

  // The receiver restarted knows nothing of it until it asks the sender
  // again, which it does on its own; then it says so again, and stays.
  b.quit();
  Peer again(m_dir, "B", kGuidB, service, {"--activate-ms", "500"});
  ASSERT_TRUE(again.signIn());
  EXPECT_TRUE(waitUntil([&] { return ProblemOf(again, offered.down, file) == 2; }, 60000));
  EXPECT_TRUE(again.waitStatus(offered.down, {17}, 30000));
  EXPECT_EQ(ProblemOf(*a, offered.up, file), 2);
}

INSTANTIATE_TEST_SUITE_P(Away, SenderRestartTest, ::testing::Values(kUntouched, kChanged, kChangedAndDatedBack),
                         [](const ::testing::TestParamInfo<AwayChange>& info) {
                           return std::string(info.param == kUntouched ? "Untouched"
                                              : info.param == kChanged ? "Changed"
                                                                       : "ChangedAndDatedBack");
                         });

}  // namespace

namespace {

// A file of the package is gone before the receiver asks for it: the rest
// arrives, both sides end in "file not found" (8) and say the sender's file
// is missing; put back, it follows and both sides complete. Nothing is said
// of a file or a transfer the engine does not know.
TEST_F(EngineOperationsTest, MissingSourceIsNamedOnBothSidesAndFollowsOnceBack) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service, {"--activate-ms", "500"});
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500"});
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const std::string first = m_dir.file("first.bin"), gone = m_dir.file("gone.bin");
  writeRandomFile(first, 2u << 20, 47);
  writeRandomFile(gone, 70000, 48);
  const std::string kept = ReadAll(gone);
  const unsigned long up = IdIn(a.ask(std::string("offer ") + kGuidB + " " + first + " " + gone, "OK offer"));
  ASSERT_EQ(unlink(gone.c_str()), 0);
  const unsigned long down = IdIn(b.expect("OK download id="));
  ASSERT_NE(up, 0u);
  ASSERT_NE(down, 0u);

  ASSERT_TRUE(b.waitStatus(down, {7, 8, 17, 18}, 60000));
  EXPECT_EQ(b.status(down), 8);
  EXPECT_TRUE(a.waitStatus(up, {8}, 30000));
  const std::string file = FileIdOf(b, "gone.bin");
  ASSERT_FALSE(file.empty()) << b.output();
  EXPECT_EQ(ProblemOf(a, up, file), 3);
  EXPECT_EQ(ProblemOf(b, down, file), 3);
  EXPECT_EQ(ProblemOf(a, up, FileIdOf(b, "first.bin")), 0);
  EXPECT_EQ(ProblemOf(b, down, FileIdOf(b, "first.bin")), 0);
  EXPECT_EQ(ProblemOf(a, 999999, file), 0);
  EXPECT_EQ(ProblemOf(b, down, "00000000000000000000000000000000"), 0);

  {
    std::ofstream out(gone, std::ios::binary);
    out << kept;
  }
  EXPECT_TRUE(b.waitStatus(down, {7}, 60000));
  EXPECT_TRUE(a.waitStatus(up, {7}, 60000));
  const std::string copy = CopyIn(b, kept.size());
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(sha256(copy), sha256(gone));
  EXPECT_EQ(ProblemOf(a, up, file), 0);
  EXPECT_EQ(ProblemOf(b, down, file), 0);
}

}  // namespace

namespace {

// The sender's count of a package's bytes, read through the C interface
// while the receiver stops at a missing file and asks again: each file is
// counted once, so it never passes the package's size and ends on it.
TEST_F(EngineOperationsTest, MissingSourceMovedAwayAndBackIsCountedOnceAtTheSender) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service, {"--activate-ms", "500"});
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500"});
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const std::string first = m_dir.file("first.bin"), moved = m_dir.file("moved.bin"), last = m_dir.file("last.bin");
  const std::string away = m_dir.file("away.bin");
  writeRandomFile(first, 2u << 20, 51);
  writeRandomFile(moved, 300000, 52);
  writeRandomFile(last, 300000, 53);
  const unsigned long long total = (2u << 20) + 300000 + 300000;
  const unsigned long up =
      IdIn(a.ask(std::string("offer ") + kGuidB + " " + first + " " + moved + " " + last, "OK offer"));
  ASSERT_EQ(rename(moved.c_str(), away.c_str()), 0);
  const unsigned long down = IdIn(b.expect("OK download id="));
  ASSERT_NE(up, 0u);
  ASSERT_NE(down, 0u);

  unsigned long long most = 0;
  auto senderAt = [&](unsigned long id, const std::vector<int>& wanted, int timeoutMs) {
    return waitUntil(
        [&] {
          most = std::max(most, a.size(up));
          const int s = a.status(id);
          for (int w : wanted)
            if (s == w) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        timeoutMs);
  };
  ASSERT_TRUE(senderAt(up, {8}, 60000));
  ASSERT_TRUE(b.waitStatus(down, {8}, 30000));
  // The receiver comes back for the missing file a few times while it is away.
  for (int i = 0; i < 30; ++i) {
    most = std::max(most, a.size(up));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_LE(most, total) << "while the file was away";
  ASSERT_EQ(rename(away.c_str(), moved.c_str()), 0);
  EXPECT_TRUE(senderAt(up, {7}, 60000));
  EXPECT_TRUE(b.waitStatus(down, {7}, 60000));
  most = std::max(most, a.size(up));
  EXPECT_LE(most, total);
  EXPECT_EQ(a.size(up), total);
  EXPECT_EQ(b.size(down), total);
}

}  // namespace

// The receiver ends (as a crash or power cut ends it) inside its library's
// report that the package arrived, before the session's close told the
// sender; only its library starts again, with its download kept or already
// let go of (the host ended the download before signing in). The sender's
// upload then ends completed, once, although its session was lost.
// With the clock set back since (by a month, across the record's lifetime
// of 14 days), the record looks stamped in the future: it is told all the
// same, not dropped at once.
struct EndBeforeTelling {
  const char* what;
  bool removedFirst;
  long long clockSetBackSeconds;
};

void PrintTo(const EndBeforeTelling& end, std::ostream* out) { *out << end.what; }

class ReceiverEndsBeforeTellingTest : public EngineOperationsTest,
                                      public ::testing::WithParamInterface<EndBeforeTelling> {};

TEST_P(ReceiverEndsBeforeTellingTest, SenderHearsItOnceTheReceiverIsBack) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service, {"--activate-ms", "500"});
  std::unique_ptr<Peer> b(
      new Peer(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500", "--end-in-completion"}));
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b->signIn());
  const std::string source = m_dir.file("whole.bin");
  writeRandomFile(source, 1u << 20, 71);
  const std::string offer = a.ask(std::string("offer ") + kGuidB + " " + source, "OK offer");
  const unsigned long up = IdIn(offer);
  const std::string package = FieldIn(offer, "package");
  ASSERT_NE(up, 0u);
  ASSERT_FALSE(b->expect("CB download-package-completed", 120000).empty()) << b->output();
  b->kill();
  // The session was cut before its close: the upload has not ended.
  EXPECT_NE(a.status(up), 7);
  EXPECT_EQ(a.count("CB upload-package-completed"), 0);
  // What B keeps to tell: its header, then the package, its sender and the
  // time in seconds. Lines it cannot read (damaged, too long) name nothing.
  const std::string kept = m_dir.file("B/data/Downloads/.completions");
  const std::string text = testsupport::readFile(kept);
  const std::string head = "completions 1\n" + package + " " + kGuidA + " ";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  const std::string seconds = text.substr(head.size());
  ASSERT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), seconds.size() - 1) << text;
  EXPECT_LE(std::llabs(std::atoll(seconds.c_str()) - static_cast<long long>(time(nullptr))), 600) << text;
  if (GetParam().clockSetBackSeconds != 0) {
    const std::string moved = head + std::to_string(std::atoll(seconds.c_str()) + GetParam().clockSetBackSeconds) + "\n";
    std::ofstream(kept, std::ios::trunc) << moved;
  }
  {
    std::ofstream damage(kept, std::ios::app);
    damage << package.substr(0, 31) << "x " << kGuidA << " 1\n" << std::string(300, '7') << "\n";
  }

  b.reset(new Peer(m_dir, "B", kGuidB, service, {"--activate-ms", "500"}));
  ASSERT_TRUE(b->signIn());
  const std::string known = b->ask("id-down " + package, "OK id-down");
  const unsigned long down = std::strtoul(known.substr(known.rfind(' ') + 1).c_str(), nullptr, 10);
  ASSERT_NE(down, 0u) << b->output();
  EXPECT_EQ(b->status(down), 7);
  if (GetParam().removedFirst) b->ask("cancel-down " + std::to_string(down), "OK cancel-down");

  EXPECT_FALSE(a.expect("CB upload-package-completed", 120000).empty()) << a.output();
  EXPECT_TRUE(a.waitStatus(up, {7}, 10000));
  // Heard: nothing is left to tell.
  EXPECT_TRUE(waitUntil([&] { return access(kept.c_str(), F_OK) != 0; }, 10000))
      << testsupport::readFile(kept);
  // Told again at the next start, if it was not heard: heard, it is not.
  b->quit();
  b.reset(new Peer(m_dir, "B", kGuidB, service, {"--activate-ms", "500"}));
  ASSERT_TRUE(b->signIn());
  b->ask("activate", "OK activate");
  EXPECT_EQ(a.count("CB upload-package-completed"), 1) << a.output();
}

INSTANTIATE_TEST_SUITE_P(EngineOperations, ReceiverEndsBeforeTellingTest,
                         ::testing::Values(EndBeforeTelling{"DownloadKept", false, 0},
                                           EndBeforeTelling{"DownloadLetGoOf", true, 0},
                                           EndBeforeTelling{"ClockSetBackAMonth", false, 30 * 24 * 3600}),
                         [](const ::testing::TestParamInfo<EndBeforeTelling>& info) {
                           return std::string(info.param.what);
                         });

// The record of a package received whole cannot be written when it ends
// (a full disk there fails the download's own progress file first; here a
// folder stands at the record's name, which fails its write alone). The
// download is whole on disk and is reported completed all the same: its
// files are the user's, and the record only serves a notice after a
// crash. The sender hears it through the session's close as usual.
TEST_F(EngineOperationsTest, ARecordThatCannotBeWrittenStillEndsTheDownloadCompleted) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service, {"--activate-ms", "500"});
  Peer b(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500"});
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b.signIn());
  const std::string kept = m_dir.file("B/data/Downloads/.completions");
  ASSERT_EQ(mkdir(kept.c_str(), 0755), 0) << errno;
  const std::string source = m_dir.file("whole.bin");
  writeRandomFile(source, 300000, 91);
  const unsigned long up = IdIn(a.ask(std::string("offer ") + kGuidB + " " + source, "OK offer"));
  ASSERT_NE(up, 0u);
  const unsigned long down = IdIn(b.expect("OK download id="));
  ASSERT_NE(down, 0u);
  EXPECT_TRUE(b.waitStatus(down, {7}, 120000)) << b.output();
  EXPECT_FALSE(b.expect("CB download-package-completed", 10000).empty()) << b.output();
  EXPECT_TRUE(a.waitStatus(up, {7}, 60000)) << a.output();
  EXPECT_EQ(a.count("CB upload-package-completed"), 1) << a.output();
  EXPECT_NE(b.output().find("cannot record the packages received whole"), std::string::npos) << b.output();
}

// Packages that ended the usual way (the receiver's close reached the
// sender, whose uploads completed) are still kept by the receiver: no
// message tells it the sender saw the close. At its next sign-in the
// receiver asks after them once per sender at a time, each answer starting
// the next of that sender. A sender that let its uploads go refuses the
// first session, and that one refusal drops every package of that sender:
// one request through the service instead of one per package.
struct NormalEnd {
  const char* what;
  bool senderLetsGo;
};

void PrintTo(const NormalEnd& end, std::ostream* out) { *out << end.what; }

class AfterANormalEndTest : public EngineOperationsTest, public ::testing::WithParamInterface<NormalEnd> {};

int ConnectionRequests(Service& service) {
  int n = 0;
  for (const std::string& line : Lines(service.process().out()))
    n += line.compare(0, 8, "REQUEST ") == 0 && line.find(" cmd=4 ") != std::string::npos;
  return n;
}

TEST_P(AfterANormalEndTest, TheReceiverAsksEachSenderOnceAtItsNextSignIn) {
  Service service(m_dir, {});
  Peer a(m_dir, "A", kGuidA, service, {"--activate-ms", "500"});
  std::unique_ptr<Peer> b(new Peer(m_dir, "B", kGuidB, service, {"--auto-download", "--activate-ms", "500"}));
  ASSERT_TRUE(a.signIn());
  ASSERT_TRUE(b->signIn());
  const int kPackages = 3;
  std::vector<unsigned long> ups;
  for (int i = 0; i < kPackages; ++i) {
    const std::string source = m_dir.file("p" + std::to_string(i) + ".bin");
    writeRandomFile(source, 200000, 80 + i);
    ups.push_back(IdIn(a.ask(std::string("offer ") + kGuidB + " " + source, "OK offer")));
    ASSERT_NE(ups.back(), 0u);
  }
  for (unsigned long up : ups) ASSERT_TRUE(a.waitStatus(up, {7}, 120000)) << a.output();
  ASSERT_TRUE(waitUntil([&] { return a.count("CB upload-package-completed") == kPackages; }, 30000)) << a.output();
  const std::string kept = m_dir.file("B/data/Downloads/.completions");
  b->quit();
  EXPECT_EQ(static_cast<int>(Lines(testsupport::readFile(kept)).size()), 1 + kPackages)
      << testsupport::readFile(kept);
  if (GetParam().senderLetsGo)
    for (unsigned long up : ups) a.ask("cancel-up " + std::to_string(up), "OK cancel-up");

  const int before = ConnectionRequests(service);
  b.reset(new Peer(m_dir, "B", kGuidB, service, {"--activate-ms", "500"}));
  ASSERT_TRUE(b->signIn());
  EXPECT_TRUE(waitUntil([&] { return access(kept.c_str(), F_OK) != 0; }, 60000)) << testsupport::readFile(kept);
  // A connection request may be sent again when its answer is slow (a busy
  // machine), so the count is bounded, not exact: a sender that let its
  // uploads go is asked fewer times than there are packages (one refusal
  // drops them all); one that kept them is asked after each.
  const int requests = ConnectionRequests(service) - before;
  if (GetParam().senderLetsGo)
    EXPECT_LT(requests, kPackages);
  else
    EXPECT_GE(requests, kPackages);
  // Told again, each completion is still reported once.
  EXPECT_EQ(a.count("CB upload-package-completed"), kPackages) << a.output();
}

INSTANTIATE_TEST_SUITE_P(EngineOperations, AfterANormalEndTest,
                         ::testing::Values(NormalEnd{"SenderKeepsItsUploads", false},
                                           NormalEnd{"SenderLetsItsUploadsGo", true}),
                         [](const ::testing::TestParamInfo<NormalEnd>& info) { return std::string(info.param.what); });
