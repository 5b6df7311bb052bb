#pragma once

// Runs the independent Python frame encoder/decoder (frame_codec.py) and
// renders bytes as hex for comparing with what it prints.

#include <cstddef>
#include <cstdio>
#include <string>

namespace nettest {

// The codec's output with trailing line ends cut; empty when it cannot start.
inline std::string runFrameCodec(const std::string& args) {
  std::string cmd = std::string(DROVANA_PYTHON) + " " + DROVANA_SOURCE_DIR + "/tests/net/frame_codec.py " + args;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return "";
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, pipe)) out += line;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string hexBytes(const unsigned char* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

}  // namespace nettest
