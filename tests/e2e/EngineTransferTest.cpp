// Two peer-driver processes, each with its own folders and user id, move
// packages through the library's C interface alone, over the stand-ins of
// the message service and the handshake server: A offers files to B, B gets
// the link and downloads; a peer killed in the middle resumes after a
// restart.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AntPeers.h"

namespace {

using testsupport::ChildProcess;
using testsupport::HandshakeServer;
using testsupport::TempDir;

const char* kKeyMix = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
const std::string kGuidA = "a1a2a3a4a5a6a7a8a9aaabacadaeaf01";
const std::string kGuidB = "b1b2b3b4b5b6b7b8b9babbbcbdbebf02";

size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// One peer driver with its folders; commands go through a named pipe.
class Peer {
 public:
  Peer(const TempDir& dir, const std::string& name, const std::string& guid) : m_dir(dir), m_name(name), m_guid(guid) {
    mkdir(dir.file(name).c_str(), 0755);
    for (const char* kind : {"data", "temp", "down"}) mkdir(folder(kind).c_str(), 0755);
  }
  ~Peer() { stop(); }

  std::string folder(const std::string& kind) const { return m_dir.file(m_name) + "/" + kind; }

  void start(const std::string& lb, const std::vector<std::string>& extra) {
    ++m_runs;
    const std::string fifo = m_dir.file(m_name + std::to_string(m_runs) + ".in");
    mkfifo(fifo.c_str(), 0600);
    m_input = ::open(fifo.c_str(), O_RDWR);
    std::vector<std::string> argv = {PEERDRIVER_PATH, "--service", lb, "--guid", m_guid, "--data", folder("data"),
                                     "--temp", folder("temp"), "--down", folder("down"), "--input", fifo,
                                     "--activate-ms", "1000", "--poll-ms", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string base = m_name + std::to_string(m_runs);
    m_process.reset(new ChildProcess(argv, m_dir.file(base + ".out"), m_dir.file(base + ".err")));
  }

  void send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(m_input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  std::string waitFor(const std::string& prefix, int timeoutMs) { return m_process->waitForLine(prefix, timeoutMs); }
  bool signIn() {
    send("signin");
    send("wait-connected 30");
    return waitFor("OK conn", 40000) == "ected";
  }
  std::string out() const { return m_process->out(); }
  std::string err() const { return m_process->err(); }
  ChildProcess& process() { return *m_process; }

  void kill() {
    ::kill(m_process->pid(), SIGKILL);
    m_process->wait(10000);
    closeInput();
  }
  // The orderly end: null callbacks, SVSDeinit, Finalize.
  int quit(int timeoutMs) {
    send("quit");
    int status = m_process->wait(timeoutMs);
    closeInput();
    return status;
  }
  void stop() {
    if (m_process) m_process->stop();
    closeInput();
  }

 private:
  void closeInput() {
    if (m_input >= 0) ::close(m_input);
    m_input = -1;
  }

  const TempDir& m_dir;
  std::string m_name, m_guid;
  std::unique_ptr<ChildProcess> m_process;
  int m_input = -1;
  int m_runs = 0;
};

std::vector<std::string> filesIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  return found;
}

// The received temporary file of the given size ("" when none).
std::string receivedOfSize(const Peer& peer, size_t size) {
  for (const std::string& path : filesIn(peer.folder("temp"), ".dat"))
    if (e2e::fileSize(path) == size) return path;
  return "";
}

class EngineTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DROVANA_SERVICE_KEY_MIX", kKeyMix, 1);
    hs.reset(new HandshakeServer(dir, {}));
    ASSERT_NE(hs->port(), 0);
    setenv("DROVANA_HS_HOST", ("127.0.0.1:" + std::to_string(hs->port())).c_str(), 1);
    std::vector<std::string> argv = {DROVANA_PYTHON, std::string(DROVANA_SOURCE_DIR) + "/tests/standins/service_node.py",
                                     "--role", "service", "--lifetime", "900", "--hs",
                                     "127.0.0.1:" + std::to_string(hs->port())};
    service.reset(new ChildProcess(argv, dir.file("service.out"), dir.file("service.err")));
    std::string port = service->waitForLine("PORT ", 60000);
    ASSERT_FALSE(port.empty());
    lb = "127.0.0.1:" + port;
    a.reset(new Peer(dir, "A", kGuidA));
    b.reset(new Peer(dir, "B", kGuidB));
  }

  void TearDown() override {
    a->stop();
    b->stop();
  }

  // Three files: empty, exactly one chunk, and a big one.
  void makeFiles(size_t big) {
    sizes = {0, 65536, big};
    for (size_t i = 0; i < sizes.size(); ++i) {
      sources.push_back(dir.file("source" + std::to_string(i) + ".bin"));
      e2e::writeRandomFile(sources[i], sizes[i], static_cast<unsigned>(11 + i));
    }
  }

  std::string offerCommand() const {
    std::string command = "offer " + kGuidB;
    for (const std::string& path : sources) command += " " + path;
    return command;
  }

  // Starts both peers and the offer; returns B's download id.
  unsigned long startTransfer() {
    a->start(lb, {});
    b->start(lb, {"--auto-download"});
    EXPECT_TRUE(a->signIn()) << a->out();
    EXPECT_TRUE(b->signIn()) << b->out();
    a->send(offerCommand());
    EXPECT_FALSE(a->waitFor("OK offer id=", 30000).empty()) << a->out();
    std::string id = b->waitFor("OK download id=", 60000);
    EXPECT_FALSE(id.empty()) << b->out() << a->out();
    return std::strtoul(id.c_str(), nullptr, 10);
  }

  // Starts a package whose last file is `big` bytes and returns B's id once
  // B reports a quarter of that file received.
  unsigned long startAndWaitForAQuarter(size_t big) {
    makeFiles(big);
    unsigned long id = startTransfer();
    if (id == 0) return 0;
    b->send("watch " + std::to_string(id) + " 600");
    bool reached = e2e::waitUntil(
        [&] {
          std::string out = b->out();
          size_t at = out.rfind("bytes=");
          return at != std::string::npos && std::stoull(out.substr(at + 6)) > 65536 + big / 4;
        },
        300000);
    EXPECT_TRUE(reached) << b->out();
    return reached ? id : 0;
  }

  void expectByteExact() {
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string copy = receivedOfSize(*b, sizes[i]);
      ASSERT_FALSE(copy.empty()) << "no received file of " << sizes[i] << " bytes";
      EXPECT_EQ(e2e::sha256(copy), e2e::sha256(sources[i]));
    }
  }

  TempDir dir;
  std::unique_ptr<HandshakeServer> hs;
  std::unique_ptr<ChildProcess> service;
  std::string lb;
  std::unique_ptr<Peer> a, b;
  std::vector<size_t> sizes;
  std::vector<std::string> sources;
};

TEST_F(EngineTransfer, PackageOfThreeFilesArrivesByteExactWithItsCallbacks) {
  makeFiles(e2e::kSanitized ? (16u << 20) : (300u << 20));
  unsigned long id = startTransfer();
  ASSERT_NE(id, 0u);
  b->send("watch " + std::to_string(id) + " 900");
  std::string done = b->waitFor("DONE id=", 900000);
  ASSERT_FALSE(done.empty()) << b->out();
  EXPECT_NE(done.find("status=7"), std::string::npos) << done;
  ASSERT_FALSE(b->waitFor("CB download-package-completed", 10000).empty());
  ASSERT_FALSE(a->waitFor("CB upload-package-completed", 30000).empty()) << a->out();
  const std::string outB = b->out(), outA = a->out();
  EXPECT_EQ(countOf(outB, "CB download-file-completed thread=TransportManagr"), 3u) << outB;
  EXPECT_EQ(countOf(outB, "CB download-package-completed thread=TransportManagr"), 1u) << outB;
  // The package callback read the status back from inside: no lock held.
  EXPECT_NE(outB.find("CB download-package-completed thread=TransportManagr package="), std::string::npos);
  EXPECT_NE(outB.find(" status=7"), std::string::npos);
  EXPECT_EQ(countOf(outB, "CB file-info thread=TransportManagr"), 3u) << outB;
  EXPECT_EQ(countOf(outB, "CB link thread=VE2Service"), 1u) << outB;
  EXPECT_EQ(countOf(outA, "CB upload-file-completed thread=TransportManagr"), 3u) << outA;
  EXPECT_EQ(outB.find("ERR size went back"), std::string::npos) << outB;
  // Peers hear only file names, never the sender's folders.
  EXPECT_EQ(outB.find(dir.file("source")), std::string::npos) << outB;
  expectByteExact();
  EXPECT_EQ(b->quit(30000), 0);
  EXPECT_EQ(a->quit(30000), 0);
}

// The progress a state file records for file `number`.
unsigned long long storedProgress(const std::string& ddt, unsigned number) {
  std::ifstream in(ddt, std::ios::binary);
  in.seekg(64 + 8 * number);
  unsigned char bytes[8] = {0};
  in.read(reinterpret_cast<char*>(bytes), 8);
  unsigned long long value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

TEST_F(EngineTransfer, DownloaderKilledDuringTheLastFileResumesToAByteExactFile) {
  unsigned long id = startAndWaitForAQuarter(e2e::kSanitized ? (8u << 20) : (96u << 20));
  ASSERT_NE(id, 0u);
  b->kill();
  // What the state file claims never runs ahead of the data on disk.
  std::vector<std::string> states = filesIn(b->folder("data") + "/Downloads", ".ddt");
  ASSERT_EQ(states.size(), 1u);
  std::string partial;
  for (const std::string& path : filesIn(b->folder("temp"), ".dat"))
    if (e2e::fileSize(path) > 65536) partial = path;
  ASSERT_FALSE(partial.empty());
  EXPECT_LE(storedProgress(states[0], 3), e2e::fileSize(partial));
  EXPECT_GT(storedProgress(states[0], 3), 0u);

  b->start(lb, {});
  ASSERT_TRUE(b->signIn()) << b->out();
  // The stored download reports its files on the starting thread.
  EXPECT_EQ(countOf(b->out(), "CB file-info thread=peerdriver"), 3u) << b->out();
  b->send("watch " + std::to_string(id) + " 600");
  std::string done = b->waitFor("DONE id=", 600000);
  ASSERT_FALSE(done.empty()) << b->out();
  EXPECT_NE(done.find("status=7"), std::string::npos) << done << b->out();
  EXPECT_EQ(b->out().find("ERR size went back"), std::string::npos) << b->out();
  expectByteExact();
  EXPECT_EQ(b->quit(30000), 0);
  EXPECT_EQ(a->quit(30000), 0);
}

TEST_F(EngineTransfer, UploaderKilledDuringTheLastFileResumesAfterItsRestart) {
  unsigned long id = startAndWaitForAQuarter(e2e::kSanitized ? (8u << 20) : (96u << 20));
  ASSERT_NE(id, 0u);
  a->kill();
  a->start(lb, {});
  ASSERT_TRUE(a->signIn()) << a->out();
  std::string done = b->waitFor("DONE id=", 600000);
  ASSERT_FALSE(done.empty()) << b->out() << a->out();
  EXPECT_NE(done.find("status=7"), std::string::npos) << done << b->out();
  EXPECT_EQ(b->out().find("ERR size went back"), std::string::npos) << b->out();
  expectByteExact();
  EXPECT_EQ(b->quit(30000), 0);
  EXPECT_EQ(a->quit(30000), 0);
}

// The values of every line "<prefix><number>" of a peer's output, in order.
std::vector<long long> valuesAfter(const std::string& out, const std::string& prefix) {
  std::vector<long long> values;
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
    values.push_back(std::atoll(out.c_str() + at + prefix.size()));
  return values;
}

TEST_F(EngineTransfer, OneDownloadSlotMakesTheSecondPackageWait) {
  makeFiles(e2e::kSanitized ? (8u << 20) : (96u << 20));
  a->start(lb, {});
  b->start(lb, {"--auto-download", "--max-downloads", "1"});
  ASSERT_TRUE(a->signIn()) << a->out();
  ASSERT_TRUE(b->signIn()) << b->out();
  a->send("offer " + kGuidB + " " + sources[2]);
  ASSERT_TRUE(e2e::waitUntil([&] { return valuesAfter(b->out(), "OK download id=").size() == 1; }, 60000));
  // The same large file again: a small second package could get the slot
  // and be done before the first one's document is in, and then nothing
  // ever waits.
  a->send("offer " + kGuidB + " " + sources[2]);
  ASSERT_TRUE(e2e::waitUntil([&] { return valuesAfter(b->out(), "OK download id=").size() == 2; }, 60000))
      << b->out();
  const std::vector<long long> ids = valuesAfter(b->out(), "OK download id=");
  auto statusOf = [&](const std::string& id) {
    const size_t before = valuesAfter(b->out(), "OK status id=" + id + " ").size();
    b->send("status " + id);
    e2e::waitUntil([&] { return valuesAfter(b->out(), "OK status id=" + id + " ").size() > before; }, 10000);
    return valuesAfter(b->out(), "OK status id=" + id + " ").back();
  };
  auto waiting = [](long long s) { return s == 6 || s == 11; };
  // Once both documents are in, one package holds the slot and the other
  // waits for it. Which one gets it first depends on whose document the
  // engine had first, not on the slot rule.
  std::string first = std::to_string(ids[0]), second = std::to_string(ids[1]);
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        if (waiting(statusOf(second))) return true;
        if (waiting(statusOf(first))) {
          std::swap(first, second);
          return true;
        }
        return false;
      },
      60000))
      << b->out();
  int samples = 0;
  for (;;) {
    // The waiting one is read first: a package still running afterwards
    // was running when the waiting one was read.
    long long s = statusOf(second);
    if (statusOf(first) == 7) break;
    ASSERT_TRUE(waiting(s)) << s << b->out();
    ++samples;
    ASSERT_LT(samples, 3000) << b->out();
  }
  // The one that got the slot can be done before the loop reads it: the
  // waiting status seen above is then the whole evidence.
  b->send("watch " + second + " 300");
  std::string done = b->waitFor("DONE id=" + second, 300000);
  EXPECT_NE(done.find("status=7"), std::string::npos) << done << b->out();
  EXPECT_EQ(b->quit(30000), 0);
  EXPECT_EQ(a->quit(30000), 0);
}

TEST_F(EngineTransfer, APackageOfferedToOneUserIsRefusedToAnother) {
  makeFiles(1u << 20);
  a->start(lb, {});
  b->start(lb, {});
  ASSERT_TRUE(a->signIn()) << a->out();
  ASSERT_TRUE(b->signIn()) << b->out();
  a->send(offerCommand());
  std::string link = b->waitFor("CB link thread=VE2Service text=", 60000);
  ASSERT_FALSE(link.empty()) << b->out() << a->out();
  Peer c(dir, "C", "c1c2c3c4c5c6c7c8c9cacbcccdcecf03");
  c.start(lb, {});
  ASSERT_TRUE(c.signIn()) << c.out();
  c.send("download " + link);
  std::string id = c.waitFor("OK download id=", 30000);
  ASSERT_FALSE(id.empty()) << c.out();
  // Long enough for the connection request, its refusal and a retry.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  c.send("size " + std::to_string(std::strtoul(id.c_str(), nullptr, 10)));
  std::string size = c.waitFor("OK size id=", 10000);
  EXPECT_EQ(size.substr(size.find(' ') + 1), "0") << c.out();
  EXPECT_TRUE(receivedOfSize(c, 65536).empty());
  EXPECT_EQ(c.out().find("CB file-info"), std::string::npos) << c.out();
  EXPECT_EQ(c.quit(30000), 0);
  EXPECT_EQ(b->quit(30000), 0);
  EXPECT_EQ(a->quit(30000), 0);
}

// Names a sender may offer (any host program, an earlier sender, a hostile
// one): each file arrives, under its own name where that is safe below the
// download folder and under a safe spelling where not; no name sinks the
// package, and both ends finish it.
TEST_F(EngineTransfer, EveryNameAPeerOffersArrivesUnderItOrASafeSpelling) {
  const std::string longStem(300, 'l');
  struct Case {
    std::string offered, received;
  } cases[] = {{"a.bin", "a.bin"},
               {"draft..v2.txt", "draft..v2.txt"},
               {".x", ".x"},
               {"Share/.hidden/b.txt", "Share/.hidden/b.txt"},
               {"back\\slash.txt", "back\\slash.txt"},
               {"..dots", "..dots"},
               {"bar|pipe&amp%41.txt", "bar|pipe&amp%41.txt"},  // the link's own separators
               {"../up.txt", "up.txt"},
               {"/etc/abs.txt", "etc/abs.txt"},
               {"dir//twice.txt", "dir/twice.txt"},
               {"./here/./y.txt", "here/y.txt"},
               {"Keep/..", "Keep"},
               {"tab\tname\x7f.txt", "tab_name_.txt"},
               {"line\nfeed.txt", "line_feed.txt"},
               {"..", "_"},
               {longStem + ".txt", std::string(251, 'l') + ".txt"}};
  std::string command = "offer-named " + kGuidB;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    sizes.push_back(1000 + i);  // a size of its own finds each copy
    sources.push_back(dir.file("named" + std::to_string(i) + ".bin"));
    e2e::writeRandomFile(sources[i], sizes[i], static_cast<unsigned>(40 + i));
    command += " " + sources[i] + " " + e2e::hexOf(cases[i].offered);
  }
  a->start(lb, {});
  b->start(lb, {"--auto-download"});
  ASSERT_TRUE(a->signIn()) << a->out();
  ASSERT_TRUE(b->signIn()) << b->out();
  a->send(command);
  const std::string offered = a->waitFor("OK offer id=", 30000);
  ASSERT_FALSE(offered.empty()) << a->out();
  const std::string id = b->waitFor("OK download id=", 60000);
  ASSERT_FALSE(id.empty()) << b->out() << a->out();
  b->send("watch " + std::to_string(std::strtoul(id.c_str(), nullptr, 10)) + " 120");
  const std::string done = b->waitFor("DONE id=", 150000);
  ASSERT_NE(done.find("status=7"), std::string::npos) << done << b->out() << a->out();
  ASSERT_FALSE(a->waitFor("CB upload-package-completed", 60000).empty()) << a->out();
  const std::string upload = std::to_string(std::strtoul(offered.c_str(), nullptr, 10));
  a->send("status " + upload);
  const std::string status = a->waitFor("OK status id=" + upload + " ", 10000);
  EXPECT_EQ(status, "7") << a->out();
  const std::string outB = b->out();
  for (const Case& c : cases)
    EXPECT_EQ(countOf(outB, " name-hex=" + e2e::hexOf(c.received) + " "), 1u) << c.offered << "\n" << outB;
  expectByteExact();
  EXPECT_EQ(b->quit(30000), 0);
  EXPECT_EQ(a->quit(30000), 0);
}

TEST_F(EngineTransfer, ShutDownWhileTransfersRunEndsEveryThread) {
  makeFiles(e2e::kSanitized ? (8u << 20) : (96u << 20));
  unsigned long id = startTransfer();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(e2e::waitUntil([&] { return b->out().find("CB file-info") != std::string::npos; }, 60000)) << b->out();
  // Both ends leave in the middle; each process must end by itself.
  EXPECT_EQ(b->quit(30000), 0) << b->err();
  EXPECT_EQ(a->quit(30000), 0) << a->err();
  EXPECT_NE(b->out().find("OK quit"), std::string::npos);
}

}  // namespace
