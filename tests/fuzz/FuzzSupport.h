#pragma once

// Helpers shared by the fuzz targets: each target is one libFuzzer program
// that hands its input to one parser of outside input.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzz {

inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A file of this process under the temporary folder, rewritten per input,
// for the parsers that read files.
class ScratchFile {
 public:
  explicit ScratchFile(const char* name) {
    const char* folder = std::getenv("TMPDIR");
    m_path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/drovana-fuzz-" +
             std::to_string(::getpid()) + "-" + name;
  }
  ~ScratchFile() { std::remove(m_path.c_str()); }
  const std::string& write(const uint8_t* data, size_t size) {
    if (FILE* file = std::fopen(m_path.c_str(), "wb")) {
      if (size > 0) std::fwrite(data, 1, size, file);
      std::fclose(file);
    }
    return m_path;
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Cuts an input into pieces at the bytes that follow a 0xFF marker, so one
// input can describe several datagrams, reads or lines.
inline std::vector<std::string> pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0xFE) {
      parts.emplace_back();
      ++i;
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  return parts;
}

}  // namespace fuzz
