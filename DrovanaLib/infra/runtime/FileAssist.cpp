/*
 * Reports the existence, size and modification time of one named file, and offers helpers to open,
 * delete and scramble files. Each query calls stat again through Refresh, so the cached status
 * follows changes made elsewhere.
 */
#include "sti/FileAssist.h"

#include <unistd.h>

#include <cstring>

namespace sti {

const char* const ENCRYPT_KEY = "vqelm";

CFileAssist::CFileAssist(const char* path) : m_exists(false), m_name(path != nullptr ? path : "") {
  std::memset(&m_status, 0, sizeof(m_status));
  Refresh();
}

CFileAssist::CFileAssist(const std::string& path) : CFileAssist(path.c_str()) {}

CFileAssist::~CFileAssist() = default;

// Any stat failure counts as absent, and the cleared status then makes size and time read 0.
int CFileAssist::Refresh() const {
  const int result = ::stat(m_name.c_str(), &m_status);
  m_exists = result == 0;
  if (!m_exists) std::memset(&m_status, 0, sizeof(m_status));
  return result == 0 ? 0 : -1;
}

bool CFileAssist::IsFileExists() const {
  Refresh();
  return m_exists;
}

unsigned int CFileAssist::GetSize() const {
  Refresh();
  // Keeps the low 32 bits: a file of 5 GiB reports 1 GiB.
  return static_cast<unsigned int>(static_cast<unsigned long long>(m_status.st_size) & 0xFFFFFFFFull);
}

unsigned int CFileAssist::GetMTime() const {
  Refresh();
  return static_cast<unsigned int>(static_cast<unsigned long long>(m_status.st_mtime) & 0xFFFFFFFFull);
}

void CFileAssist::Erase() {
  ::unlink(m_name.c_str());
  Refresh();
}

FILE* CFileAssist::FileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return std::fopen(path, mode);
}

void CFileAssist::EncryptFile(const char* path) { ScrambleFile(path, true); }

void CFileAssist::DecryptFile(const char* path) { ScrambleFile(path, false); }

void CFileAssist::ScrambleFile(const char* path, bool encrypt) {
  FILE* file = FileOpen(path, "r+");
  if (file == nullptr) return;
  unsigned char head[4];
  const size_t got = std::fread(head, 1, sizeof(head), file);
  const size_t keyLength = std::strlen(ENCRYPT_KEY);
  for (size_t i = 0; i < got; ++i) {
    const unsigned char k = static_cast<unsigned char>(ENCRYPT_KEY[i % keyLength]);
    // Bytes wrap at 256, so subtracting undoes adding: 0xF0 + 0x20 gives 0x10, and 0x10 - 0x20
    // gives 0xF0 again.
    head[i] = static_cast<unsigned char>(encrypt ? head[i] + k : head[i] - k);
  }
  // The seek is also required between reading and writing the same stream.
  if (got > 0 && std::fseek(file, 0, SEEK_SET) == 0) std::fwrite(head, 1, got, file);
  std::fclose(file);
}

}  // namespace sti
