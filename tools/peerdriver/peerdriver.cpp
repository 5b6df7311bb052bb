// One peer of the system, driven through libDrovana's C interface only.
//
//   peerdriver --service HOST:PORT --guid HEX32 --data DIR --temp DIR --down DIR
//              [--max-downloads N] [--auto-download] [--poll-ms N] [--activate-ms N] [--input FIFO]
//              [--end-in-completion]
//
// --end-in-completion ends the process (status 137) inside the callback of
// a download's completion, as a crash would end it there: before the
// library's session told the sender.
//
// Commands on stdin, one per line:
//   signin                      settings, callbacks and SVSInit
//   wait-connected [SECONDS]    until the connection state is 3
//   wait-state N [SECONDS]      until the connection state is N
//   connect | disconnect        SVSConnect | SVSDisconnect
//   offer USERHEX FILE...       offers the files to the user
//   offer-named USERHEX FILE NAMEHEX...
//                               offers each file under the name whose bytes
//                               follow it in hex (any byte, also control ones)
//   download LINK               starts the download of a link text
//   status ID | size ID | speed ID | id-up PKGHEX | id-down PKGHEX
//   watch ID [SECONDS]          prints progress until the status is final
//                               (its size must never go back)
//   activate                    SVSActivateTransfers
//   the controls of controls.cpp (pause, resume, cancel, messages, mails)
//   quit                        null callbacks, SVSDeinit, Finalize, exit
// Every callback prints one line: "CB <name> thread=<thread> ...", after
// one on the processors it runs with: "CPUS <name> thread=<thread>
// cpus=<list> child-cpus=<list> process-cpus=<list> ant-cpus=<list>".
// Other output: "OK ...", "ERR ...", "PROGRESS ...", "DONE ...".

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SVService.h"
#include "controls.h"
#include "driverids.h"

namespace {

std::mutex g_printLock;
std::mutex g_queueLock;
std::deque<std::string> g_autoLinks;
std::deque<std::string> g_commands;
std::condition_variable g_commandReady;
bool g_inputEnded = false;
bool g_autoDownload = false;
bool g_endInCompletion = false;
// Set by a callback that reads a status back, to show no lock is held.
std::atomic<unsigned long> g_lastDownloadId{0};

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printLock);
  // The line and its end in one write: the library prints from its own
  // threads too, without this lock.
  const std::string whole = line + '\n';
  std::fputs(whole.c_str(), stdout);
  std::fflush(stdout);
}

std::string threadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

using driverids::hex;
using driverids::randomId;
using driverids::unhex;

std::string cpuList(const cpu_set_t& set) {
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
  }
  return list.empty() ? "-" : list;
}

std::string cpusOf(pid_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(thread, sizeof set, &set) == 0 ? cpuList(set) : "?";
}

// The processors of the library's thread of that name ("?" if none).
std::string cpusOfThreadNamed(const std::string& wanted) {
  std::string found = "?";
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == wanted) found = cpusOf(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  if (tasks) ::closedir(tasks);
  return found;
}

// Where host code runs: the processors of the calling thread, of a thread
// it starts, of the process (its main thread) and of the data path's ANT
// thread at that moment.
std::string processors() {
  std::string child;
  std::thread([&child] { child = cpusOf(0); }).join();
  return " cpus=" + cpusOf(0) + " child-cpus=" + child + " process-cpus=" + cpusOf(::getpid()) +
         " ant-cpus=" + cpusOfThreadNamed("ANT");
}

// Each callback's line comes after one on where it runs.
std::string head(const char* name) {
  say(std::string("CPUS ") + name + " thread=" + threadName() + processors());
  return std::string("CB ") + name + " thread=" + threadName();
}

void onDownloadFileCompleted(unsigned char* package, unsigned char* file) {
  say(head("download-file-completed") + " package=" + hex(package) + " file=" + hex(file));
}
void onUploadFileCompleted(unsigned char* package, unsigned char* file) {
  say(head("upload-file-completed") + " package=" + hex(package) + " file=" + hex(file));
}
void onDownloadPackageCompleted(unsigned char* package) {
  // Reads back into the engine from inside the callback.
  const unsigned long id = SVSGetDownloadTransferID(package);
  say(head("download-package-completed") + " package=" + hex(package) + " status=" +
      std::to_string(SVSGetTransferStatus(id)));
  if (g_endInCompletion) ::_exit(137);
}
void onUploadPackageCompleted(unsigned char* package) {
  say(head("upload-package-completed") + " package=" + hex(package));
}
void onFileInfo(const unsigned char* package, const unsigned char* file, unsigned long long size, const char* name) {
  // The name's bytes in hex first: a peer's name may hold anything.
  const std::string text = name ? name : "";
  say(head("file-info") + " package=" + hex(package) + " file=" + hex(file) + " size=" + std::to_string(size) +
      " name-hex=" + hex(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) +
      " name=" + text);
}
void onLink(const char* link) {
  say(head("link") + " text=" + (link ? link : ""));
  if (g_autoDownload && link) {
    std::lock_guard<std::mutex> lock(g_queueLock);
    g_autoLinks.push_back(link);
    g_commandReady.notify_one();
  }
}
void onRequest(unsigned char* from, const char* link) {
  say(head("request") + " from=" + hex(from) + " text=" + (link ? link : ""));
}
void onTransferUserStatus(const char* link, bool online, bool queried) {
  say(head("transfer-user-status") + " online=" + std::to_string(online) + " queried=" + std::to_string(queried) +
      " text=" + (link ? link : ""));
}
void onUserInfoRequest(unsigned char* from) { say(head("user-info-request") + " from=" + hex(from)); }
void onUserMessage(unsigned char* from, const char* text) {
  say(head("user-message") + " from=" + hex(from) + " text=" + (text ? text : ""));
}
void onUserStatus(unsigned char* user, bool online) {
  say(head("user-status") + " user=" + hex(user) + " online=" + std::to_string(online));
}

void registerAll(bool on) {
  SVSRegisterUploadPackageCompletedCallback(on ? onUploadPackageCompleted : nullptr);
  SVSRegisterUploadFileCompletedCallback(on ? onUploadFileCompleted : nullptr);
  SVSRegisterDownloadPackageCompletedCallback(on ? onDownloadPackageCompleted : nullptr);
  SVSRegisterDownloadFileCompletedCallback(on ? onDownloadFileCompleted : nullptr);
  SVSRegisterTransferFileInfoRecievedCallback(on ? onFileInfo : nullptr);
  SVSRegisterTransferLinkRecievedCallback(on ? onLink : nullptr);
  SVSRegisterTransferRequestRecievedCallback(on ? onRequest : nullptr);
  SVSRegisterTransferUserStatusRecievedCallback(on ? onTransferUserStatus : nullptr);
  SVSRegisterUserInfoRequestRecievedCallback(on ? onUserInfoRequest : nullptr);
  SVSRegisterUserMessageRecievedCallback(on ? onUserMessage : nullptr);
  SVSRegisterUserStatusRecievedCallback(on ? onUserStatus : nullptr);
}

struct Options {
  std::string service, guid, data, temp, down, input;
  long maxDownloads = 10;
  int pollMs = 250;
  int activateMs = 20000;
};

bool g_initialised = false;
double g_lastActivate = 0;

double nowSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// The application's heartbeat.
void maybeActivate(const Options& o) {
  if (g_initialised && nowSeconds() - g_lastActivate >= o.activateMs / 1000.0) {
    g_lastActivate = nowSeconds();
    SVSActivateTransfers();
  }
}

void startDownload(const std::string& text) {
  TLHANDLE link = TLCreate();
  if (!TLFromString(link, text.c_str())) {
    say("ERR download: not a link");
  } else if (!SVSInitiateDownload(link)) {
    say("ERR download refused");
  } else {
    unsigned char package[16];
    TLGetPackageGuid(link, package);
    const unsigned long id = SVSGetDownloadTransferID(package);
    g_lastDownloadId = id;
    say("OK download id=" + std::to_string(id) + " package=" + hex(package));
  }
  TLDelete(link);
}

void offer(const Options& o, std::istringstream& args, bool named) {
  std::string userHex, path;
  unsigned char user[16], me[16], package[16];
  args >> userHex;
  if (!unhex(userHex, user) || !unhex(o.guid, me)) {
    say("ERR offer: bad user id");
    return;
  }
  TLHANDLE link = TLCreate();
  randomId(package);
  TLSetPackageGuid(link, package);
  TLSetFromUserUID(link, me);
  TLSetToUserUID(link, user);
  while (args >> path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      say("ERR offer: cannot read " + path);
      TLDelete(link);
      return;
    }
    const char* slash = std::strrchr(path.c_str(), '/');
    std::string name = slash ? slash + 1 : path;
    if (named) {
      std::string nameHex;
      args >> nameHex;
      name.clear();
      for (std::size_t i = 0; i + 1 < nameHex.size(); i += 2)
        name += static_cast<char>(std::stoi(nameHex.substr(i, 2), nullptr, 16));
    }
    unsigned char file[16];
    randomId(file);
    TLAddFile(link, file, path.c_str(), name.c_str(), static_cast<unsigned long long>(info.st_size));
  }
  const bool ok = SVSInitiateUploadToUser(link, user);
  say(std::string(ok ? "OK" : "ERR") + " offer id=" + std::to_string(SVSGetUploadTransferID(package)) +
      " package=" + hex(package));
  TLDelete(link);
}

void watch(const Options& o, unsigned long id, double seconds) {
  const double start = nowSeconds();
  unsigned long long last = 0, first = SVSGetTransferedSize(id);
  double lastPrint = 0;
  while (nowSeconds() - start < seconds) {
    const int status = SVSGetTransferStatus(id);
    const unsigned long long size = SVSGetTransferedSize(id);
    if (size < last) say("ERR size went back from " + std::to_string(last) + " to " + std::to_string(size));
    last = size;
    if (nowSeconds() - lastPrint >= 1.0) {
      lastPrint = nowSeconds();
      say("PROGRESS id=" + std::to_string(id) + " status=" + std::to_string(status) + " bytes=" + std::to_string(size));
    }
    if (status == 7 || status == 9 || status == -1) {
      const double elapsed = nowSeconds() - start;
      char rate[64];
      std::snprintf(rate, sizeof rate, "%.2f", elapsed > 0 ? (size - first) / elapsed / 1e6 : 0.0);
      say("DONE id=" + std::to_string(id) + " status=" + std::to_string(status) + " bytes=" + std::to_string(size) +
          " seconds=" + std::to_string(elapsed) + " MB/s=" + rate);
      return;
    }
    maybeActivate(o);
    usleep(static_cast<useconds_t>(o.pollMs) * 1000);
  }
  say("ERR watch timed out id=" + std::to_string(id));
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--service") o.service = next();
    else if (a == "--guid") o.guid = next();
    else if (a == "--data") o.data = next();
    else if (a == "--temp") o.temp = next();
    else if (a == "--down") o.down = next();
    else if (a == "--max-downloads") o.maxDownloads = std::atol(next().c_str());
    else if (a == "--poll-ms") o.pollMs = std::atoi(next().c_str());
    else if (a == "--auto-download") g_autoDownload = true;
    else if (a == "--end-in-completion") g_endInCompletion = true;
    else if (a == "--input") o.input = next();
    else if (a == "--activate-ms") o.activateMs = std::atoi(next().c_str());
    else return false;
  }
  return !o.service.empty() && o.guid.size() == 32 && !o.data.empty() && !o.temp.empty() && !o.down.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: peerdriver --service HOST:PORT --guid HEX32 --data DIR --temp DIR --down DIR "
                         "[--max-downloads N] [--auto-download] [--poll-ms N] [--activate-ms N] [--input FIFO] "
                         "[--end-in-completion]\n");
    return 2;
  }
  setenv("DROVANA_LB_HOST", o.service.c_str(), 1);
  if (!o.input.empty()) {
    // A named pipe stays open for reading even while no writer holds it.
    int fd = ::open(o.input.c_str(), O_RDWR);
    if (fd < 0 || ::dup2(fd, 0) < 0) {
      std::fprintf(stderr, "peerdriver: cannot read %s\n", o.input.c_str());
      return 2;
    }
    ::close(fd);
  }
  bool initialised = false;
  std::string line;
  // Commands are read on their own thread, so callbacks' work goes on while
  // no command comes.
  std::thread reader([] {
    std::string text;
    while (std::getline(std::cin, text)) {
      std::lock_guard<std::mutex> lock(g_queueLock);
      g_commands.push_back(text);
      g_commandReady.notify_one();
    }
    std::lock_guard<std::mutex> lock(g_queueLock);
    g_inputEnded = true;
    g_commandReady.notify_one();
  });
  reader.detach();
  for (;;) {
    {
      std::deque<std::string> links;
      {
        std::lock_guard<std::mutex> lock(g_queueLock);
        links.swap(g_autoLinks);
      }
      for (const std::string& link : links) startDownload(link);
    }
    maybeActivate(o);
    {
      std::unique_lock<std::mutex> lock(g_queueLock);
      g_commandReady.wait_for(lock, std::chrono::milliseconds(100),
                              [] { return !g_commands.empty() || g_inputEnded || !g_autoLinks.empty(); });
      if (g_commands.empty()) {
        if (g_inputEnded) break;
        continue;
      }
      line = g_commands.front();
      g_commands.pop_front();
    }
    std::istringstream args(line);
    std::string command;
    args >> command;
    if (command == "signin") {
      unsigned char guid[16];
      unhex(o.guid, guid);
      SMSetMyGUID(guid);
      SMSetMyName("peer");
      SMSetDownloadLocation(o.down.c_str());
      SMSetTempDirectory(o.temp.c_str());
      SMSetMaxDownloads(o.maxDownloads);
      SMSetLocalPort(0);
      SMSetAppDataDir(o.data.c_str());
      SMSetAppDataDataDir(o.data.c_str());
      SMInit();
      registerAll(true);
      initialised = g_initialised = SVSInit();
      say(initialised ? "OK signin" : "ERR signin");
    } else if (command == "wait-connected") {
      double seconds = 20;
      args >> seconds;
      const double start = nowSeconds();
      while (SVSGetConnectionState() != 3 && nowSeconds() - start < seconds) usleep(20000);
      say(SVSGetConnectionState() == 3 ? "OK connected" : "ERR not connected");
    } else if (command == "wait-state") {
      int wanted = -1;
      double seconds = 20;
      args >> wanted >> seconds;
      const double start = nowSeconds();
      while (SVSGetConnectionState() != wanted && nowSeconds() - start < seconds) usleep(20000);
      const int state = SVSGetConnectionState();
      say(std::string(state == wanted ? "OK" : "ERR") + " state " + std::to_string(state));
    } else if (command == "connect") {
      say("OK connect " + std::to_string(SVSConnect()));
    } else if (command == "disconnect") {
      SVSDisconnect();
      say("OK disconnect");
    } else if (command == "offer" || command == "offer-named") {
      offer(o, args, command == "offer-named");
    } else if (command == "download") {
      std::string text;
      args >> text;
      startDownload(text);
    } else if (command == "status" || command == "size" || command == "speed") {
      unsigned long id = 0;
      args >> id;
      if (command == "status") say("OK status id=" + std::to_string(id) + " " + std::to_string(SVSGetTransferStatus(id)));
      if (command == "size") say("OK size id=" + std::to_string(id) + " " + std::to_string(SVSGetTransferedSize(id)));
      if (command == "speed") say("OK speed id=" + std::to_string(id) + " " + std::to_string(SVSGetTransferSpeed(id)));
    } else if (command == "id-up" || command == "id-down") {
      std::string text;
      unsigned char package[16];
      args >> text;
      if (!unhex(text, package)) {
        say("ERR bad package id");
        continue;
      }
      const unsigned long id = command == "id-up" ? SVSGetUploadTransferID(package) : SVSGetDownloadTransferID(package);
      say("OK " + command + " " + std::to_string(id));
    } else if (command == "watch") {
      unsigned long id = 0;
      double seconds = 600;
      args >> id >> seconds;
      watch(o, id, seconds);
    } else if (command == "activate") {
      SVSActivateTransfers();
      say("OK activate");
    } else if (command == "quit") {
      break;
    } else if (RunControlCommand(command, args, o.guid, say)) {
    } else if (!command.empty()) {
      say("ERR unknown command " + command);
    }
  }
  registerAll(false);
  if (initialised) SVSDeinit();
  Finalize();
  say("OK quit");
  return 0;
}
