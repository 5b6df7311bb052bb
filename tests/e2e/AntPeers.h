#pragma once

// Running antcat peers against the handshake-server stand-in, and checking
// what they moved.

#include <cryptopp/filters.h>
#include <cryptopp/files.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "../support/ChildProcess.h"
#include "../support/PosixRegex.h"

namespace e2e {

// True in the sanitizer builds, where big transfers are sized down: at a
// tenth of the speed, every chunk past the first few windows goes through
// the same code again. A few megabytes (over a hundred 64 KiB chunks) still
// fill the windows, resume mid-file and end. The full sizes run in a build
// without the sanitizers: in CI, only the cases that tests/e2e/CMakeLists.txt
// gives the normal phase too.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

inline std::string sha256(const std::string& path) {
  std::string digest;
  CryptoPP::SHA256 hash;
  CryptoPP::FileSource source(path.c_str(), true,
                              new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest))));
  return digest;
}

// Lower-case hex of raw bytes, as the peers take and print them.
inline std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A file of pseudo-random bytes (seeded, so failures repeat).
inline void writeRandomFile(const std::string& path, size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<unsigned long long> block(8192);
  size_t left = size;
  while (left > 0) {
    for (unsigned long long& word : block) word = generator();
    size_t n = std::min(left, block.size() * sizeof(unsigned long long));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

inline size_t fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<size_t>(in.tellg()) : 0;
}

// One antcat run: `antcat 127.0.0.1:PORT OWN PEER TOKEN args...`.
inline std::unique_ptr<testsupport::ChildProcess> startAntcat(const testsupport::TempDir& dir,
                                                              const std::string& name, unsigned short hsPort,
                                                              unsigned int own, unsigned int peer,
                                                              unsigned long long token,
                                                              const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ANTCAT_PATH, "127.0.0.1:" + std::to_string(hsPort), std::to_string(own),
                                   std::to_string(peer), std::to_string(token)};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::unique_ptr<testsupport::ChildProcess>(
      new testsupport::ChildProcess(argv, dir.file(name + ".out"), dir.file(name + ".err")));
}

// A counter from antcat's "stats" line (-1 when absent).
inline long long statistic(const std::string& err, const std::string& name) {
  std::vector<std::string> match;
  testsupport::PosixRegex pattern("[ ]" + name + "=(-?[0-9]+)");
  std::string line;
  size_t at = err.rfind("antcat: stats ");
  if (at == std::string::npos) return -1;
  line = err.substr(at + 13);
  line = line.substr(0, line.find('\n'));
  if (!pattern.search(line, &match)) return -1;
  return std::atoll(match[1].c_str());
}

// Polls the condition until it holds or the time runs out.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Megabytes per second from antcat's final line (-1 when absent).
inline double goodput(const std::string& out) {
  std::vector<std::string> match;
  if (!testsupport::search(out, "MB/s=([0-9.]+)", &match)) return -1;
  return std::atof(match[1].c_str());
}

}  // namespace e2e
