#pragma once

// Helpers for the codec tests: record files exchanged with the Python
// reference coders, and running those coders or any other command.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace codectest {

typedef std::vector<unsigned char> Bytes;

// Records: a 32-bit little-endian length, then the bytes.
inline void writeRecords(const std::string& path, const std::vector<Bytes>& records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Bytes& r : records) {
    const std::uint32_t n = static_cast<std::uint32_t>(r.size());
    const unsigned char head[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    out.write(reinterpret_cast<const char*>(head), 4);
    out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
  }
}

// Empty on a malformed file.
inline std::vector<Bytes> readRecords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Bytes> records;
  for (;;) {
    unsigned char head[4];
    if (!in.read(reinterpret_cast<char*>(head), 4)) break;
    const std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    Bytes r(n);
    if (n > 0 && !in.read(reinterpret_cast<char*>(r.data()), n)) return {};
    records.push_back(std::move(r));
  }
  return records;
}

// Exit status of a shell command, -1 when it could not run.
inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string referenceScript(const char* name) {
  return std::string(DROVANA_SOURCE_DIR) + "/tests/runtime/" + name;
}

inline std::string python() { return DROVANA_PYTHON; }

// Output of a command, or the empty text when it failed.
inline std::string capture(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (ok) *ok = false;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (ok) *ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace codectest
