#pragma once

#include <limits>
#include <map>
#include <string>

#include "sti/Mutex.h"
#include "sti/Status.h"
#include "sti/arrayx.h"

// Kind mask of id look-ups.
enum TTransferType : unsigned int {
  TT_NONE = 0,
  TT_UPLOAD = 1,
  TT_DOWNLOAD = 2,
  TT_BOTH = 3,
};

// Hands out transfer ids and keeps, per kind, the persistent map from id to
// package GUID (".packages.idx" under "Uploads" and "Downloads" of the
// transfer data folder), so stored transfers come back under their old ids.
// One instance, a member of the transfer engine. Adding, deleting and
// searching take m_lock and may run on any engine thread; the walk serves the
// engine's start-up and takes the lock per step.
class CTransferIndex {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;
  typedef std::map<unsigned long, UID> TIndexMap;

  static constexpr unsigned long kFirstID = 65536;
  // The last id the counter hands out; after it the counter is spent.
  static constexpr unsigned long kLastID = std::numeric_limits<unsigned long>::max() - 1;
  static constexpr char kMagic[4] = {'I', 'D', 'X', '0'};
  static constexpr std::size_t kHeaderSize = 4;
  static constexpr std::size_t kRecordSize = 24;

  CTransferIndex();
  ~CTransferIndex();
  CTransferIndex(const CTransferIndex&) = delete;
  CTransferIndex& operator=(const CTransferIndex&) = delete;

  // One counter for both kinds, so an id names at most one transfer; 0
  // once kLastID has been handed out.
  static unsigned long NextID();
  // Raises the counter above an id seen in a file.
  static void NotifyID(unsigned long id);
  // Whether the counter could have handed the id out.
  static bool IsValidID(unsigned long id);
  // Puts the counter back to its start, as in a new process.
  static void ResetIDCounter();

  // The new record's id, or 0 (nothing added) when the counter is spent.
  unsigned long AddUpload(const UID& packageGuid);
  unsigned long AddDownload(const UID& packageGuid);
  void DeleteUpload(unsigned long id);
  void DeleteDownload(unsigned long id);
  bool UploadExist(unsigned long id) const;
  bool DownloadExist(unsigned long id) const;

  // One walk at a time over one map, in ascending id order. Records deleted
  // during the walk are skipped, never a dangling position.
  void MoveFirstUpload() const;
  void MoveFirstDownload() const;
  bool GetNext(unsigned long& id, UID& guid) const;

  // Uploads are searched first when the mask holds both; a miss gives id 0
  // and type TT_NONE. Does not disturb a walk in progress.
  unsigned long PackageUID2ID(const UID& guid, TTransferType& type) const;

  void LoadUploads();
  void LoadDownloads();
  void DumpUploads();
  void DumpDownloads();
  void reset();

  const std::string& UploadsFileName() const { return m_uploads_file; }
  const std::string& DownloadsFileName() const { return m_downloads_file; }

  // The file format. File2Map reads every complete record whose id the
  // counter could have handed out (a missing file is an empty map); Map2File
  // replaces the file whole, or deletes it for an empty map, and keeps the
  // old file when the write fails.
  static void File2Map(const std::string& path, TIndexMap& map);
  static EStatus Map2File(const std::string& path, const TIndexMap& map);

 private:
  unsigned long Add(TIndexMap& map, const std::string& path, const UID& guid);
  void Delete(TIndexMap& map, const std::string& path, unsigned long id);
  static unsigned long Find(const TIndexMap& map, const UID& guid);

  TIndexMap m_uploads;
  TIndexMap m_downloads;
  mutable unsigned long m_cursor;  // the id last returned by the walk
  mutable bool m_cursor_started;   // false until the walk returned a record
  mutable const TIndexMap* m_cursor_map;
  std::string m_uploads_file;
  std::string m_downloads_file;
  mutable sti::CRecursiveMutex m_lock;

  static unsigned long m_next_id;
};
