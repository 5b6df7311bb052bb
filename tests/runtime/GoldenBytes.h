#pragma once

// Golden byte vectors produced by the reference encoder in Python
// (memberlist_golden.py), and helpers to compare our encodings with them.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "sti/SmartBuffer.h"

namespace golden {

typedef std::vector<unsigned char> Bytes;

inline Bytes fromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string toHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

// All cases of the reference encoder, by name; loaded once per process.
inline const std::map<std::string, Bytes>& cases() {
  static const std::map<std::string, Bytes> loaded = [] {
    std::map<std::string, Bytes> result;
    std::string command = std::string(DROVANA_PYTHON) + " " + DROVANA_SOURCE_DIR +
                          "/tests/runtime/memberlist_golden.py";
    std::istringstream lines(codectest::capture(command));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string name, hex;
      in >> name >> hex;
      if (!name.empty()) result[name] = fromHex(hex);
    }
    return result;
  }();
  return loaded;
}

inline Bytes reference(const std::string& name) {
  auto it = cases().find(name);
  EXPECT_NE(it, cases().end()) << "the reference encoder has no case " << name;
  return it == cases().end() ? Bytes() : it->second;
}

// The valid bytes of a buffer.
template <unsigned long N>
Bytes validBytes(const sti::CSmartBuffer<N>& buffer) {
  return Bytes(buffer.getBuffer(), buffer.getBuffer() + buffer.getValidSize());
}

// A buffer whose valid bytes are the given ones.
template <unsigned long N>
void fill(sti::CSmartBuffer<N>& buffer, const Bytes& bytes) {
  buffer.reset();
  if (!bytes.empty()) {
    ASSERT_EQ(buffer.setAt(0, bytes.data(), bytes.size()), eSuccess);
  }
}

}  // namespace golden
