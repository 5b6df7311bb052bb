// transportpeer: one side of a data session. It starts the Ant transport,
// starts the transport manager and moves one file through it, with
// transfer objects that read or write a file (standing in for the
// transfer engine):
//
//   transportpeer --upload FILE | --download FILE  --package HEX32
//                 (--hs HOST:PORT --own ID --peer ID --token T
//                  | --service HOST:PORT --guid HEX32 [--peer-guid HEX32])
//                 [--priority 0-3] [--timeout SECONDS]
//                 [--first-ms N] [--interval-ms N] [--backoff-ms N] [--min-ms N]
//                 [--client-idle-ms N]
//
// With --hs the message service is played in-process: the peer's address
// is the given id and every connection request is accepted at once with the
// given token and handshake server. With --service the peer signs in to the
// message service there through the library's client (the service key mix
// comes from DROVANA_SERVICE_KEY_MIX), accepts every connection request,
// and the downloader asks for the peer named by --peer-guid; it prints
// "SIGNED-IN cid=N" and, when it adds the download, "ADDED ms=M" (M in
// CLOCK_MONOTONIC milliseconds). The --*-ms options shorten the
// connection scheduling; --client-idle-ms the client thread's idle sleep
// (which delays the requests it sends). The downloader asks for the package, the
// file and then segments from its first missing byte until it has the
// whole file; both sides then close locally (reason 8).
//
// Output: "DONE bytes=N seconds=S MB/s=R" (the uploader adds the measured
// part round trip from one acknowledgement to the next: its median
// part_rtt_us=..., mean and 99th percentile, and the same across a chunk
// boundary, chunk_gap_...),
// then "TABLES downloads=D uploads=U" once the sessions are gone. Exit
// status 0 only when the file moved whole.

#include <fcntl.h>
#include <time.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportManager/TransportManager.h"
#include "TransportManager/TransportManagerLink.h"
#include "VE2Service/IM2Service.h"
#include "main/SVService.h"
#include "sti/Address.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};

struct Options {
  bool upload = false;
  std::string path;
  sti::CFullIPAddress hs;
  unsigned int own = 0, peer = 0;
  unsigned long long token = 0;
  TransportUID package;
  int priority = 2;
  double timeout = 600;
  std::string service;
  TransportUID guid, peerGuid;
  STransportTimings timings;
  int clientIdleMs = -1;  // the client's idle sleep; -1 keeps its own
};

TransportUID peerUID(unsigned int id) {
  TransportUID uid;
  std::memcpy(uid.data(), &id, sizeof id);
  uid[15] = 0x50;
  return uid;
}

TransportUID fileOf(const TransportUID& package) {
  TransportUID file = package;
  file[15] ^= 0xFF;
  return file;
}

// What every transfer object of this program does with session events.
template <class Base>
struct Transfer : Base {
  TransportUID package;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  Clock::time_point started = Clock::now();
  Clock::time_point finished;

  void OnConnectedPeer(TransportPeerAddress, const TransportUID&) override {}
  void OnConnectFailed(TransportPeerAddress, const TransportUID&) override {
    std::fprintf(stderr, "transportpeer: connect failed\n");
  }
  void OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) override {
    std::fprintf(stderr, "transportpeer: disconnected info=%d reason=%u\n", info, static_cast<unsigned>(reason));
  }
  void OnStateChange(ESVSessionState) override {}
  void OnAttachedSession() override {}
  void OnDetachedSession() override {}
  void OnXMLMessage(const std::string&) override {}
  TransportUID GetPackageUID() override { return package; }
  ~Transfer() override { this->notifyCallbackDeleted(this); }

  void finish(bool ok) {
    finished = Clock::now();
    failed = !ok;
    done = true;
  }
};

struct FileDownload : Transfer<IDownloadCallback> {
  int fd = -1;
  TransportUID file;
  unsigned long long size = 0;
  unsigned long long position = 0;  // everything before it is written
  bool gotPackage = false;

  void OnConnectedPeer(TransportPeerAddress, const TransportUID&) override {
    started = Clock::now();
    RequestPackageDetails(package);
  }
  EStatus OnReplyFile(const CFileDetails& details) override {
    if (!gotPackage) {
      gotPackage = true;
      file = details.FileID;
      size = details.fileSize;
      return RequestFileDetails(package, file);
    }
    return requestNext();
  }
  EStatus requestNext() {
    if (position >= size) {
      finish(true);
      return eSuccess;
    }
    return RequestFileSegment(file, position, size);
  }
  EStatus OnCompletedSegment(const TransportUID&, CCloseReason reason) override {
    if (reason != eCloseCompleted) {
      std::fprintf(stderr, "transportpeer: segment ended with reason %u\n", static_cast<unsigned>(reason));
      finish(false);
      return eSuccess;
    }
    // After a corrupted chunk the rest is asked again from the first gap.
    return requestNext();
  }
  void OnChunkStart(const TransportUID&, unsigned long long, unsigned long long) override {}
  void OnPartReceived(const TransportUID&, unsigned long long, unsigned int) override {}
  void OnChunkReceived(const TransportUID&, unsigned long long start, unsigned int length,
                       const unsigned char* data) override {
    if (length == 0 || !data) return;  // corrupted: asked again later
    if (::pwrite(fd, data, length, static_cast<off_t>(start)) != static_cast<ssize_t>(length)) {
      finish(false);
      return;
    }
    if (start == position) position += length;
  }
  void OnConnectionRequestReply(EConnectionReqStatus) override {}
  void SetPrefetch(bool) override {}
};

struct FileUpload : Transfer<IUploadCallback> {
  int fd = -1;
  TransportUID file;
  std::string name;
  unsigned long long size = 0;
  int priority = 2;
  std::map<unsigned long long, unsigned long long> confirmed;
  unsigned long long confirmedBytes = 0;
  Clock::time_point lastAck;
  bool haveLastAck = false;
  std::vector<double> gapsUs;  // acknowledgement to acknowledgement inside a chunk
  std::vector<double> boundaryUs;  // last acknowledgement of a chunk to the first of the next
  bool haveChunkDone = false;  // the last acknowledgement ended a chunk
  std::deque<unsigned long long> chunkEnds;  // of the chunks read, oldest first
  unsigned long long maxAcked = 0;

  EStatus OnRequestPackage(const TransportUID&, const TransportUID&, CFileDetails& out) override {
    started = Clock::now();
    out.FileID = file;
    out.sFileName = name;
    out.fileSize = size;
    if (size == 0) finish(true);
    return eSuccess;
  }
  EStatus OnRequestFile(const TransportUID& requested, CFileDetails& out) override {
    if (out.FileID != file) return eFileNotFound;
    out.sFileName = name;
    out.fileSize = size;
    return eSuccess;
  }
  EStatus GetChunk(const TransportUID&, unsigned long long offset, unsigned int length, unsigned char* buffer,
                   unsigned int& read) override {
    ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got < 0) return eIOError;
    read = static_cast<unsigned int>(got);
    // The next chunk may be read before the last part of this one is
    // acknowledged: the ends are kept until their acknowledgements come.
    chunkEnds.push_back(offset + std::min<unsigned long long>(read, length));
    return eSuccess;
  }
  void OnChunkPartAck(const TransportUID&, unsigned long long position) override {
    Clock::time_point now = Clock::now();
    // Ends of chunks a new segment request replaced are passed over.
    while (!chunkEnds.empty() && chunkEnds.front() < position) chunkEnds.pop_front();
    const bool endOfChunk = !chunkEnds.empty() && chunkEnds.front() == position;
    if (endOfChunk) chunkEnds.pop_front();
    if (haveChunkDone)
      boundaryUs.push_back(std::chrono::duration<double, std::micro>(now - lastAck).count());
    else if (haveLastAck)
      gapsUs.push_back(std::chrono::duration<double, std::micro>(now - lastAck).count());
    lastAck = now;
    haveLastAck = true;
    haveChunkDone = endOfChunk;
    maxAcked = std::max(maxAcked, position);
  }
  // The receiver may close as soon as it has everything, before its last
  // chunk confirmation is read here.
  void OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) override {
    Transfer<IUploadCallback>::OnDisconnectedPeer(info, reason);
    if (!done && maxAcked >= size && !gapsUs.empty()) finish(true);
  }
  void OnChunkSent(const TransportUID&, unsigned long long start, unsigned long long length,
                   ChunkStatus status) override {
    if (status != eChunkOK || confirmed.count(start)) return;
    confirmed[start] = length;
    confirmedBytes += length;
    if (confirmedBytes >= size) finish(true);
  }
  int OnGetUploadPriority() override { return priority; }
  void SetFileError(const TransportUID&, CCloseReason) override { finish(false); }

  static double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / values.size();
  }
  // The value below which the given fraction of the values lie.
  static double percentile(const std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
    std::nth_element(sorted.begin(), sorted.begin() + at, sorted.end());
    return sorted[at];
  }
  static double median(const std::vector<double>& values) { return percentile(values, 0.5); }
};

// Plays the message service inside the process: the peer is always
// online at its id and accepts every request.
class DirectService : public ITransportServiceClient {
 public:
  DirectService(CTransportManager& manager, const Options& options) : m_manager(manager), m_options(options) {}
  bool UserIDRequest(const TransportUID& peer, const TransportUID& file) override {
    m_manager.OnUserIDReply(peer, file, m_options.peer);
    return true;
  }
  void RequestConnection(TransportPeerAddress address, unsigned int context) override {
    m_manager.OnConnectionRequestReply(context, 0, eConnectionReqAccepted);
    m_manager.OnInitiateDownload(context, address, m_options.token, m_options.hs);
  }

 private:
  CTransportManager& m_manager;
  const Options& m_options;
};

bool parseNumber(const char* text, unsigned long long max, unsigned long long& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 0);
  return !errno && !*end && value <= max;
}

bool parseUID(const char* value, TransportUID& out) {
  if (std::strlen(value) != 32) return false;
  for (int b = 0; b < 16; ++b) {
    char two[3] = {value[2 * b], value[2 * b + 1], 0};
    char* end = nullptr;
    out[b] = static_cast<unsigned char>(std::strtoul(two, &end, 16));
    if (*end) return false;
  }
  return true;
}

bool parseArguments(int argc, char** argv, Options& o) {
  bool haveFile = false, haveHS = false, havePackage = false, haveGuid = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    const char* value = argv[i + 1];
    unsigned long long number = 0;
    if (arg == "--upload" || arg == "--download") {
      o.upload = arg == "--upload";
      o.path = value;
      haveFile = true;
    } else if (arg == "--hs") {
      std::string text = value;
      size_t colon = text.rfind(':');
      if (colon == std::string::npos || !parseNumber(text.c_str() + colon + 1, 65535, number)) return false;
      o.hs = sti::CFullIPAddress(text.substr(0, colon).c_str(), static_cast<unsigned short>(number));
      haveHS = o.hs.GetIP() != 0;
    } else if (arg == "--own" && parseNumber(value, 0xFFFFFFFFull, number)) {
      o.own = static_cast<unsigned int>(number);
    } else if (arg == "--peer" && parseNumber(value, 0xFFFFFFFFull, number)) {
      o.peer = static_cast<unsigned int>(number);
    } else if (arg == "--token" && parseNumber(value, ~0ull, number)) {
      o.token = number;
    } else if (arg == "--priority" && parseNumber(value, 3, number)) {
      o.priority = static_cast<int>(number);
    } else if (arg == "--timeout") {
      o.timeout = std::atof(value);
    } else if (arg == "--package" && parseUID(value, o.package)) {
      havePackage = true;
    } else if (arg == "--service") {
      o.service = value;
    } else if (arg == "--guid" && parseUID(value, o.guid)) {
      haveGuid = true;
    } else if (arg == "--peer-guid" && parseUID(value, o.peerGuid)) {
    } else if (arg == "--first-ms" && parseNumber(value, 1u << 30, number)) {
      o.timings.firstAttemptMs = static_cast<int>(number);
    } else if (arg == "--interval-ms" && parseNumber(value, 1u << 30, number)) {
      o.timings.requestIntervalMs = static_cast<int>(number);
    } else if (arg == "--backoff-ms" && parseNumber(value, 1u << 30, number)) {
      o.timings.seriesBackoffMs = static_cast<int>(number);
    } else if (arg == "--client-idle-ms" && parseNumber(value, 60000, number)) {
      o.clientIdleMs = static_cast<int>(number);
    } else if (arg == "--min-ms" && parseNumber(value, 1u << 30, number)) {
      o.timings.minimumDelayMs = static_cast<int>(number);
    } else {
      return false;
    }
  }
  bool direct = haveHS && o.own && o.peer;
  bool viaService = !o.service.empty() && haveGuid;
  return haveFile && havePackage && (direct || viaService) && o.timeout > 0;
}

void onSignal(int) { g_stop = true; }

template <class T>
bool waitDone(T& transfer, const Options& o) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  while (!transfer.done && !g_stop && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return transfer.done && !transfer.failed;
}

bool waitTablesEmpty() {
  CTransportManagerThread* thread = CTransportManagerThread::instance();
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (thread->DownloadSessionCount() == 0 && thread->UploadSessionCount() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void report(const char* what, unsigned long long bytes, Clock::time_point from, Clock::time_point to,
            const std::string& extra) {
  double seconds = std::chrono::duration<double>(to - from).count();
  std::printf("DONE bytes=%llu seconds=%.3f MB/s=%.2f%s\n", bytes, seconds,
              seconds > 0 ? bytes / seconds / 1e6 : 0.0, extra.c_str());
  std::fflush(stdout);
  (void)what;
}

// Signs in through the library's client and lets the upload object take
// every incoming data connection.
class ServiceEvents : public VE2Service::CIM2Service::CIM2ServiceEvents {
  typedef VE2Service::CIM2Service::UID UID;

 public:
  explicit ServiceEvents(IUploadCallback* upload) : m_upload(upload) {}
  std::atomic<bool> signedIn{false};

  void OnLoginReply(bool ok) override { signedIn = ok; }
  void OnContactConnectionStateChanged(UID, bool, const UID&) override {}
  void OnConnectionStateChange(VE2Service::EConnectionState) override {}
  void OnNewVersion(EVersionUpdateType) override {}
  bool OnConnectionReq(const CMsgAddr&, const UID&, unsigned int) override { return m_upload != nullptr; }
  IUploadCallback* OnInitiateUpload(unsigned int) override { return m_upload; }
  void OnSendMail(unsigned int, bool) override {}
  void OnSendOnlineMessage(UID, unsigned int, bool) override {}
  void OnOnlineMessageRecieved(UID, unsigned int, std::string) override {}
  void OnContactRequestMessageRecieved(UID) override {}
  void OnFwdGetFileMessageRecieved(std::string, UID) override {}
  void OnUserMessageRecieved(std::string, UID) override {}
  void OnNotifyUserOffline(const UID&, const UID&) override {}
  void OnNumberOfOnlineUsersChange(int) override {}

 private:
  IUploadCallback* m_upload;
};

long long monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void printTables() {
  CTransportManagerThread* thread = CTransportManagerThread::instance();
  std::printf("TABLES downloads=%d uploads=%d\n", thread->DownloadSessionCount(), thread->UploadSessionCount());
  std::fflush(stdout);
}

// Moves the file through `manager`; true when it moved whole and the
// session tables emptied afterwards.
bool run(const Options& o, CTransportManager& manager, FileUpload& upload, FileDownload& download, bool direct) {
  if (o.upload) {
    if (direct) manager.OnInitiateUpload(0, o.peer, o.token, &upload, o.hs);
    bool ok = waitDone(upload, o);
    if (ok) {
      char extra[256];
      std::snprintf(extra, sizeof extra,
                    " part_rtt_us=%.1f part_rtt_mean_us=%.1f part_rtt_p99_us=%.1f chunk_gap_us=%.1f"
                    " chunk_gap_mean_us=%.1f chunk_gap_p99_us=%.1f parts_timed=%zu",
                    FileUpload::median(upload.gapsUs), FileUpload::mean(upload.gapsUs),
                    FileUpload::percentile(upload.gapsUs, 0.99), FileUpload::median(upload.boundaryUs),
                    FileUpload::mean(upload.boundaryUs), FileUpload::percentile(upload.boundaryUs, 0.99),
                    upload.gapsUs.size());
      report("upload", upload.size, upload.started, upload.finished, extra);
    }
    manager.CancelUpload(o.package, eCloseLocal);
    bool empty = waitTablesEmpty();
    printTables();
    return ok && empty;
  }
  std::printf("ADDED ms=%lld\n", monotonicMs());
  std::fflush(stdout);
  manager.AddDownloadFile(direct ? peerUID(o.peer) : o.peerGuid, o.package, &download);
  bool ok = waitDone(download, o);
  if (ok) report("download", download.size, download.started, download.finished, "");
  manager.CancelDownload(o.package, eCloseLocal);
  bool empty = waitTablesEmpty();
  printTables();
  return ok && empty;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArguments(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: transportpeer (--upload FILE | --download FILE) --package HEX32\n"
                 "         (--hs HOST:PORT --own ID --peer ID --token T | --service HOST:PORT --guid HEX32\n"
                 "          [--peer-guid HEX32]) [--priority 0-3] [--timeout SECONDS]\n"
                 "         [--first-ms N] [--interval-ms N] [--backoff-ms N] [--min-ms N]\n"
                 "         [--client-idle-ms N]\n");
    return 2;
  }
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);

  // The transport manager's records reach transfer objects through shared owners.
  auto uploadOwner = std::make_shared<FileUpload>();
  auto downloadOwner = std::make_shared<FileDownload>();
  FileUpload& upload = *uploadOwner;
  FileDownload& download = *downloadOwner;
  upload.package = download.package = o.package;
  upload.file = fileOf(o.package);
  upload.priority = o.priority;
  if (o.upload) {
    upload.fd = ::open(o.path.c_str(), O_RDONLY);
    struct stat info;
    if (upload.fd < 0 || ::fstat(upload.fd, &info) != 0) {
      std::fprintf(stderr, "transportpeer: cannot read %s\n", o.path.c_str());
      return 1;
    }
    upload.size = static_cast<unsigned long long>(info.st_size);
    const char* slash = std::strrchr(o.path.c_str(), '/');
    upload.name = slash ? slash + 1 : o.path;
  } else {
    download.fd = ::open(o.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (download.fd < 0) {
      std::fprintf(stderr, "transportpeer: cannot write %s\n", o.path.c_str());
      return 1;
    }
  }

  bool ok = false;
  if (o.service.empty()) {
    if (ant_init(0, true) != 0) {
      std::fprintf(stderr, "transportpeer: no UDP port\n");
      Finalize();
      return 1;
    }
    ant_set_id(o.own);
    CTransportManager manager;
    DirectService service(manager, o);
    if (manager.Init(&service, o.timings) == eSuccess) {
      ok = run(o, manager, upload, download, true);
    } else {
      std::fprintf(stderr, "transportpeer: transport manager did not start\n");
    }
    manager.Done();
  } else {
    CTransportManagerLink::Install(o.timings);
    ServiceEvents events(o.upload ? &upload : nullptr);
    VE2Service::CIM2Service* client = VE2Service::CIM2Service::Singleton::Instance();
    if (o.clientIdleMs >= 0) {
      VE2Service::SClientTimings clientTimings;
      clientTimings.idleSleepMs = o.clientIdleMs;
      client->SetTimings(clientTimings);
    }
    bool started = client->Init(&events, o.guid, 0, true, o.service.c_str(), "127.0.0.1:9", "127.0.0.1:1864", true) &&
                   client->Connect() == eSuccess;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (started && !events.signedIn && !g_stop && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CTransportManagerLink* link = CTransportManagerLink::OfClient(*client);
    if (!events.signedIn || !link || !link->Started()) {
      std::fprintf(stderr, "transportpeer: not signed in to %s\n", o.service.c_str());
    } else {
      std::printf("SIGNED-IN cid=%u\n", client->GetMyCID());
      std::fflush(stdout);
      ok = run(o, link->Manager(), upload, download, false);
      link->Manager().Done();
    }
    client->Logout();
    client->shutdown();
    client->wait(0xFFFFFFFFu);
  }
  if (upload.fd >= 0) ::close(upload.fd);
  if (download.fd >= 0) ::close(download.fd);
  std::fflush(stdout);
  Finalize();
  return ok ? 0 : 1;
}
