/*
 * Derives a process's average CPU use, memory share and system load from the text files under a
 * proc root. The shorter overload supplies /proc and the calling process's own id to the longer
 * one, which zeroes its three results before reading anything. Missing meminfo, uptime or loadavg
 * data leaves a fallback value in place, so only an unreadable stat file makes the call return
 * false. By then the load may already be set.
 */
#include "sti/ProcessMetrics.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sti {

namespace {

// The first line of a file, at most 1023 characters; empty when unreadable.
bool firstLine(const std::string& path, std::string& line) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char buffer[1024];
  const bool read = std::fgets(buffer, sizeof(buffer), file) != nullptr;
  std::fclose(file);
  if (read) line = buffer;
  return read;
}

}  // namespace

bool getProcessMetrics(unsigned int& cpu, unsigned int& memory, unsigned short& load) {
  return getProcessMetrics("/proc", static_cast<int>(::getpid()), cpu, memory, load);
}

bool getProcessMetrics(const char* procRoot, int pid, unsigned int& cpu, unsigned int& memory,
                       unsigned short& load) {
  cpu = 0;
  memory = 0;
  load = 0;
  const std::string root = procRoot != nullptr ? procRoot : "/proc";

  // 2 GiB stands in when MemTotal cannot be read. Together with the kilobytes > 0 test it keeps
  // the divisor of the memory result above zero.
  unsigned long long memorySize = 0x80000000ull;
  if (FILE* file = std::fopen((root + "/meminfo").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
      if (std::strstr(line, "MemTotal:") == nullptr) continue;
      int kilobytes = 0;
      if (std::sscanf(std::strstr(line, "MemTotal:"), "MemTotal: %d", &kilobytes) == 1 && kilobytes > 0)
        memorySize = static_cast<unsigned long long>(kilobytes) * 1024ull;
      break;
    }
    std::fclose(file);
  }

  long long uptime = 0;
  std::string line;
  if (firstLine(root + "/uptime", line)) {
    double seconds = 0;
    if (std::sscanf(line.c_str(), "%lf", &seconds) == 1) uptime = static_cast<long long>(seconds);
  }
  if (firstLine(root + "/loadavg", line)) {
    double average = 0;
    // The load is kept in hundredths, so an average of 0.75 becomes 75.
    if (std::sscanf(line.c_str(), "%lf", &average) == 1 && average >= 0)
      load = static_cast<unsigned short>(average * 100);
  }

  if (!firstLine(root + "/" + std::to_string(pid) + "/stat", line)) return false;
  // Field 2 is the command name in parentheses and may hold blanks: the
  // fields after it are counted from its closing parenthesis.
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  fields.push_back(line.substr(0, line.find(' ')));
  // This entry keeps the numbering aligned even when no parenthesis was found, because field(n)
  // reads index n - 1. For "7 (a b) S 1" the list starts "7", "7 (a b)", "S", so S is field 3
  // despite the blank in the name.
  fields.push_back(close != std::string::npos ? line.substr(0, close + 1) : std::string());
  size_t at = close != std::string::npos ? close + 1 : line.find(' ', line.find(' ') + 1);
  while (at != std::string::npos && at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\n')) ++at;
    if (at >= line.size()) break;
    const size_t end = line.find_first_of(" \n", at);
    fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  auto field = [&](size_t number) -> unsigned long long {
    return number <= fields.size() ? std::strtoull(fields[number - 1].c_str(), nullptr, 10) : 0ull;
  };
  const unsigned long long user = field(14) * 1000;
  const unsigned long long system = field(15) * 1000;
  const long long start = static_cast<long long>(field(22));
  const unsigned long long virtualSize = field(23);

  // 100 clock ticks per second.
  const long long lifetime = uptime - start / 100;
  // The result is in thousandths of one CPU over the process's whole life: 750 ticks in 30 seconds
  // give 750000 / 100 / 30 = 250. A lifetime of zero or less, as in the first second or without an
  // uptime, leaves 0 and avoids the division.
  if (lifetime > 0) cpu = static_cast<unsigned int>(((user + system) / 100) / static_cast<unsigned long long>(lifetime));
  // Virtual size in thousandths of total memory: 512 MiB out of 2 GiB gives 250.
  memory = static_cast<unsigned int>(virtualSize * 1000 / memorySize);
  return true;
}

}  // namespace sti
