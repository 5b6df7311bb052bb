#pragma once

#include <cstdio>
#include <string>

#include "sti/Status.h"

// A transfer's handle on one data file: the download writes received chunks
// through it, the upload reads the chunks it sends. The file is opened lazily
// on first access, in the mode chosen at construction, and every access is
// positioned, so one handle serves random access by offset. Owned by value by
// its transfer object and used by one thread at a time.
class CFileHandler {
 public:
  CFileHandler(bool write, const std::string& name);
  ~CFileHandler();
  CFileHandler(const CFileHandler&) = delete;
  CFileHandler& operator=(const CFileHandler&) = delete;
  CFileHandler(CFileHandler&& other) noexcept;
  CFileHandler& operator=(CFileHandler&& other) noexcept;

  // Write mode keeps an existing file's contents ("r+b") and creates a
  // missing one ("w+b"); read mode opens "rb". False when the open failed.
  bool open();
  void Close();
  // Another name closes the file; the same name keeps it open.
  void SetName(const std::string& name);
  const std::string& GetName() const { return m_name; }
  bool IsOpen() const { return m_pFile != nullptr; }

  // Opens the file when needed; true when it is open afterwards.
  explicit operator bool();

  // 0 on success. A file that will not open gives -1.
  int setFilePointer(unsigned long long position);
  // Bytes read; fewer than asked at the end of the file, 0 when the file
  // will not open or the position cannot be reached.
  unsigned int Read(unsigned long long position, unsigned int length, unsigned char* buffer);
  // Bytes written; 0 when the file will not open or cannot be positioned.
  unsigned int Write(unsigned long long position, unsigned int length, const unsigned char* data);

  // Hands every byte written so far to the operating system. Progress that
  // counts these bytes may be recorded only after this succeeded: a crash
  // after it keeps the data, and a failed flush (full disk) shows here.
  EStatus Flush();

  // Size and modification time (nanoseconds since the epoch) of the open
  // file, from its descriptor; false when it is not open or cannot be read.
  bool GetStamp(unsigned long long& size, long long& modifiedNs) const;

  // Deletes the file by name without closing the handle; remove()'s result.
  int Remove();
  // Closes the file and renames it to name (result unchecked).
  void Relocate(std::string name);

 private:
  bool Ready();

  std::string m_name;
  bool m_bWrite;
  FILE* m_pFile;
};
