#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FileTransfer/TransferIndex.h"
#include "sti/Status.h"
#include "sti/arrayx.h"

class CFileHandler;

// One per-file progress value of a state file.
class CTransferDynamicDataEntry {
 public:
  CTransferDynamicDataEntry() : m_value(0) {}
  explicit CTransferDynamicDataEntry(unsigned long long value) : m_value(value) {}
  virtual ~CTransferDynamicDataEntry() = default;
  CTransferDynamicDataEntry(const CTransferDynamicDataEntry&) = default;
  CTransferDynamicDataEntry& operator=(const CTransferDynamicDataEntry&) = default;

  unsigned long long m_value;
};

// The state file (".ddt") of one transfer: per-file progress, the peer's
// user id, the size of the package XML and a word of flags, so a transfer
// resumes after the process stops. The file stays open for the object's life
// and every change is written through at its own position and flushed. Owned
// by its transfer object; no lock of its own (the owner's threads take
// turns). A file that cannot be opened leaves the transfer usable without
// persistence: IsPersistent() tells the owner.
class CTransferDynamicData {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;

  static constexpr unsigned int kMagicOffset = 0;
  static constexpr unsigned int kIdOffset = 16;
  static constexpr unsigned int kFlagsOffset = 20;
  static constexpr unsigned int kXmlSizeOffset = 24;
  static constexpr unsigned int kPeerOffset = 32;
  static constexpr unsigned int kEntriesOffset = 64;
  static constexpr unsigned int kEntrySize = 8;

  static constexpr unsigned int kPause = 0x1;
  static constexpr unsigned int kApproved = 0x2;
  static constexpr unsigned int kFileListTransferred = 0x4;
  static constexpr unsigned int kRequested = 0x8;
  static constexpr unsigned int kSync = 0x10;
  static constexpr unsigned int kNewVersion = 0x4000;

  // Opens and loads the file of the package, or creates it with a fresh
  // header when there is none. Downloads (TT_DOWNLOAD) live under
  // "Downloads", every other kind under "Uploads".
  CTransferDynamicData(const UID& package, unsigned long id, TTransferType type);
  // An object on an explicit path, for the same life cycle.
  CTransferDynamicData(const std::string& fileName, unsigned long id);
  CTransferDynamicData();
  ~CTransferDynamicData();
  CTransferDynamicData(const CTransferDynamicData&) = delete;
  CTransferDynamicData& operator=(const CTransferDynamicData&) = delete;

  // Closes the file; with cancel set nothing is read or written any more,
  // so late events of a removed transfer cannot bring its file back.
  void fileclose(bool cancel);
  bool IsCancelled() const { return m_bCancelled; }
  bool IsPersistent() const { return m_pFile != nullptr && !m_bCancelled; }
  const std::string& FileName() const { return m_fileName; }

  void loadData();
  void flushData();
  void flushData(const void* data, unsigned int offset, unsigned int length);
  bool loadData(void* buffer, unsigned int offset, unsigned int length);

  void ID(unsigned long id);
  unsigned long ID() const { return m_id; }
  void xmlSize(unsigned long long size);
  unsigned long long xmlSize() const { return m_xmlSize; }
  void peerGuid(const UID& guid);
  UID peerGuid() const { return m_peerGuid; }

  void pause(bool on) { SetFlag(kPause, on); }
  bool pause() const { return (m_stateFlags & kPause) != 0; }
  void approved(bool on) { SetFlag(kApproved, on); }
  bool approved() const { return (m_stateFlags & kApproved) != 0; }
  void fileListTransferred(bool on) { SetFlag(kFileListTransferred, on); }
  bool fileListTransferred() const { return (m_stateFlags & kFileListTransferred) != 0; }
  void requested(bool on) { SetFlag(kRequested, on); }
  bool requested() const { return (m_stateFlags & kRequested) != 0; }
  void sync(bool on) { SetFlag(kSync, on); }
  bool sync() const { return (m_stateFlags & kSync) != 0; }
  void newVersion(bool on) { SetFlag(kNewVersion, on); }
  bool newVersion() const { return (m_stateFlags & kNewVersion) != 0; }
  unsigned int flags() const { return m_stateFlags; }

  void progress(unsigned int index, unsigned long long value);
  unsigned long long progress(unsigned int index) const;
  std::size_t entryCount() const { return m_entries.size(); }

  // Records the progress of file `index` only once the bytes it counts are
  // flushed from `data` to the operating system, so a crash can never leave
  // the state file ahead of the data file. A failed flush records nothing.
  EStatus progressAfterFlush(unsigned int index, unsigned long long value, CFileHandler& data);

 private:
  void Open();
  // Reads what it may trust of a shared state file (open as `fd`, which it
  // closes) and lets go of the name; false when the name stays taken.
  bool TakeOverShared(int fd, const struct stat& info);
  void SetFlag(unsigned int mask, bool on);
  void WriteEntry(unsigned int index);

  bool m_bCancelled;
  unsigned long m_id;
  unsigned int m_stateFlags;
  UID m_peerGuid;
  unsigned long long m_xmlSize;
  std::vector<CTransferDynamicDataEntry> m_entries;
  std::string m_fileName;
  FILE* m_pFile;
};
