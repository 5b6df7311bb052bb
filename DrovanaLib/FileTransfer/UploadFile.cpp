#include "FileTransfer/UploadFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "FileTransfer/AtomicFile.h"
#include "FileTransfer/DSTools.h"
#include "FileTransfer/FileLink.h"
#include "FileTransfer/FileTools.h"
#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferManager.h"
#include "include/xmlhelper/XMLHelper.h"
#include "main/SettingsManager.h"
#include "sti/Logger.h"

using SVTools::DSTools;
using SVTools::FileTools;
using SVTools::StringTools;

namespace {

const char* const kUploads = "Uploads";

CTransferManager& Engine() { return *CTransferManager::Instance(); }

// Modification time of a file by path, in nanoseconds since the epoch.
bool UploadSourceTime(const std::string& path, long long& modifiedNs) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return true;
}

// The versions file: this line, then one line per file of the package not
// yet sent whole, "<file id, 32 hex digits> <size> <modification time in ns>".
const char kVersionsHeader[] = "source versions 1";
// A line of the file is at most 74 bytes; a longer one names nothing.
constexpr std::size_t kMaxVersionLine = 128;
// Read at most this much, or a line per file of the package if that is more.
constexpr std::size_t kMaxVersionsFile = 1 << 20;

struct CStoredVersion {
  unsigned long long size = 0;
  long long modifiedNs = 0;
};

// Beside the upload's state file: "<id>.src" for "<id>.ddt".
std::string SourceVersionsFileName(const CUploadFile::UID& package) {
  const std::string state = FileTools::GetDataFileName(package, kUploads);
  return state.substr(0, state.size() - 4) + ".src";
}

std::string HexOf(const CUploadFile::UID& id) {
  std::string out;
  for (unsigned char c : id) out += SVTools::char2hex(static_cast<char>(c));
  return out;
}

bool ParseVersionLine(const std::string& line, CUploadFile::UID& file, CStoredVersion& version) {
  if (line.size() < 36 || line[32] != ' ') return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int byte = StringTools::HexPairValue(line.data() + 2 * i);
    if (byte < 0) return false;
    file[i] = static_cast<unsigned char>(byte);
  }
  const char* end = line.data() + line.size();
  const auto size = std::from_chars(line.data() + 33, end, version.size);
  if (size.ec != std::errc() || size.ptr == end || *size.ptr != ' ') return false;
  const auto time = std::from_chars(size.ptr + 1, end, version.modifiedNs);
  return time.ec == std::errc() && time.ptr == end;
}

// What the file names; a line it cannot read names nothing, and its file
// then goes by the rule of an upload stored before versions were. Read in a
// bounded piece: a damaged file, however large, costs no more than that.
std::map<CUploadFile::UID, CStoredVersion> ReadSourceVersions(const std::string& path, std::size_t files) {
  std::map<CUploadFile::UID, CStoredVersion> versions;
  std::ifstream in(path, std::ios::binary);
  struct stat info;
  if (!in || ::stat(path.c_str(), &info) != 0) return versions;
  const std::size_t cap = std::min(std::max(kMaxVersionsFile, (files + 1) * kMaxVersionLine),
                                   static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1);
  std::string text(cap, '\0');
  in.read(&text[0], static_cast<std::streamsize>(cap));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The file goes on past the cap: its last line read may be cut.
  const bool whole = in.peek() == std::char_traits<char>::eof();
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      if (!whole) break;
      end = text.size();
    }
    const std::string line = text.substr(at, std::min(end - at, kMaxVersionLine + 1));
    at = end + 1;
    if (first) {
      if (line != kVersionsHeader) return versions;
      first = false;
      continue;
    }
    CUploadFile::UID file;
    CStoredVersion version;
    if (line.size() <= kMaxVersionLine && ParseVersionLine(line, file, version)) versions[file] = version;
  }
  return versions;
}

}  // namespace

CUploadFile::CUploadFile(unsigned long id)
    : IUploadCallback(static_cast<unsigned int>(id)),
      CBasicTransfer(id),
      m_file(false, std::string()),
      m_pFilesDetails(new TFiles()) {
  m_FilesIt = m_pFilesDetails->end();
  LOG_DEBUG << id << "-CUploadFile created.";
}

CUploadFile::~CUploadFile() {
  notifyCallbackDeleted(this);
  m_pFilesDetails.reset();
  m_pDynamicData.reset();
  m_file.Close();
}

void CUploadFile::SetPackageUID(const UID& guid) {
  m_pDynamicData.reset(new CTransferDynamicData(guid, CBasicTransfer::m_id, TT_UPLOAD));
  m_PackageUID = guid;
}

void CUploadFile::SetUserUID(const UID& user) {
  m_UserUID = user;
  if (m_pDynamicData) m_pDynamicData->peerGuid(user);
}

bool CUploadFile::WasFileListTransferred() const { return m_pDynamicData && m_pDynamicData->fileListTransferred(); }
void CUploadFile::Approve() {
  if (m_pDynamicData) m_pDynamicData->approved(true);
}
bool CUploadFile::IsApproved() const { return m_pDynamicData && m_pDynamicData->approved(); }
bool CUploadFile::IsRequested() const { return m_pDynamicData && m_pDynamicData->requested(); }
bool CUploadFile::IsPaused() const { return m_pDynamicData && m_pDynamicData->pause(); }
void CUploadFile::SetPaused(bool paused) {
  if (m_pDynamicData) m_pDynamicData->pause(paused);
}
void CUploadFile::Sync(bool on) {
  if (m_pDynamicData) m_pDynamicData->sync(on);
}
bool CUploadFile::Sync() const { return m_pDynamicData && m_pDynamicData->sync(); }

int CUploadFile::AddUploadFile(unsigned long number, const CFileDetails& details, bool fromStore) {
  if (m_pFilesDetails->count(number) != 0) return 1;
  CUploadFileDetails record;
  record.FileID = details.FileID;
  record.ShortName = FileTools::GetShortFileName(details.sFileName);
  record.FullPath = details.sFileName;
  record.FileSize = details.fileSize;
  if (number == 0 && !fromStore && m_pDynamicData) m_pDynamicData->xmlSize(details.fileSize);
  record.SentSize = m_pDynamicData ? m_pDynamicData->progress(static_cast<unsigned int>(number)) : 0;
  if (record.SentSize > record.FileSize) record.SentSize = 0;
  record.FileStatus = TDS_SUSPENDED;
  if (number > 0) record.HasSourceTime = UploadSourceTime(record.FullPath, record.SourceTimeNs);
  if (m_status != TDS_PAUSED && m_pFilesDetails->empty()) m_status = static_cast<TD_STATUS>(-1);
  auto inserted = m_pFilesDetails->emplace(number, record).first;
  if (record.isDone()) {
    CountCompleted(number, inserted->second);
    if (m_status == -1) m_status = TDS_COMPLETED;
  } else {
    if (m_status == TDS_COMPLETED || m_status == -1) m_status = TDS_SUSPENDED;
    if (m_FilesIt == m_pFilesDetails->end()) m_FilesIt = inserted;
    if (number > 0) m_transferedSize += record.SentSize;
  }
  return 0;
}

void CUploadFile::OnInit(const UID& package) {
  m_pDynamicData.reset(new CTransferDynamicData(package, CBasicTransfer::m_id, TT_UPLOAD));
  m_PackageUID = package;
  m_UserUID = m_pDynamicData->peerGuid();
  if (m_pDynamicData->pause()) m_status = TDS_PAUSED;
  m_isFileListTransferred = m_pDynamicData->fileListTransferred();
  CFileDetails details;
  details.FileID = package;
  FileTools::GetXmlFileDetails(details, kUploads);
  try {
    std::vector<CFileDetails> list{details};
    UID scratch;
    if (CXmlHelper::ParseXMLFile(details.sFileName, list, scratch, true)) {
      // File 0 went to the receiver as the peer document, and its stored
      // progress counts bytes of that document.
      m_peerDocument = PeerDocumentOf(list);
      list[0].fileSize = m_peerDocument.size();
      for (std::size_t i = 0; i < list.size(); ++i) AddUploadFile(i, list[i], true);
      LoadSourceVersions();
      // Without a recorded version only the package document's time can
      // tell: it is written once, when the upload is made, and a partly
      // sent source modified after it changed while we were away.
      long long madeNs = 0;
      if (UploadSourceTime(details.sFileName, madeNs)) {
        for (auto& entry : *m_pFilesDetails) {
          CUploadFileDetails& record = entry.second;
          if (entry.first > 0 && record.SentSize > 0 && !record.isDone() && record.HasSourceTime &&
              !record.SourceVersionStored && record.SourceTimeNs > madeNs) {
            record.SourceTimeNs = madeNs;
            record.SourceTimeIsBound = true;
          }
        }
      }
    }
  } catch (...) {
    LOG_ERROR << CBasicTransfer::m_id << "CUploadFile::OnInit - ParseXMLFile reaching catch(...)";
  }
}

void CUploadFile::LoadSourceVersions() {
  const std::map<UID, CStoredVersion> versions =
      ReadSourceVersions(SourceVersionsFileName(m_PackageUID), m_pFilesDetails->size());
  for (auto& entry : *m_pFilesDetails) {
    CUploadFileDetails& record = entry.second;
    const auto stored = versions.find(record.FileID);
    if (entry.first == 0 || record.isDone() || stored == versions.end() || stored->second.size != record.FileSize)
      continue;
    record.HasSourceTime = true;
    record.SourceTimeNs = stored->second.modifiedNs;
    record.SourceTimeIsBound = false;
    record.SourceVersionStored = true;
  }
}

void CUploadFile::RecordSourceVersions() {
  m_sourceVersionsRecorded = true;
  if (m_sourceVersionsUnwritable) return;
  bool added = false;
  for (auto& entry : *m_pFilesDetails) {
    CUploadFileDetails& record = entry.second;
    if (entry.first == 0 || record.SourceVersionStored || record.isDone() || record.FileStatus == TDS_COMPLETED ||
        record.SourceTimeIsBound)
      continue;
    // Only the version the upload holds for the file now, and only while the
    // source still is that version: a restart then allows exactly what this
    // life allows. Any other is recorded when its first bytes are read.
    struct stat info;
    if (::stat(record.FullPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<unsigned long long>(info.st_size) != record.FileSize)
      continue;
    const long long modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    if (record.HasSourceTime && record.SourceTimeNs != modifiedNs) continue;
    record.HasSourceTime = true;
    record.SourceTimeNs = modifiedNs;
    record.SourceVersionStored = true;
    added = true;
  }
  if (added) WriteSourceVersions();
}

void CUploadFile::StoreSourceVersion(CUploadFileDetails& record) {
  if (m_sourceVersionsUnwritable) return;
  record.SourceVersionStored = true;
  WriteSourceVersions();
}

void CUploadFile::WriteSourceVersions() {
  std::string text = std::string(kVersionsHeader) + "\n";
  for (const auto& entry : *m_pFilesDetails) {
    const CUploadFileDetails& file = entry.second;
    if (entry.first == 0 || !file.SourceVersionStored || file.isDone() || file.FileStatus == TDS_COMPLETED) continue;
    text += HexOf(file.FileID) + " " + std::to_string(file.FileSize) + " " + std::to_string(file.SourceTimeNs) + "\n";
  }
  const std::string path = SourceVersionsFileName(m_PackageUID);
  if (CAtomicFile::Replace(path, text) == eSuccess) return;
  // No stale version may stay behind: without one, a restart goes by the
  // document's time, as for an upload stored before versions were.
  LOG_ERROR << CBasicTransfer::m_id << " cannot record the source versions in " << path;
  CAtomicFile::Remove(path);
  m_sourceVersionsUnwritable = true;
  for (auto& entry : *m_pFilesDetails) entry.second.SourceVersionStored = false;
}

std::string CUploadFile::PeerDocumentOf(const std::vector<CFileDetails>& files) const {
  // The peer learns the names the application gave the files, which keep
  // the folders of a shared folder ("Photos/2012/a.jpg"), and never the
  // local paths; a file the stored document does not name goes by its own.
  std::map<UID, std::string> names;
  CFileDetails stored;
  stored.FileID = m_PackageUID;
  std::vector<CFileDetails> list;
  UID scratch;
  if (FileTools::GetXmlFileDetails(stored, kUploads) &&
      CXmlHelper::ParseXMLFile(stored.sFileName, list, scratch, false))
    for (const CFileDetails& file : list) names.emplace(file.FileID, file.sFileName);
  CFileLink link;
  link.m_PackageGuid = m_PackageUID;
  for (std::size_t i = 1; i < files.size(); ++i) {
    const auto named = names.find(files[i].FileID);
    const std::string name = named != names.end() && !named->second.empty()
                                 ? named->second
                                 : FileTools::GetShortFileName(files[i].sFileName);
    link.AddFileInfo(files[i].FileID, name.c_str(), name.c_str(), files[i].fileSize);
  }
  return CXmlHelper::CreatePackageXml(link);
}

void CUploadFile::BuildPeerDocument() {
  std::vector<CFileDetails> files;
  for (const auto& entry : *m_pFilesDetails) {
    CFileDetails file;
    file.FileID = entry.second.FileID;
    file.sFileName = entry.second.FullPath;
    file.fileSize = entry.second.FileSize;
    files.push_back(file);
  }
  m_peerDocument = PeerDocumentOf(files);
  auto xml = m_pFilesDetails->find(0);
  if (xml != m_pFilesDetails->end()) {
    xml->second.FileSize = m_peerDocument.size();
    if (xml->second.SentSize > xml->second.FileSize) xml->second.SentSize = 0;
  }
}

EStatus CUploadFile::BindPlaceholder(const UID& package, UID* requestedFile, bool fileRequest) {
  TTransferType kind = TT_UPLOAD;
  unsigned long id = Engine().PackageUID2ID(package, kind);
  UID bound = package;
  if (id == INVALID_DS_ID && fileRequest) {
    // The receiver named a file of the package in place of the package.
    bound = Engine().FindUploadPackageByFile(package);
    if (IsZeroUID(bound)) return eEntryNotFound;
    if (requestedFile) *requestedFile = package;
    kind = TT_UPLOAD;
    id = Engine().PackageUID2ID(bound, kind);
  }
  if (id == INVALID_DS_ID) return eEntryNotFound;
  if (m_hasAuthenticatedUser) {
    std::shared_ptr<CUploadFile> stored = CTransferStorage<CUploadFile>::Accessor().GetElement(id);
    if (stored && !IsZeroUID(stored->GetUserUID()) && stored->GetUserUID() != m_authenticatedUser) {
      LOG_ERROR << id << " session of another user refused";
      return eEntryNotFound;
    }
  }
  if (!Engine().ReplacePendingWithWaiting(this, id)) return eEntryNotFound;
  CBasicTransfer::m_id = id;
  SetID(static_cast<unsigned int>(id));
  m_PackageUID = bound;
  if (IsZeroUID(m_UserUID) && m_hasAuthenticatedUser) m_UserUID = m_authenticatedUser;
  if (fileRequest) {
    if (IsPaused()) {
      m_status = TDS_PAUSED;
      return eTryLater;
    }
    m_status = TDS_CONNECTED;
  }
  return eSuccess;
}

EStatus CUploadFile::OnRequestPackage(const TransportUID& package, const TransportUID& from, CFileDetails& details) {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << "-OnRequestPackage:" << StringTools::fid2str(package) << ", From: " << StringTools::fid2str(from);
  if (m_hasAuthenticatedUser && from != m_authenticatedUser) {
    LOG_ERROR << CBasicTransfer::m_id << " package request names another user than the session's: refused";
    return eEntryNotFound;
  }
  if (CBasicTransfer::m_id == INVALID_DS_ID) {
    EStatus status = BindPlaceholder(package, nullptr, false);
    if (status != eSuccess) return status;
  }
  if (!m_pDynamicData || m_pDynamicData->IsCancelled() || m_status == TDS_REMOVED) return eEntryNotFound;
  // Only the receiver the upload was offered to may fetch it.
  if (!IsZeroUID(m_UserUID) && m_UserUID != from) {
    LOG_ERROR << CBasicTransfer::m_id << " package request from another user refused";
    return eEntryNotFound;
  }
  // An offer to whoever asks stays that: its receiver is this session's
  // requester, and is not written into the share's state.
  if (IsZeroUID(m_UserUID)) m_UserUID = from;
  if (HasProgress()) RestartPackage();
  m_pDynamicData->requested(true);
  details.FileID = package;
  CFileDetails stored;
  stored.FileID = m_PackageUID;
  if (!FileTools::GetXmlFileDetails(stored, kUploads)) return eNotFound;
  BuildPeerDocument();
  details.FileID = m_PackageUID;
  details.sFileName = FileTools::GetXmlShortFileName(m_PackageUID);
  details.fileSize = m_peerDocument.size();
  m_FilesIt = m_pFilesDetails->begin();
  Approve();
  // Before the receiver can ask for a byte of any file.
  RecordSourceVersions();
  return eSuccess;
}

EStatus CUploadFile::OnRequestFile(const TransportUID& package, CFileDetails& details) {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << "-CUploadFile::OnRequestFile:" << StringTools::fid2str(details.FileID);
  if (CBasicTransfer::m_id != INVALID_DS_ID && IsPaused()) m_status = TDS_PAUSED;
  switch (m_status) {
    case TDS_PAUSED:
      return eTryLater;
    case TDS_REMOVED:
      return eEntryNotFound;
    case TDS_PEER_OFFLINE:
      return eFail;
    default:
      // Whatever the upload waited in, it takes a slot now unless it holds one.
      if (!DSTools::IsRunning(m_status) && !Engine().HasFreeUploadSlots()) {
        LOG_DEBUG << CBasicTransfer::m_id << " no slots";
        return eNoSlot;
      }
      break;
  }
  if (CBasicTransfer::m_id == INVALID_DS_ID) {
    UID requested = details.FileID;
    EStatus status = BindPlaceholder(package, &requested, true);
    if (status != eSuccess) return status;
    details.FileID = requested;
  } else if (package != m_PackageUID) {
    return eEntryNotFound;
  }
  if (!m_pDynamicData || m_pDynamicData->IsCancelled() || m_status == TDS_REMOVED) return eEntryNotFound;
  LOG_DEBUG << CBasicTransfer::m_id << "-CUploadFile::OnRequestFile ok";
  const unsigned long number = UploadUID2ID(details.FileID);
  auto first = m_pFilesDetails->find(0);
  if (number == 0 && (first == m_pFilesDetails->end() || first->second.FileID != details.FileID)) {
    LOG_ERROR << CBasicTransfer::m_id << " file entry not found, " << StringTools::fid2str(details.FileID);
    return eEntryNotFound;
  }
  if (m_FilesIt == m_pFilesDetails->end()) {
    LOG_DEBUG << CBasicTransfer::m_id << "first file in package";
  } else if (m_FilesIt->first == number) {
    LOG_DEBUG << CBasicTransfer::m_id << " file was resumed after had been paused";
  } else if (m_isFileListTransferred && m_FilesIt->second.isDone() && m_FilesIt->first != 0) {
    LOG_DEBUG << CBasicTransfer::m_id << " moved to next file";
    // An empty file has no data to acknowledge: moving on completes it.
    if (m_FilesIt->second.FileSize == 0) CompleteCurrentFile();
    CountCompleted(m_FilesIt->first, m_FilesIt->second);
    m_FilesIt->second.FileStatus = TDS_COMPLETED;
  }
  m_FilesIt = m_pFilesDetails->find(number);
  if (m_FilesIt != m_pFilesDetails->end() && m_FilesIt->first > 0 && !m_isFileListTransferred) {
    m_isFileListTransferred = true;
    m_pDynamicData->fileListTransferred(true);
  }
  if (m_FilesIt == m_pFilesDetails->end()) return eFail;
  if (m_status == TDS_PAUSED) return eTryLater;
  CUploadFileDetails& record = m_FilesIt->second;
  details.sFileName = record.ShortName;
  details.fileSize = record.FileSize;
  details.FileID = record.FileID;
  if (number == 0) {
    if (m_peerDocument.empty()) BuildPeerDocument();
    details.fileSize = m_peerDocument.size();
    return eSuccess;
  }
  LOG_DEBUG << CBasicTransfer::m_id << "- real filename: " << record.FullPath;
  // A session that resumes without asking for the package.
  if (!m_sourceVersionsRecorded) RecordSourceVersions();
  if (FileTools::IsFileExist(record.FullPath)) {
    if (m_status == TDS_FILE_NOT_FOUND) m_status = TDS_SENDING;
    // Asked for again after it failed: the next read decides anew.
    if (record.FileStatus == TDS_FILE_NOT_FOUND || record.FileStatus == TDS_FILE_READ_ERROR)
      record.FileStatus = TDS_SUSPENDED;
    m_file.SetName(record.FullPath);
    Engine().CheckUploads();
    return eSuccess;
  }
  record.FileStatus = TDS_FILE_NOT_FOUND;
  record.Problem = TDP_MISSING;
  m_status = TDS_FILE_NOT_FOUND;
  LOG_ERROR << CBasicTransfer::m_id << "- file doesnt exist";
  Engine().Activate(true);
  return eFileNotFound;
}

EStatus CUploadFile::GetChunk(const TransportUID& file, unsigned long long start, unsigned int requestedSize,
                              unsigned char* buffer, unsigned int& size) {
  CEngineGuard guard;
  size = 0;
  if (CBasicTransfer::m_id == INVALID_DS_ID) {
    LOG_ERROR << "CBasicTransfer::m_id == INVALID_DS_ID";
    return eEntryNotFound;
  }
  if (m_FilesIt == m_pFilesDetails->end()) {
    LOG_DEBUG << CBasicTransfer::m_id << " m_FilesIt == m_pFilesDetails->end()";
    return eFail;
  }
  if (m_FilesIt->second.FileID != file) {
    LOG_DEBUG << CBasicTransfer::m_id << " m_FilesIt->second.FileID != fileID";
    return eFail;
  }
  switch (m_status) {
    case TDS_SENDING:
      break;
    case TDS_PAUSED:
      if (m_isFileListTransferred) {
        LOG_DEBUG << CBasicTransfer::m_id << "-CUploadFile::GetChunk paused!!!";
        return eTryLater;
      }
      break;
    case TDS_FILE_NOT_FOUND:
      return eFileNotFound;
    case TDS_REMOVED:
      LOG_DEBUG << CBasicTransfer::m_id << "-CUploadFile::GetChunk when removed!!";
      return eEntryNotFound;
    case TDS_PEER_OFFLINE:
      return eNotFound;
    case TDS_PAUSED_BY_PEER:
      LOG_DEBUG << CBasicTransfer::m_id << "-CUploadFile::GetChunk when paused by peer (last?)";
      break;
    default:
      if (m_isFileListTransferred) m_status = TDS_SENDING;
      break;
  }
  if (m_FilesIt->first == 0) {
    if (m_peerDocument.empty()) BuildPeerDocument();
    if (start >= m_peerDocument.size()) return eIOError;
    size = static_cast<unsigned int>(std::min<unsigned long long>(requestedSize, m_peerDocument.size() - start));
    std::memcpy(buffer, m_peerDocument.data() + start, size);
    return eSuccess;
  }
  CUploadFileDetails& record = m_FilesIt->second;
  m_file.SetName(record.FullPath);
  if (!m_file) {
    const int error = errno;
    LOG_FATAL << CBasicTransfer::m_id << " -CUploadFile::GetChunk NO m_file !!!";
    if (error == ENOENT) {
      // Gone since it was asked for: the receiver learns it is missing.
      LOG_ERROR << CBasicTransfer::m_id << " cannot send " << record.FullPath << ": it is not there";
      record.FileStatus = TDS_FILE_NOT_FOUND;
      record.Problem = TDP_MISSING;
      m_status = TDS_FILE_NOT_FOUND;
      return eFileNotFound;
    }
    return StopOnUnreadableSource(record, std::strerror(error), TDP_UNREADABLE);
  }
  // The receiver holds nothing of the file: whatever version it is now, it
  // goes whole, and it is the one the rest must come from.
  if (start == 0) {
    unsigned long long current = 0;
    long long modifiedNs = 0;
    if (m_file.GetStamp(current, modifiedNs)) {
      if (!record.HasSourceTime || record.SourceTimeIsBound || modifiedNs != record.SourceTimeNs)
        record.SourceVersionStored = false;
      record.HasSourceTime = true;
      record.SourceTimeIsBound = false;
      record.SourceTimeNs = modifiedNs;
    }
  }
  size = m_file.Read(start, requestedSize, buffer);
  if (size == 0) {
    LOG_ERROR << CBasicTransfer::m_id << "- failed to read from file";
    unsigned long long now = 0;
    long long nowNs = 0;
    if (m_file.GetStamp(now, nowNs) && !IsOfferedVersion(record, now, nowNs)) {
      record.ChangedBeforeSent = start == 0;
      return StopOnUnreadableSource(record, "changed since the upload began", ChangeProblem(start, record, now));
    }
    return StopOnUnreadableSource(record, "cannot be read at this position", TDP_UNREADABLE);
  }
  // Checked after the read: a write whose bytes this read saw has changed
  // the time already. Once per chunk, on the open descriptor.
  if (!IsSourceUnchanged(record)) {
    size = 0;
    unsigned long long now = 0;
    long long nowNs = 0;
    if (!m_file.GetStamp(now, nowNs)) return StopOnUnreadableSource(record, "cannot be examined", TDP_UNREADABLE);
    record.ChangedBeforeSent = start == 0;
    return StopOnUnreadableSource(record, "changed since the upload began", ChangeProblem(start, record, now));
  }
  // Recorded before these bytes leave, unless they end the file: after a
  // restart the version the receiver's bytes come from is known exactly.
  if (!record.SourceVersionStored && start + size < record.FileSize) StoreSourceVersion(record);
  record.Problem = TDP_NONE;
  return eSuccess;
}

TD_FILE_PROBLEM CUploadFile::ChangeProblem(unsigned long long start, const CUploadFileDetails& record,
                                           unsigned long long size) {
  // The receiver holding part of the file can only take the rest of that
  // very version, and the receiver expects the announced size: either gone,
  // the file never follows as offered. With nothing held, any version of the
  // announced size goes whole once it can be read.
  return start > 0 || size != record.FileSize ? TDP_CHANGED : TDP_UNREADABLE;
}

bool CUploadFile::IsSourceUnchanged(CUploadFileDetails& record) {
  unsigned long long size = 0;
  long long modifiedNs = 0;
  if (!m_file.GetStamp(size, modifiedNs)) return false;
  if (!record.HasSourceTime) {
    record.HasSourceTime = true;
    record.SourceTimeNs = modifiedNs;
  }
  if (!IsOfferedVersion(record, size, modifiedNs)) return false;
  // From now on the very version read here.
  record.SourceTimeIsBound = false;
  record.SourceTimeNs = modifiedNs;
  return true;
}

bool CUploadFile::IsOfferedVersion(const CUploadFileDetails& record, unsigned long long size, long long modifiedNs) {
  if (size != record.FileSize) return false;
  if (!record.HasSourceTime) return true;
  return record.SourceTimeIsBound ? modifiedNs <= record.SourceTimeNs : modifiedNs == record.SourceTimeNs;
}

EStatus CUploadFile::StopOnUnreadableSource(CUploadFileDetails& record, const char* why, TD_FILE_PROBLEM problem) {
  LOG_ERROR << CBasicTransfer::m_id << " cannot send " << record.FullPath << ": " << why;
  record.FileStatus = TDS_FILE_READ_ERROR;
  record.Problem = problem;
  m_status = TDS_FILE_READ_ERROR;
  // Opened anew when it is tried again.
  m_file.Close();
  return problem == TDP_CHANGED ? eOutOfSync : eIOError;
}

TD_STATUS CUploadFile::SourceStateOf(const CUploadFileDetails& record, TD_FILE_PROBLEM& problem) {
  problem = TDP_MISSING;
  if (!FileTools::IsFileExist(record.FullPath)) return TDS_FILE_NOT_FOUND;
  problem = TDP_UNREADABLE;
  CFileHandler source(false, record.FullPath);
  unsigned long long size = 0;
  long long modifiedNs = 0;
  if (!source.open() || !source.GetStamp(size, modifiedNs)) return TDS_FILE_READ_ERROR;
  // Nothing of it sent yet: any version of the announced size will do; one
  // of another size is not the file offered.
  if (record.SentSize == 0) {
    problem = size == record.FileSize ? TDP_NONE : TDP_CHANGED;
    return size == record.FileSize ? TDS_PENDING : TDS_FILE_READ_ERROR;
  }
  const bool offered = IsOfferedVersion(record, size, modifiedNs);
  problem = offered ? TDP_NONE : TDP_CHANGED;
  return offered ? TDS_PENDING : TDS_FILE_READ_ERROR;
}

TD_STATUS CUploadFile::RecheckSource(CUploadFileDetails& record, bool& newlyChanged) {
  const TD_FILE_PROBLEM before = record.Problem;
  const TD_STATUS state = SourceStateOf(record, record.Problem);
  newlyChanged = false;
  if (state == TDS_PENDING || record.Problem != TDP_CHANGED) return state;
  // SourceStateOf took it for changed as a whole when nothing of it had left.
  if (before != TDP_CHANGED) record.ChangedBeforeSent = record.SentSize == 0;
  // Back, but changed: the file ends as changed, and the receiver's request
  // learns it once.
  record.FileStatus = TDS_FILE_READ_ERROR;
  newlyChanged = before != TDP_CHANGED;
  if (newlyChanged)
    LOG_ERROR << CBasicTransfer::m_id << " " << record.FullPath << " came back changed: the receiver is told";
  return state;
}

TD_STATUS CUploadFile::PackageOutcome() const {
  TD_STATUS outcome = TDS_COMPLETED;
  for (const auto& entry : *m_pFilesDetails) {
    if (entry.first == 0) continue;
    if (entry.second.FileStatus == TDS_FILE_READ_ERROR) return TDS_FILE_READ_ERROR;
    if (entry.second.FileStatus == TDS_FILE_NOT_FOUND) outcome = TDS_FILE_NOT_FOUND;
  }
  return outcome;
}

void CUploadFile::OnChunkSent(const TransportUID& file, unsigned long long chunkStart, unsigned long long chunkSize,
                              ChunkStatus status) {
  CEngineGuard guard;
  if (CBasicTransfer::m_id == INVALID_DS_ID) {
    LOG_ERROR << "CBasicTransfer::m_id == INVALID_DS_ID";
    return;
  }
  if (status != eChunkOK || m_FilesIt == m_pFilesDetails->end() || m_FilesIt->second.FileID != file) return;
  m_measure.AddMeasure(static_cast<unsigned int>(chunkSize));
  CUploadFileDetails& record = m_FilesIt->second;
  record.SentSize = std::min(chunkStart + chunkSize, record.FileSize);
  // A file counted already and sent again adds nothing more.
  if (m_isFileListTransferred && m_FilesIt->first != 0)
    m_transferedSize = m_CompletedSize + (record.Counted ? 0 : record.SentSize);
  if (m_pDynamicData) m_pDynamicData->progress(static_cast<unsigned int>(m_FilesIt->first), record.SentSize);
}

void CUploadFile::OnChunkPartAck(const TransportUID& file, unsigned long long position) {
  CEngineGuard guard;
  if (m_FilesIt == m_pFilesDetails->end() || m_FilesIt->second.FileID != file) return;
  if (position != m_FilesIt->second.FileSize) return;
  CompleteCurrentFile();
}

void CUploadFile::CompleteCurrentFile() {
  CUploadFileDetails& record = m_FilesIt->second;
  if (record.FileStatus == TDS_COMPLETED) return;
  record.FileStatus = TDS_COMPLETED;
  record.Problem = TDP_NONE;
  record.SentSize = record.FileSize;
  if (m_pDynamicData) m_pDynamicData->progress(static_cast<unsigned int>(m_FilesIt->first), record.FileSize);
  if (m_FilesIt->first > 0) {
    LOG_DEBUG << CBasicTransfer::m_id << " Completed: " << m_FilesIt->first;
    Engine().OnUploadFileCompleted(m_PackageUID, record.FileID, false);
  }
}

int CUploadFile::OnGetUploadPriority() {
  switch (CSettingsManager::Singleton::Instance()->m_BandWidth.load()) {
    case 0:
      return 3;
    case 2:
      return 0;
    default:
      return 2;
  }
}

void CUploadFile::SetFileError(const TransportUID&, CCloseReason) {
  CEngineGuard guard;
  if (m_FilesIt == m_pFilesDetails->end() || m_FilesIt->first == 0) return;
  m_FilesIt->second.FileStatus = TDS_FILE_WRITE_ERROR;
}

void CUploadFile::OnConnectedPeer(TransportPeerAddress, const TransportUID& user) {
  CEngineGuard guard;
  SetDisposedBit(eConnected);
  LOG_DEBUG << CBasicTransfer::m_id << " user GUID:" << StringTools::fid2str(user);
  m_bConnected = true;
  m_measure.Reset();
}

void CUploadFile::OnConnectFailed(TransportPeerAddress, const TransportUID& user) {
  CEngineGuard guard;
  ResetDisposedBit(eConnected);
  LOG_DEBUG << CBasicTransfer::m_id << " CUploadFile::OnConnectFailed. user GUID:" << StringTools::UID2String(user, false);
}

void CUploadFile::OnDisconnectedPeer(EDisconnectInfo who, CCloseReason reason) {
  CEngineGuard guard;
  if (!m_bConnected) return;
  m_bConnected = false;
  LOG_DEBUG << CBasicTransfer::m_id << "-CUploadFile::OnDisconnectedPeer info = " << static_cast<int>(who)
            << ",reason =" << static_cast<unsigned int>(reason);
  ResetDisposedBit(eConnected);
  if (CBasicTransfer::m_id == INVALID_DS_ID) return;
  LOG_DEBUG << CBasicTransfer::m_id
            << (who == eDisconnectLocal ? "-CUploadFile::OnDisconnectedPeer CLOSED_LOCALLY"
                                        : "-CUploadFile::OnDisconnectedPeer CLOSED_REMOTELY");
  if (DSTools::IsActive(m_status)) m_file.Close();
  switch (reason) {
    case eCloseNoReason:
      LOG_DEBUG << CBasicTransfer::m_id << " CLOSE_REASON_NO_REASON";
      // A protocol fault: back to a state the heartbeat wakes.
      if (DSTools::IsRunning(m_status)) m_status = TDS_PENDING;
      break;
    case eCloseConnectionLost:
    case eCloseLocal:
      if (DSTools::IsRunning(m_status)) m_status = TDS_PEER_OFFLINE;
      break;
    case eCloseCompleted: {
      // The receiver went through the whole package, but a file of it
      // failed here: the package did not arrive, and this side says so too.
      const TD_STATUS outcome = PackageOutcome();
      if (outcome != TDS_COMPLETED) {
        LOG_ERROR << CBasicTransfer::m_id << " package ended without its failed files";
        m_status = outcome;
        m_file.Close();
        break;
      }
      // Told again (the receiver could not know its first word arrived):
      // the completion is reported once.
      const bool wasCompleted = m_status == TDS_COMPLETED || m_completionReported;
      m_completionReported = true;
      m_status = TDS_COMPLETED;
      if (m_FilesIt != m_pFilesDetails->end()) {
        if (m_FilesIt->second.isDone()) CompleteCurrentFile();
        m_FilesIt->second.FileStatus = TDS_COMPLETED;
        if (m_isFileListTransferred) CountCompleted(m_FilesIt->first, m_FilesIt->second);
      }
      // The receiver has every file: so says the state too, and a restart
      // before the application ends the upload finds it completed, not
      // waiting for a receiver that will never ask again.
      for (auto& entry : *m_pFilesDetails) {
        CUploadFileDetails& record = entry.second;
        if (!record.isDone()) {
          record.SentSize = record.FileSize;
          if (m_pDynamicData) m_pDynamicData->progress(static_cast<unsigned int>(entry.first), record.FileSize);
        }
        CountCompleted(entry.first, record);
      }
      m_file.Close();
      if (!wasCompleted) Engine().OnUploadPackageCompleted(m_PackageUID, CBasicTransfer::m_id, false);
      break;
    }
    case eCloseRemoved:
      if (IsOpenOffer())
        ReleaseReceiver();
      else
        m_status = TDS_REMOVED;
      break;
    case eClosePaused:
      if (who == eDisconnectByPeer && DSTools::IsRunning(m_status)) UpdateStatus(TDS_PAUSED_BY_PEER);
      break;
    case eCloseFileNotFound:
    case eCloseNotFoundAtSender:
      m_status = TDS_FILE_NOT_FOUND;
      break;
    case eCloseFileError:
      // The receiver ends a package whose files failed here the same way.
      if (PackageOutcome() != TDS_COMPLETED) {
        m_status = PackageOutcome();
      } else if (m_status != TDS_FILE_READ_ERROR) {
        m_status = TDS_FILE_WRITE_ERROR;
        Engine().OnPeerTransferError(m_PackageUID);
      }
      break;
    case eCloseNoUploadSlot:
      m_status = TDS_SUSPENDED;
      break;
    case eCloseNoDownloadSlot:
      m_status = Engine().HasFreeUploadSlots() ? TDS_NO_FREE_SLOTS : TDS_SUSPENDED;
      break;
    default:
      break;
  }
  if (m_status == TDS_REMOVED) {
    for (auto& entry : *m_pFilesDetails) entry.second.FileStatus = TDS_REMOVED;
    m_FilesIt = m_pFilesDetails->end();
  } else if (m_status == TDS_COMPLETED) {
    if (m_FilesIt != m_pFilesDetails->end()) m_FilesIt->second.FileStatus = TDS_COMPLETED;
  } else if (m_status == TDS_PAUSED) {
    SetPaused(true);
  }
}

void CUploadFile::OnStateChange(ESVSessionState state) {
  CEngineGuard guard;
  if (state == eSessionClosed) ResetDisposedBit(eSessionOpen);
}

void CUploadFile::OnAttachedSession() {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << "-CUploadFile::OnAttachedSession";
  SetDisposedBit(eAttached);
}

void CUploadFile::OnDetachedSession() {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << "-CUploadFile::OnDetachedSession";
  ResetDisposedBit(eAttached);
}

bool CUploadFile::HasProgress() const {
  if (m_CompletedSize != 0) return true;
  for (const auto& entry : *m_pFilesDetails)
    if (entry.first > 0 && (entry.second.SentSize != 0 || entry.second.FileStatus == TDS_COMPLETED)) return true;
  return false;
}

void CUploadFile::RestartPackage() {
  ResetTransferredSize();
  for (auto& entry : *m_pFilesDetails) {
    if (entry.first == 0) continue;
    entry.second.SentSize = 0;
    entry.second.FileStatus = TDS_SUSPENDED;
    entry.second.Problem = TDP_NONE;
  }
  m_transferedSize = 0;
  m_isFileListTransferred = false;
  m_completionReported = false;
  if (m_pDynamicData) m_pDynamicData->fileListTransferred(false);
}

bool CUploadFile::IsOpenOffer() const {
  return m_pDynamicData && !m_pDynamicData->IsCancelled() && IsZeroUID(m_pDynamicData->peerGuid());
}

void CUploadFile::ReleaseReceiver() {
  LOG_DEBUG << CBasicTransfer::m_id << " the receiver let go of the offer";
  m_UserUID = UID();
  m_file.Close();
  RestartPackage();
  m_FilesIt = m_pFilesDetails->begin();
  if (m_pDynamicData) {
    m_pDynamicData->requested(false);
    m_pDynamicData->approved(false);
  }
  if (m_status != TDS_PAUSED) m_status = TDS_AWAITING;
}

void CUploadFile::ResetTransferredSize() {
  for (auto& entry : *m_pFilesDetails) {
    entry.second.Counted = false;
    if (entry.first > 0 && m_pDynamicData) m_pDynamicData->progress(static_cast<unsigned int>(entry.first), 0);
  }
  m_CompletedSize = 0;
}

void CUploadFile::CountCompleted(unsigned long number, CUploadFileDetails& record) {
  if (number == 0) return;
  if (!record.Counted) {
    record.Counted = true;
    m_CompletedSize += record.FileSize;
  }
  m_transferedSize = m_CompletedSize;
}

void CUploadFile::RemoveFromDB() {
  const std::string xml = FileTools::GetXmlFileName(m_PackageUID, kUploads);
  if (FileTools::IsFileExist(xml)) FileTools::FileRemove(xml);
  if (m_pDynamicData) m_pDynamicData->fileclose(true);
  const std::string ddt = FileTools::GetDataFileName(m_PackageUID, kUploads);
  if (FileTools::IsFileExist(ddt)) FileTools::FileRemove(ddt);
  CAtomicFile::Remove(SourceVersionsFileName(m_PackageUID));
  ResetDisposedBit(eInStore);
}

bool CUploadFile::TryToResetError() {
  LOG_DEBUG << "Try to reset " << CBasicTransfer::m_id;
  if (CBasicTransfer::m_id == INVALID_DS_ID) {
    m_status = TDS_FILE_NOT_FOUND;
    return false;
  }
  if (m_pFilesDetails->size() <= 1) {
    m_status = TDS_AWAITING;
    return true;
  }
  // Waking the receiver for a file that still fails would only fail again,
  // but for one that came back changed (RecheckSource): its request ends
  // that file as changed there, once, and the package ends as it does here.
  if (m_pFilesDetails->size() == 2) {
    CUploadFileDetails& record = m_pFilesDetails->rbegin()->second;
    bool untold = false;
    const TD_STATUS state = RecheckSource(record, untold);
    if (state != TDS_PENDING) {
      m_status = untold ? TDS_PENDING : state;
      return untold;
    }
    m_file.SetName(record.FullPath);
    if (!m_file.open()) {
      record.Problem = TDP_UNREADABLE;
      m_status = TDS_FILE_READ_ERROR;
      return false;
    }
    m_status = TDS_PENDING;
    return true;
  }
  // A changed file stops no other file from following.
  bool changed = false;
  bool untold = false;
  bool back = false;
  TD_STATUS waiting = TDS_PENDING;
  for (auto& entry : *m_pFilesDetails) {
    CUploadFileDetails& record = entry.second;
    if (entry.first == 0 || (record.FileStatus != TDS_FILE_READ_ERROR && record.FileStatus != TDS_FILE_NOT_FOUND))
      continue;
    bool newlyChanged = false;
    const TD_STATUS state = RecheckSource(record, newlyChanged);
    if (state == TDS_PENDING) {
      back = true;
    } else if (record.Problem == TDP_CHANGED) {
      changed = true;
      untold = untold || newlyChanged;
    } else if (waiting != TDS_FILE_READ_ERROR) {
      waiting = state;
    }
  }
  // A file the sender cannot read outweighs one it does not have, as the
  // package's outcome counts them.
  if (waiting != TDS_PENDING || (changed && !back && !untold)) {
    m_status = changed ? TDS_FILE_READ_ERROR : waiting;
    return false;
  }
  const std::string folder = m_FilesIt != m_pFilesDetails->end()
                                 ? FileTools::GetPathOnly(m_FilesIt->second.FullPath) + "/"
                                 : std::string();
  if (!folder.empty() && FileTools::IsDirExist(folder)) {
    m_status = TDS_PENDING;
    return true;
  }
  m_status = TDS_FILE_NOT_FOUND;
  return false;
}

void CUploadFile::ReplaceUploadFiles(CUploadFile* stored, CUploadFile* placeholder) {
  // Only a pause carries over: whatever else the stored upload waited in,
  // the new session starts from the placeholder's own status.
  if (stored->m_status == TDS_PAUSED) placeholder->m_status = TDS_PAUSED;
  placeholder->m_pDynamicData = std::move(stored->m_pDynamicData);
  std::swap(placeholder->m_pFilesDetails, stored->m_pFilesDetails);
  placeholder->m_FilesIt = stored->m_FilesIt;
  stored->m_FilesIt = stored->m_pFilesDetails->end();
  placeholder->m_CompletedSize = stored->m_CompletedSize;
  placeholder->m_transferedSize = stored->m_transferedSize;
  placeholder->m_PackageUID = stored->m_PackageUID;
  placeholder->m_UserUID = stored->m_UserUID;
  placeholder->m_isFileListTransferred = stored->m_isFileListTransferred;
  placeholder->m_completionReported = stored->m_completionReported || stored->m_status == TDS_COMPLETED;
}

unsigned long CUploadFile::UploadUID2ID(const UID& file) {
  if (m_pFilesDetails->empty()) return 0;
  if (m_FilesIt == m_pFilesDetails->end()) m_FilesIt = m_pFilesDetails->begin();
  if (m_FilesIt->second.FileID == file) return m_FilesIt->first;
  auto it = m_FilesIt;
  do {
    ++it;
    if (it == m_pFilesDetails->end()) it = m_pFilesDetails->begin();
    if (it->second.FileID == file) return it->first;
  } while (it != m_FilesIt);
  return 0;
}

TD_FILE_PROBLEM CUploadFile::FileProblem(const UID& file) const {
  for (const auto& entry : *m_pFilesDetails)
    if (entry.first != 0 && entry.second.FileID == file)
      // Changed before any of it left: the sender is told so, not that it
      // changed while it was sent.
      return entry.second.Problem == TDP_CHANGED && entry.second.ChangedBeforeSent ? TDP_CHANGED_UNSENT
                                                                                  : entry.second.Problem;
  return TDP_NONE;
}

bool CUploadFile::IsFileDone(const UID& file) const {
  for (const auto& entry : *m_pFilesDetails)
    if (entry.first != 0 && entry.second.FileID == file)
      // Counted: found whole in the stored progress of an earlier run.
      return entry.second.FileStatus == TDS_COMPLETED || entry.second.Counted;
  return false;
}
