#pragma once

// A loopback TCP port below the system's range of ephemeral ports, free when
// asked. A stand-in that is stopped and started again on the same port gets
// it back there: within the range, an outgoing connection of any process on
// the machine may be given the port meanwhile (a test that restarted its
// service once found the port taken by another test's connection).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

// A TCP socket listening on `port` of the loopback, with SO_REUSEADDR, or -1.
inline int listenOnLoopback(unsigned short port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The folder of this user's claims, the twenty-minute period a claim made
// now belongs to, and the file of a port's claim in a period.
inline std::string claimFolder() { return "/tmp/drovana-test-port-picks-" + std::to_string(::getuid()); }
inline long claimPeriod() { return static_cast<long>(std::time(nullptr) / (20 * 60)); }
inline std::string claimPath(unsigned short port, long period) {
  return claimFolder() + "/" + std::to_string(port) + "-" + std::to_string(period);
}

// Claims `port` for this pick among the test processes of this user on this
// machine. A free port is only free until its user listens on it, seconds
// later for a program that starts first: two cases that picked the same port
// in that time found it taken (an application then listened elsewhere and
// the case's commands reached the other case's instance). A claim holds for
// its twenty-minute period and the next, longer than a case may run, so that
// a case can also start a program again on its port. Claims are only ever
// made (O_EXCL), never taken over, so two processes cannot both win one;
// those of earlier periods are removed.
inline bool claimPick(unsigned short port) {
  const long period = claimPeriod();
  const std::string folder = claimFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return true;  // no claims: pick as before
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return true;
  if (DIR* claims = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(claims)) {
      const char* dash = std::strchr(entry->d_name, '-');
      if (dash && std::atol(dash + 1) < period - 1) ::unlinkat(::dirfd(claims), entry->d_name, 0);
    }
    ::closedir(claims);
  }
  if (::lstat(claimPath(port, period - 1).c_str(), &info) == 0) return false;
  const int fd = ::open(claimPath(port, period).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Taken by another pick; any other failure (a full disk) leaves the pick
  // unclaimed, as before claims.
  if (fd < 0) return errno != EEXIST;
  ::close(fd);
  return true;
}

// 0 where there is no room below the range: the caller then lets the system
// choose, as before.
inline unsigned short portOutsideEphemeralRange() {
  unsigned int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  if (low < 2048 || low > 65535) return 0;
  const unsigned int first = low > 21024 ? low - 20000 : 1024;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<unsigned int> ports(first, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const unsigned short port = static_cast<unsigned short>(ports(pick));
    const int fd = listenOnLoopback(port, 1);
    if (fd < 0) continue;
    ::close(fd);
    if (claimPick(port)) return port;
  }
  return 0;
}

// "--port <n>" for a stand-in that is to be started again on its port, or
// nothing (the system's choice).
inline std::vector<std::string> restartablePortOption() {
  const unsigned short port = portOutsideEphemeralRange();
  if (port == 0) return {};
  return {"--port", std::to_string(port)};
}

}  // namespace testsupport
