#include "FileTransfer/TransferIndex.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <boost/endian/conversion.hpp>

#include "FileTransfer/AtomicFile.h"
#include "FileTransfer/FileTools.h"
#include "sti/Logger.h"

namespace {

typedef sti::CGuard<sti::CRecursiveMutex> Guard;

using boost::endian::load_little_u64;
using boost::endian::store_little_u64;

}  // namespace

constexpr char CTransferIndex::kMagic[4];
unsigned long CTransferIndex::m_next_id = CTransferIndex::kFirstID;

CTransferIndex::CTransferIndex()
    : m_cursor(0),
      m_cursor_started(false),
      m_cursor_map(nullptr),
      m_uploads_file(SVTools::FileTools::GetIndexFileName("Uploads")),
      m_downloads_file(SVTools::FileTools::GetIndexFileName("Downloads")) {
  // The counter is the process's, but its ids come from this engine's files:
  // an engine started after another one ended (Finalize and a new start in
  // the same process) must not go on from the old engine's count, nor stay
  // spent because the old one spent it.
  ResetIDCounter();
  LoadDownloads();
  LoadUploads();
}

CTransferIndex::~CTransferIndex() = default;

unsigned long CTransferIndex::NextID() {
  // A spent counter stays spent: wrapping would hand out used ids again.
  if (m_next_id > kLastID) return 0;
  return m_next_id++;
}

void CTransferIndex::NotifyID(unsigned long id) {
  if (!IsValidID(id)) return;
  if (id >= m_next_id) m_next_id = id + 1;
}

bool CTransferIndex::IsValidID(unsigned long id) { return id >= kFirstID && id <= kLastID; }

void CTransferIndex::ResetIDCounter() { m_next_id = kFirstID; }

unsigned long CTransferIndex::Add(TIndexMap& map, const std::string& path, const UID& guid) {
  Guard guard(m_lock);
  const unsigned long id = NextID();
  if (id == 0) {
    LOG_ERROR << "no transfer id left for " << path;
    return 0;
  }
  map[id] = guid;
  Map2File(path, map);
  return id;
}

void CTransferIndex::Delete(TIndexMap& map, const std::string& path, unsigned long id) {
  Guard guard(m_lock);
  map.erase(id);
  Map2File(path, map);
}

unsigned long CTransferIndex::AddUpload(const UID& packageGuid) {
  return Add(m_uploads, m_uploads_file, packageGuid);
}

unsigned long CTransferIndex::AddDownload(const UID& packageGuid) {
  return Add(m_downloads, m_downloads_file, packageGuid);
}

void CTransferIndex::DeleteUpload(unsigned long id) { Delete(m_uploads, m_uploads_file, id); }

void CTransferIndex::DeleteDownload(unsigned long id) {
  Delete(m_downloads, m_downloads_file, id);
}

bool CTransferIndex::UploadExist(unsigned long id) const {
  Guard guard(m_lock);
  return m_uploads.count(id) != 0;
}

bool CTransferIndex::DownloadExist(unsigned long id) const {
  Guard guard(m_lock);
  return m_downloads.count(id) != 0;
}

void CTransferIndex::MoveFirstUpload() const {
  Guard guard(m_lock);
  m_cursor_map = &m_uploads;
  m_cursor_started = false;
  m_cursor = 0;
}

void CTransferIndex::MoveFirstDownload() const {
  Guard guard(m_lock);
  m_cursor_map = &m_downloads;
  m_cursor_started = false;
  m_cursor = 0;
}

bool CTransferIndex::GetNext(unsigned long& id, UID& guid) const {
  Guard guard(m_lock);
  if (m_cursor_map != nullptr) {
    // Resume after the id last returned, so a record deleted meanwhile
    // cannot leave the walk on a freed node.
    auto it = m_cursor_started ? m_cursor_map->upper_bound(m_cursor) : m_cursor_map->begin();
    if (it != m_cursor_map->end()) {
      id = it->first;
      guid = it->second;
      m_cursor = it->first;
      m_cursor_started = true;
      return true;
    }
  }
  id = 0;
  m_cursor_map = nullptr;
  m_cursor_started = false;
  return false;
}

unsigned long CTransferIndex::Find(const TIndexMap& map, const UID& guid) {
  for (const auto& record : map) {
    if (record.first == 0) break;
    if (record.second == guid) return record.first;
  }
  return 0;
}

unsigned long CTransferIndex::PackageUID2ID(const UID& guid, TTransferType& type) const {
  Guard guard(m_lock);
  if ((type & TT_UPLOAD) != 0) {
    const unsigned long id = Find(m_uploads, guid);
    if (id != 0) {
      type = TT_UPLOAD;
      return id;
    }
  }
  if ((type & TT_DOWNLOAD) != 0) {
    const unsigned long id = Find(m_downloads, guid);
    if (id != 0) {
      type = TT_DOWNLOAD;
      return id;
    }
  }
  type = TT_NONE;
  return 0;
}

void CTransferIndex::LoadUploads() { File2Map(m_uploads_file, m_uploads); }

void CTransferIndex::LoadDownloads() { File2Map(m_downloads_file, m_downloads); }

void CTransferIndex::DumpUploads() { Map2File(m_uploads_file, m_uploads); }

void CTransferIndex::DumpDownloads() { Map2File(m_downloads_file, m_downloads); }

void CTransferIndex::reset() {
  Guard guard(m_lock);
  m_uploads.clear();
  m_downloads.clear();
  m_cursor_map = nullptr;
  DumpUploads();
  DumpDownloads();
}

void CTransferIndex::File2Map(const std::string& path, TIndexMap& map) {
  map.clear();
  if (!SVTools::FileTools::IsFileExist(path)) return;
  // Read only: a read-only index still loads.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    LOG_ERROR << "cannot open index file " << path;
    return;
  }
  unsigned char header[kHeaderSize];
  // The magic is written but not compared: an older file with another tag
  // still loads.
  if (std::fread(header, 1, sizeof header, file) == sizeof header) {
    unsigned char record[kRecordSize];
    while (std::fread(record, 1, sizeof record, file) == sizeof record) {
      const unsigned long id = load_little_u64(record);
      if (!IsValidID(id)) {
        // The counter never hands such an id out: 0 would end every walk
        // of this kind, and one near the top would let the counter wrap.
        LOG_WARN << "index file " << path << " holds a record with id " << id << "; dropped";
        continue;
      }
      UID guid;
      std::memcpy(guid.data(), record + 8, 16);
      NotifyID(id);
      map.emplace(id, guid);  // a repeated id keeps its first record
    }
  }
  std::fclose(file);
}

EStatus CTransferIndex::Map2File(const std::string& path, const TIndexMap& map) {
  if (map.empty()) return CAtomicFile::Remove(path);
  std::string contents(kMagic, sizeof kMagic);
  contents.reserve(kHeaderSize + kRecordSize * map.size());
  unsigned char record[kRecordSize];
  for (const auto& entry : map) {
    store_little_u64(record, entry.first);
    std::memcpy(record + 8, entry.second.data(), 16);
    contents.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  const EStatus status = CAtomicFile::Replace(path, contents);
  if (status != eSuccess) LOG_ERROR << "cannot rewrite index file " << path;
  return status;
}
