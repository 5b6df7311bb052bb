#pragma once

// How often a named thread of this process went to sleep and was woken:
// its voluntary switches, from /proc. Tests of idle threads count them over
// a while; a thread that polls on a short wait shows at once.

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

// The voluntary switches of the first thread named `name`; -1 when there is
// no such thread.
inline long threadSleeps(const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream commFile(task + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != name) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// The sleeps of the thread named `name` over `period`, after `settle` for
// the work in hand to be done; -1 when there is no such thread.
inline long sleepsOver(const std::string& name, std::chrono::milliseconds period,
                       std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  const long before = threadSleeps(name);
  if (before < 0) return -1;
  std::this_thread::sleep_for(period);
  const long after = threadSleeps(name);
  return after < 0 ? -1 : after - before;
}

}  // namespace testsupport
