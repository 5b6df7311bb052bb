#include "FileTransfer/TransferDynamicData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <boost/endian/conversion.hpp>

#include "FileTransfer/FileHandler.h"
#include "FileTransfer/FileTools.h"
#include "sti/Logger.h"

namespace {

// More files than any package can hold; a larger index is a caller's fault
// and must not grow the file by gigabytes of zero entries.
constexpr unsigned int kMaxEntries = 1u << 20;

using boost::endian::load_little_u32;
using boost::endian::load_little_u64;
using boost::endian::store_little_u32;
using boost::endian::store_little_u64;

static_assert(CTransferDynamicData::kEntrySize == 8, "progress entries are 64-bit numbers");

}  // namespace

CTransferDynamicData::CTransferDynamicData(const UID& package, unsigned long id,
                                           TTransferType type)
    : CTransferDynamicData(SVTools::FileTools::GetDataFileName(
                               package, type == TT_DOWNLOAD ? "Downloads" : "Uploads"),
                           id) {}

CTransferDynamicData::CTransferDynamicData(const std::string& fileName, unsigned long id)
    : m_bCancelled(false),
      m_id(id),
      m_stateFlags(0),
      m_xmlSize(0),
      m_fileName(fileName),
      m_pFile(nullptr) {
  Open();
}

CTransferDynamicData::CTransferDynamicData()
    : m_bCancelled(false), m_id(0), m_stateFlags(0), m_xmlSize(0), m_pFile(nullptr) {}

CTransferDynamicData::~CTransferDynamicData() { fileclose(false); }

void CTransferDynamicData::Open() {
  // Never through a link at the state file's name: the transfer's state
  // must not land in, or be read from, a file outside the data folder.
  int fd = ::open(m_fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat info;
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // Written in place only as a file of the user's own with no other name.
    if (regular && !SVTools::FileTools::IsSharedFile(fd)) m_pFile = ::fdopen(fd, "rb+");
    if (m_pFile != nullptr) {
      loadData();
      return;
    }
    if (regular && TakeOverShared(fd, info)) {
      fd = -1;
      errno = ENOENT;  // the name is free: the state starts afresh below
    } else {
      ::close(fd);
    }
  }
  if (fd >= 0 || errno != ENOENT) {
    LOG_ERROR << "cannot open state file " << m_fileName << "; the transfer is not persisted";
    return;
  }
  fd = ::open(m_fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) m_pFile = ::fdopen(fd, "wb+");
  if (m_pFile == nullptr) {
    if (fd >= 0) ::close(fd);
    LOG_ERROR << "cannot create state file " << m_fileName << "; the transfer is not persisted";
    return;
  }
  flushData();
}

bool CTransferDynamicData::TakeOverShared(int fd, const struct stat& info) {
  // A file of our own with another name keeps the transfer's identity (its
  // id, peer and package document); one of another owner is not trusted at
  // all. Only read, never written: the other names keep their file.
  if (info.st_uid == ::geteuid()) {
    m_pFile = ::fdopen(fd, "rb");
    if (m_pFile == nullptr) {
      ::close(fd);
    } else {
      unsigned char magic[4] = {0, 0, 0, 0};
      if (loadData(magic, kMagicOffset, sizeof magic) && std::memcmp(magic, "DDT", 3) == 0) loadData();
      std::fclose(m_pFile);
      m_pFile = nullptr;
    }
  } else {
    ::close(fd);
  }
  // The progress is not kept: the files' bytes are fetched again. The
  // document's entry stays when it is whole (the document has a file of its
  // own, which this one never named).
  const bool documentWhole = !m_entries.empty() && m_entries[0].m_value == m_xmlSize && m_xmlSize != 0;
  m_entries.clear();
  if (documentWhole) m_entries.emplace_back(m_xmlSize);
  else m_stateFlags &= ~kFileListTransferred;
  LOG_WARN << "state file " << m_fileName << " has other names or another owner; it starts afresh under its own name";
  if (::unlink(m_fileName.c_str()) == 0 || errno == ENOENT) return true;
  m_stateFlags = 0;
  m_xmlSize = 0;
  m_peerGuid = UID();
  m_entries.clear();
  return false;
}

void CTransferDynamicData::fileclose(bool cancel) {
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
  m_bCancelled = cancel;
}

void CTransferDynamicData::flushData(const void* data, unsigned int offset, unsigned int length) {
  if (m_bCancelled || m_pFile == nullptr) return;
  if (fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) != 0) return;
  std::fwrite(data, length, 1, m_pFile);
  std::fflush(m_pFile);
}

bool CTransferDynamicData::loadData(void* buffer, unsigned int offset, unsigned int length) {
  if (m_bCancelled || m_pFile == nullptr) return false;
  if (fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buffer, length, 1, m_pFile) == 1;
}

void CTransferDynamicData::loadData() {
  if (m_bCancelled || m_pFile == nullptr) return;
  unsigned char magic[4] = {0, 0, 0, 0};
  if (!loadData(magic, kMagicOffset, sizeof magic) || std::memcmp(magic, "DDT", 3) != 0) {
    // Not a state file (or one cut before its magic was written): trusting
    // its numbers could skip data that never arrived, so start afresh.
    LOG_WARN << "state file " << m_fileName << " has no valid header; starting afresh";
    // Emptied through the open file, not opened again by its name.
    std::rewind(m_pFile);
    if (::ftruncate(::fileno(m_pFile), 0) != 0) {
      std::fclose(m_pFile);
      m_pFile = nullptr;
    }
    m_stateFlags = 0;
    m_xmlSize = 0;
    m_peerGuid = UID();
    m_entries.clear();
    if (m_pFile != nullptr) flushData();
    return;
  }
  // A header cut short reads its missing fields as zero.
  unsigned char field[16];
  std::memset(field, 0, sizeof field);
  if (loadData(field, kIdOffset, 4)) m_id = load_little_u32(field);
  if (loadData(field, kFlagsOffset, 4)) m_stateFlags = load_little_u32(field);
  if (loadData(field, kXmlSizeOffset, 8)) m_xmlSize = load_little_u64(field);
  if (loadData(field, kPeerOffset, 16)) std::memcpy(m_peerGuid.data(), field, 16);
  m_entries.clear();
  for (unsigned int i = 0; i < kMaxEntries; ++i) {
    if (!loadData(field, kEntriesOffset + kEntrySize * i, kEntrySize)) break;
    m_entries.emplace_back(load_little_u64(field));
  }
}

void CTransferDynamicData::flushData() {
  if (m_bCancelled || m_pFile == nullptr) return;
  flushData("DDT0", kMagicOffset, 4);
  unsigned char field[8];
  store_little_u32(field, static_cast<std::uint32_t>(m_id));
  flushData(field, kIdOffset, 4);
  store_little_u32(field, m_stateFlags);
  flushData(field, kFlagsOffset, 4);
  store_little_u64(field, m_xmlSize);
  flushData(field, kXmlSizeOffset, 8);
  flushData(m_peerGuid.data(), kPeerOffset, 16);
  for (unsigned int i = 0; i < m_entries.size(); ++i) WriteEntry(i);
}

void CTransferDynamicData::ID(unsigned long id) {
  m_id = id;
  unsigned char field[4];
  store_little_u32(field, static_cast<std::uint32_t>(id));
  flushData(field, kIdOffset, 4);
}

void CTransferDynamicData::xmlSize(unsigned long long size) {
  m_xmlSize = size;
  unsigned char field[8];
  store_little_u64(field, size);
  flushData(field, kXmlSizeOffset, 8);
}

void CTransferDynamicData::peerGuid(const UID& guid) {
  m_peerGuid = guid;
  flushData(m_peerGuid.data(), kPeerOffset, 16);
}

void CTransferDynamicData::SetFlag(unsigned int mask, bool on) {
  if (on) {
    m_stateFlags |= mask;
  } else {
    m_stateFlags &= ~mask;
  }
  unsigned char field[4];
  store_little_u32(field, m_stateFlags);
  flushData(field, kFlagsOffset, 4);
}

void CTransferDynamicData::WriteEntry(unsigned int index) {
  unsigned char field[kEntrySize];
  store_little_u64(field, m_entries[index].m_value);
  flushData(field, kEntriesOffset + kEntrySize * index, kEntrySize);
}

void CTransferDynamicData::progress(unsigned int index, unsigned long long value) {
  if (index >= kMaxEntries) {
    LOG_ERROR << "state file " << m_fileName << ": file index " << index << " out of range";
    return;
  }
  // Fill any gap with zero entries so the file stays contiguous.
  while (m_entries.size() < index) {
    m_entries.emplace_back();
    WriteEntry(static_cast<unsigned int>(m_entries.size() - 1));
  }
  if (m_entries.size() == index) m_entries.emplace_back();
  m_entries[index].m_value = value;
  WriteEntry(index);
}

unsigned long long CTransferDynamicData::progress(unsigned int index) const {
  return index < m_entries.size() ? m_entries[index].m_value : 0;
}

EStatus CTransferDynamicData::progressAfterFlush(unsigned int index, unsigned long long value,
                                                 CFileHandler& data) {
  const EStatus status = data.Flush();
  if (status != eSuccess) {
    LOG_ERROR << "flush of " << data.GetName() << " failed; progress of file " << index
              << " not recorded";
    return status;
  }
  progress(index, value);
  return eSuccess;
}
