#pragma once

#include <string>

#include "sti/FileAssist.h"
#include "sti/Status.h"

namespace sti {

// Maps a file of fixed-size records behind an optional header into memory,
// shared with the file, creating the file at its full size when it does not
// exist yet. A file that cannot be mapped as asked leaves the map without an
// address and GetStatus() says why; nothing ends the process. Used by one
// thread at a time.
class CFileMap {
 public:
  CFileMap(const CFileAssist& file, int recordSize, int recordCount, int headerSize, bool& created);
  virtual ~CFileMap();
  CFileMap(const CFileMap&) = delete;
  CFileMap& operator=(const CFileMap&) = delete;

  // eSuccess when mapped; eInvalidParam when the geometry is impossible or
  // an existing file has another size; eIOError when the file cannot be
  // created, sized, opened or mapped.
  EStatus GetStatus() const { return m_status; }

  void* GetAddress() const { return m_address; }
  // The first record.
  void* GetDataAddress() const;
  void* GetEnd() const;
  int GetNumEntries() const;
  // Nothing to do: the mapping is shared with the file.
  void Flush() const {}

 private:
  EStatus Open(int recordCount, bool& created);

  int m_descriptor;
  int m_length;
  void* m_address;
  std::string m_name;
  int m_recordSize;
  int m_headerSize;
  EStatus m_status;
};

}  // namespace sti
