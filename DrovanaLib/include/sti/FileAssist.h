#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace sti {

// Names one file and answers questions about it; every question reads the
// file's status again, so answers follow changes made after construction.
// Used by one thread at a time.
class CFileAssist {
 public:
  explicit CFileAssist(const char* path);
  explicit CFileAssist(const std::string& path);
  virtual ~CFileAssist();

  // Reads the status again: 0 on success, -1 when the file cannot be seen.
  int Refresh() const;
  bool IsFileExists() const;
  // Size in bytes, reduced to its low 32 bits.
  unsigned int GetSize() const;
  // Modification time in seconds since 1970, reduced to its low 32 bits.
  unsigned int GetMTime() const;
  const char* GetName() const { return m_name.c_str(); }
  // Deletes the file (a failed deletion is not reported) and reads the
  // status again.
  void Erase();

  // fopen with the given mode; null when the file cannot be opened.
  static FILE* FileOpen(const char* path, const char* mode);
  static FILE* FileOpen(const std::string& path, const char* mode) { return FileOpen(path.c_str(), mode); }

  // Scramble and restore the first four bytes of a file in place with a
  // fixed key; a file that cannot be opened is left alone.
  static void EncryptFile(const char* path);
  static void DecryptFile(const char* path);

 private:
  static void ScrambleFile(const char* path, bool encrypt);

  mutable struct stat m_status;
  mutable bool m_exists;
  std::string m_name;
};

// The scrambler's key: five lower-case letters.
extern const char* const ENCRYPT_KEY;

}  // namespace sti
