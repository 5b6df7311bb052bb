/*
 * Receives one package from a peer: first the package document, then the files it lists, one after
 * another, each resumed from its stored progress. Entry 0 of m_files is the document, the files
 * follow from 1, and m_currentFile marks the one in transfer. Session callbacks drive the work: a
 * connection requests details, the reply opens the file and requests its data, chunks are written,
 * and the end of a segment moves on to the next file. Progress kept in m_dynamicData lets a later
 * session or run go on. Slots, wake-ups and reports go through the engine.
 */
#include "FileTransfer/DownloadFile.h"

#include <algorithm>
#include <vector>

#include "FileTransfer/DSTools.h"
#include "FileTransfer/FileTools.h"
#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferManager.h"
#include "include/xmlhelper/XMLHelper.h"
#include "sti/Logger.h"

using SVTools::DSTools;
using SVTools::FileTools;
using SVTools::StringTools;

namespace {

const char* const kDownloads = "Downloads";

CTransferManager& Engine() { return *CTransferManager::Instance(); }

}  // namespace

CDownloadFile::CDownloadFile(unsigned long id)
    : IDownloadCallback(), CBasicTransfer(id), m_fileHandler(true, std::string()) {
  SetID(static_cast<unsigned int>(id));
  m_status = TDS_SUSPENDED;
  // end() stands for no current file. IsCurrentFile, CurrentPath and CheckTempError test for it
  // before they look at an entry.
  m_currentFile = m_files.end();
  LOG_DEBUG << id << "-CDownloadFile created";
}

CDownloadFile::~CDownloadFile() {
  // Called before any member is torn down, while the object is still a whole CDownloadFile.
  notifyCallbackDeleted(this);
  m_files.clear();
  m_dynamicData.reset();
  m_fileHandler.Close();
}

namespace {

// NAME_MAX of the usual Linux file systems, in bytes.
constexpr std::size_t kPartBytes = 255;
// The whole name below the download folder, leaving that folder room
// within PATH_MAX.
constexpr std::size_t kNameBytes = 3072;
// Longer extensions are not worth keeping when a part is cut.
constexpr std::size_t kExtensionBytes = 32;

// Takes an unsigned char on purpose: as a signed one, the UTF-8 bytes from 0x80 up would be
// negative and pass for control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Keeps empty parts, so "/a" gives "" and "a", and "a//b" gives "a", "" and "b". IsSafeFileName
// relies on this to notice leading, trailing and doubled slashes.
std::vector<std::string> PartsOf(const std::string& name) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('/', start);
    parts.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Cuts one part to kPartBytes and keeps a short extension. A 300-byte name ending in ".jpeg" keeps
// at most 250 bytes of its head plus the 5 of the extension. A dot at position 0 starts a hidden
// name rather than an extension, so such a part is cut as a whole.
std::string FittedPart(const std::string& part) {
  if (part.size() <= kPartBytes) return part;
  const std::size_t dot = part.rfind('.');
  const bool keep = dot != std::string::npos && dot > 0 && part.size() - dot <= kExtensionBytes;
  const std::string extension = keep ? part.substr(dot) : std::string();
  const std::string name = part.substr(0, keep ? dot : part.size());
  return name.substr(0, StringTools::Utf8HeadLength(name, kPartBytes - extension.size())) + extension;
}

}  // namespace

// Accepts a relative path of at most kNameBytes without control characters, in which each part has
// 1 to kPartBytes bytes and is neither "." nor "..". Rejecting empty parts also rules out absolute
// paths.
bool CDownloadFile::IsSafeFileName(const std::string& name) {
  if (name.empty() || name.size() > kNameBytes) return false;
  for (unsigned char c : name)
    if (IsControl(c)) return false;
  for (const std::string& part : PartsOf(name))
    if (part.empty() || part == "." || part == ".." || part.size() > kPartBytes) return false;
  return true;
}

// An acceptable name comes back unchanged, which lets ParseXMLFile detect a rewrite by comparing.
// Otherwise control characters become '_' and empty, "." and ".." parts are dropped: "../a//b"
// becomes "a/b".
std::string CDownloadFile::SafeFileName(const std::string& name) {
  if (IsSafeFileName(name)) return name;
  std::string clean = name;
  for (char& c : clean)
    if (IsControl(static_cast<unsigned char>(c))) c = '_';
  std::string safe;
  for (const std::string& part : PartsOf(clean)) {
    if (part.empty() || part == "." || part == "..") continue;
    if (!safe.empty()) safe += '/';
    safe += FittedPart(part);
  }
  // Too deep a path keeps its file's own name.
  if (safe.size() > kNameBytes) safe = safe.substr(safe.rfind('/') + 1);
  // A name made up of dropped parts alone, such as "../..", leaves nothing, and "_" takes its
  // place.
  return safe.empty() ? std::string("_") : safe;
}

void CDownloadFile::ShowProgress(unsigned long long value) {
  // What the application polls never goes back, even when a chunk cut by
  // a lost session is fetched again.
  if (value > m_transferedSize) m_transferedSize = value;
}

// True when the current file has recorded progress but nothing exists at path. A file that is done
// is exempt because it may have left its temporary name, and one with no bytes yet has nothing to
// miss. The path must be the current file's own.
bool CDownloadFile::CheckTempError(const std::string& path) const {
  if (m_currentFile == m_files.end()) return false;
  const CDownloadFileDetails& record = m_currentFile->second;
  if (record.isDone() || record.m_transferredSize == 0) return false;
  if (FileTools::IsFileExist(path)) return false;
  LOG_ERROR << "alrady started file is missing! " << path;
  return true;
}

// Ends the load through the engine, by id. The places that report how a package ended call
// CloseSession on their own session instead.
void CDownloadFile::Close(CCloseReason reason) { Engine().KillLoad(CBasicTransfer::m_id, reason); }

bool CDownloadFile::HasFreeSlot() { return Engine().HasFreeDownloadSlots(CBasicTransfer::m_id); }

bool CDownloadFile::IsCurrentFile(const TransportUID& file) const {
  return m_currentFile != m_files.end() && m_currentFile->second.m_FileID == file;
}

// The document lives under the package's id, each file under its own id as a temporary file. The
// result is empty when there is no current file.
std::string CDownloadFile::CurrentPath() const {
  if (m_currentFile == m_files.end()) return std::string();
  if (m_currentFile->first == 0) return FileTools::GetXmlFileName(m_packageUID, kDownloads);
  return FileTools::GetTmpFileName(m_currentFile->second.m_FileID);
}

// Decides what a new session is for. A removed, paused or failed download closes it with the
// matching reason; one with a file list resumes at its first file not done; one without a list
// asks for the package document.
void CDownloadFile::OnConnectedPeer(TransportPeerAddress, const TransportUID& peer) {
  CEngineGuard guard;
  m_bConnected = true;
  SetDisposedBit(eConnected);
  LOG_DEBUG << CBasicTransfer::m_id << "-CDownloadFile::OnConnectedPeer";
  if (!m_dynamicData || m_dynamicData->IsCancelled() || m_status == TDS_REMOVED) {
    LOG_ERROR << CBasicTransfer::m_id << " OnConnectedPeer in removed state - quitting";
    Close(eCloseRemoved);
    return;
  }
  // A download that does not know its sender yet takes it from the session and stores it, so that
  // OnInit can read it back after a restart.
  if (IsZeroUID(m_userUID)) {
    m_userUID = peer;
    m_dynamicData->peerGuid(peer);
  }
  // A pause takes effect here only when the file list is known. Without a list the session goes on
  // to fetch the document first.
  if (m_isFileListTransferred && (m_status == TDS_PAUSED || m_dynamicData->pause())) {
    LOG_DEBUG << CBasicTransfer::m_id << " OnConnectedPeer while Paused!!! ";
    SetPaused(true);
    m_status = TDS_PAUSED;
    Close(eClosePaused);
  } else if (m_status == TDS_FILE_WRITE_ERROR) {
    LOG_DEBUG << CBasicTransfer::m_id << " OnConnectedPeer while write error ";
    Close(eCloseFileError);
  } else {
    LOG_DEBUG << CBasicTransfer::m_id << "-CDownloadFile::OnConnectedPeer package";
    m_isFileListTransferred = m_dynamicData->fileListTransferred();
    if (m_isFileListTransferred) {
      // Rebuilt from zero on each connection, or files already done would be counted again. With
      // done files of 100 and 50 bytes and 30 bytes of a third, m_completedSize becomes 150 and
      // the progress shown at least 180. The document's own size is left out.
      m_completedSize = 0;
      m_currentFile = m_files.begin();
      while (m_currentFile != m_files.end() && m_currentFile->second.isDone()) {
        if (m_currentFile->first != 0) m_completedSize += m_currentFile->second.m_fileSize;
        ShowProgress(m_completedSize);
        ++m_currentFile;
      }
      // Shown progress keeps what the current file already holds.
      if (m_currentFile != m_files.end()) ShowProgress(m_completedSize + m_currentFile->second.m_transferredSize);
      if (m_currentFile == m_files.end()) {
        // Every byte is here, yet the sender did not hear the end (it lost
        // the session, or this side did). A close alone would reach none of
        // its uploads: the session asks for the package document first, and
        // closes as completed on the answer (OnReplyFile).
        LOG_DEBUG << CBasicTransfer::m_id << "- package completed!!";
        // Read before the status is overwritten: a download that was already completed when it
        // reconnected must not be reported to the application a second time.
        const bool reported = m_status == TDS_COMPLETED;
        m_status = TDS_COMPLETED;
        Engine().RecordCompletion(m_packageUID, m_userUID);
        if (!reported) Engine().OnDownloadPackageCompleted(m_packageUID, CBasicTransfer::m_id, false);
        // The flag makes OnReplyFile take the next details as the answer to this request and not
        // as the start of a transfer. If the request fails no answer will come, so the session
        // closes at once.
        m_tellingCompletion = RequestFileDetails(m_packageUID, m_packageUID) == eSuccess;
        if (!m_tellingCompletion) CloseSession(eCloseCompleted);
      } else if (m_status == TDS_PAUSED && m_currentFile->first != 0) {
        LOG_DEBUG << CBasicTransfer::m_id << " Paused ";
        SetPaused(true);
        Close(eClosePaused);
      } else {
        // Suspended is outside the running set, so this download does not count as running while
        // it asks for a slot.
        m_status = TDS_SUSPENDED;
        if (HasFreeSlot()) {
          m_status = TDS_CONNECTED;
          LOG_DEBUG << CBasicTransfer::m_id << " - Request file detailes, file guid:"
                    << StringTools::fid2str(m_currentFile->second.m_FileID);
          // Checked before anything is requested: going on from the recorded position in a file
          // that has vanished would leave its beginning empty.
          if (CheckTempError(CurrentPath())) {
            m_status = TDS_FILE_WRITE_ERROR;
            Close(eCloseFileError);
          } else if (RequestFileDetails(m_packageUID, m_currentFile->second.m_FileID) != eSuccess) {
            LOG_ERROR << CBasicTransfer::m_id << " RequestFileDetails failed";
            return;
          }
        } else {
          LOG_DEBUG << CBasicTransfer::m_id << " - No free slot!!";
          m_status = TDS_SUSPENDED;
          Close(eCloseNoDownloadSlot);
        }
      }
    } else {
      // The document is entry 0, and making it current tells OnReplyFile to expect the package's
      // own id in the answer.
      m_currentFile = m_files.find(0);
      LOG_DEBUG << "Request for package id:" << CBasicTransfer::m_id << ", guid:" << StringTools::fid2str(m_packageUID);
      if (RequestPackageDetails(m_packageUID) != eSuccess) {
        LOG_ERROR << CBasicTransfer::m_id << " RequestPackageDetails failed";
        return;
      }
    }
  }
  // Bytes of an earlier session, and the gap since then, stay out of this session's speed.
  m_measure.Reset();
}

// Fewer than two entries means there is at most the document, which does not make a package.
// Otherwise each entry, the document included, must have all its bytes.
bool CDownloadFile::HasEveryFile() const {
  if (!m_isFileListTransferred || m_files.size() < 2) return false;
  for (const auto& entry : m_files)
    if (!entry.second.isDone()) return false;
  return true;
}

void CDownloadFile::OnConnectFailed(TransportPeerAddress, const TransportUID&) {
  CEngineGuard guard;
  ResetDisposedBit(eConnected);
  ++m_connectFailCount;
  LOG_DEBUG << CBasicTransfer::m_id << " ConnectFailed #" << m_connectFailCount;
  LOG_DEBUG << CBasicTransfer::m_id << " OnConnectFailed set status TDS_PENDING";
  m_status = TDS_PENDING;
  if (!HasFreeSlot()) m_status = TDS_SUSPENDED;
}

// Turns the reason of the close into the status the download is left in. m_bConnected is cleared
// first, so a second report for the same session changes nothing, and neither does one for a
// session that did not get as far as OnConnectedPeer.
void CDownloadFile::OnDisconnectedPeer(EDisconnectInfo who, CCloseReason reason) {
  CEngineGuard guard;
  if (!m_bConnected) return;
  m_bConnected = false;
  m_tellingCompletion = false;
  ResetDisposedBit(eConnected);
  m_fileHandler.Close();
  LOG_DEBUG << CBasicTransfer::m_id << "-Disconnected " << (who == eDisconnectByPeer ? "remotly" : "locally")
            << ", reason = " << static_cast<unsigned int>(reason);
  switch (reason) {
    case eCloseConnectionLost:
    case eCloseLocal:
      if (DSTools::IsRunning(m_status) && HasEveryFile()) {
        // Every byte is here and only the sender's word that none follows
        // was lost with it (it crashed or the connection went right after
        // its last byte): the package arrived. Its sender, which may wait
        // for the end as well, is told.
        LOG_DEBUG << CBasicTransfer::m_id << " every file arrived before the session was lost";
        m_status = TDS_COMPLETED;
        // The last file has its bytes but not the end of its segment, so its record may still lack
        // the completed status that IsFileDone tests.
        for (auto& entry : m_files) entry.second.m_status = TDS_COMPLETED;
        Engine().RecordCompletion(m_packageUID, m_userUID);
        Engine().OnDownloadPackageCompleted(m_packageUID, CBasicTransfer::m_id, false);
        Engine().TellCompletion(m_packageUID);
        break;
      }
      // A session lost in the middle of a transfer is taken as the peer going offline. A download
      // that was not running keeps its status.
      if (DSTools::IsRunning(m_status)) Engine().OnPeerOffline(m_userUID);
      break;
    case eCloseRemoved:
      m_status = TDS_REMOVED;
      break;
    case eClosePaused:
      // The local user's pause and the final statuses outrank the peer's pause. A pause closed
      // from this side has its status already.
      if (who == eDisconnectByPeer && m_status != TDS_PAUSED_BY_PEER && m_status != TDS_PAUSED &&
          m_status != TDS_COMPLETED && m_status != TDS_REMOVED) {
        m_status = TDS_PAUSED_BY_PEER;
        Engine().Activate(true);
      }
      break;
    case eCloseFileNotFound:
      LOG_DEBUG << CBasicTransfer::m_id << "-CLOSE_REASON_FILE_NOT_FOUND, set status TDS_FILE_NOT_FOUND";
      m_status = TDS_FILE_NOT_FOUND;
      Engine().OnPeerTransferError(m_packageUID);
      Engine().Activate(true);
      break;
    case eCloseNotFoundAtSender:
      LOG_DEBUG << "set status TDS_SUSPENDED to id=" << CBasicTransfer::m_id;
      m_status = TDS_SUSPENDED;
      Engine().Activate(true);
      break;
    case eCloseFileError:
      // Our own close of a package that failed at the sender is no error of the peer's.
      if (who == eDisconnectByPeer && m_status != TDS_FILE_WRITE_ERROR) Engine().OnPeerTransferError(m_packageUID);
      break;
    case eCloseNoUploadSlot:
      // Tells apart whose slots ran out. If this side still has one, the sender is the one that is
      // full and the status says so; otherwise the download is suspended, waiting for a slot of
      // its own.
      m_status = TDS_SUSPENDED;
      if (HasFreeSlot()) m_status = TDS_NO_FREE_SLOTS;
      break;
    case eCloseNoDownloadSlot:
      m_status = TDS_SUSPENDED;
      break;
    default:
      // A protocol fault closed the session: leave a state the heartbeat
      // wakes, so nothing stays "running" with nothing moving.
      if (reason == eCloseNoReason && DSTools::IsRunning(m_status)) m_status = TDS_SUSPENDED;
      break;
  }
}

// Follows the session's state ahead of the data callbacks. Statuses that imply a running download
// are given only while HasFreeSlot agrees, and a paused download stays paused.
void CDownloadFile::OnStateChange(ESVSessionState state) {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << "-CDownloadFile::OnStateChange " << static_cast<int>(state);
  switch (state) {
    case eSessionClosed:
      ResetDisposedBit(eSessionOpen);
      break;
    case eSessionWaiting:
      LOG_DEBUG << CBasicTransfer::m_id << " - peer offilne";
      // Only a download that was under way falls back to waiting here. Paused, failed and final
      // statuses are kept when the session waits for its peer.
      if (m_status == TDS_CONNECTING || m_status == TDS_CONNECTED || m_status == TDS_RECEIVING) {
        LOG_DEBUG << "CDownloadFile::OnStateChange set status TDS_PENDING id=" << CBasicTransfer::m_id;
        m_status = HasFreeSlot() ? TDS_PENDING : TDS_SUSPENDED;
      }
      break;
    case eSessionRequested:
      LOG_DEBUG << CBasicTransfer::m_id << "- - connecting";
      if (m_status != TDS_PAUSED) {
        // A session being requested for a peer marked offline shows that it is back, so the engine
        // is told before the status changes.
        if (m_status == TDS_PEER_OFFLINE) Engine().OnPeerOnline(m_userUID);
        if (HasFreeSlot()) {
          LOG_DEBUG << "CDownloadFile::OnStateChange status = TDS_CONNECTING id=" << CBasicTransfer::m_id;
          m_status = TDS_CONNECTING;
        }
      }
      break;
    case eSessionConnected:
      LOG_DEBUG << CBasicTransfer::m_id << "-CDownloadFile::OnStateChange - connected";
      // A pause set while the session was being made is acted on here, once there is a connection
      // to close.
      if (m_status == TDS_PAUSED) {
        Close(eClosePaused);
      } else if (HasFreeSlot()) {
        m_status = TDS_CONNECTED;
      }
      break;
    default:
      break;
  }
}

// Marks that a session holds this object until OnDetachedSession clears the bit. Like eConnected
// and eSessionOpen, it has to be cleared on the matching event, or the object would still seem to
// be in use.
void CDownloadFile::OnAttachedSession() {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << "-CDownloadFile::OnAttachedSession";
  SetDisposedBit(eAttached);
}

void CDownloadFile::OnDetachedSession() {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << "-CDownloadFile::OnDetachedSession";
  ResetDisposedBit(eAttached);
}

void CDownloadFile::OnXMLMessage(const std::string&) {
  // This system's senders never send the package document as a message; a
  // peer-chosen document must not choose our files.
  LOG_ERROR << CBasicTransfer::m_id << " unsolicited package document refused";
}

TransportUID CDownloadFile::GetPackageUID() { return m_packageUID; }

// Handles the answer to a details request: checks that it fits the current file, settles where to
// resume, opens the local file and requests the data from there on. The tests for pause and write
// error come first because the status may have changed since the request was sent.
EStatus CDownloadFile::OnReplyFile(const CFileDetails& details) {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << " OnReplyFile " << StringTools::fid2str(details.FileID) << " " << details.sFileName;
  // Each file is here already, so this answer starts no transfer. It leads to the close that tells
  // the sender of the completion, or to one without a reason if the details are for another id.
  if (m_tellingCompletion) {
    m_tellingCompletion = false;
    CloseSession(details.FileID == m_packageUID ? eCloseCompleted : eCloseNoReason);
    return eSuccess;
  }
  if (m_isFileListTransferred && m_status == TDS_PAUSED) {
    Close(eClosePaused);
    return eSuccess;
  }
  if (m_status == TDS_FILE_WRITE_ERROR) {
    Close(eCloseFileError);
    return eSuccess;
  }
  if (m_currentFile == m_files.end()) {
    LOG_ERROR << CBasicTransfer::m_id << " file details without a current file";
    Close(eCloseNoReason);
    return eSuccess;
  }
  const bool isXml = m_currentFile->first == 0;
  // The peer answers for the file we asked for, never another.
  const UID expected = isXml ? m_packageUID : m_currentFile->second.m_FileID;
  // The document's size is held against kMaxPackageXmlSize before any of its data is requested.
  // The listed files have no such limit here.
  if (details.FileID != expected || (isXml && details.fileSize > kMaxPackageXmlSize)) {
    LOG_ERROR << CBasicTransfer::m_id << " file details refused: " << StringTools::fid2str(details.FileID) << " size "
              << details.fileSize;
    Close(eCloseNoReason);
    return eSuccess;
  }
  CDownloadFileDetails& record = m_currentFile->second;
  record.m_FileID = details.FileID;
  // The size given now replaces the one from the document. The chunk bounds and the final check in
  // OnCompletedSegment both go by this value.
  record.m_fileSize = details.fileSize;
  std::string path;
  if (isXml) {
    path = FileTools::GetXmlFileName(details.FileID, kDownloads);
    if (m_dynamicData) m_dynamicData->xmlSize(details.fileSize);
  } else {
    path = FileTools::GetTmpFileName(details.FileID);
  }
  // Progress beyond the size cannot belong to this content: with 500 bytes recorded and a size of
  // 300 the file starts again at 0. This comes before CheckTempError, which then no longer expects
  // an existing file.
  if (record.m_transferredSize > record.m_fileSize) record.m_transferredSize = 0;
  if (CheckTempError(path)) {
    m_status = TDS_FILE_WRITE_ERROR;
    Close(eCloseFileError);
    return eSuccess;
  }
  m_fileHandler.SetName(path);
  if (m_fileHandler.open()) {
    // A file that holds less than the progress says (one started afresh in
    // place of a shared one): the rest is fetched again.
    unsigned long long onDisk = 0;
    long long modifiedNs = 0;
    if (m_fileHandler.GetStamp(onDisk, modifiedNs) && onDisk < record.m_transferredSize) {
      LOG_WARN << CBasicTransfer::m_id << " " << path << " holds " << onDisk << " of " << record.m_transferredSize
               << " bytes; fetching them again";
      // With 900 bytes recorded and 600 on disk, 300 come off the shown total. It is lowered
      // directly because ShowProgress refuses to go back, and std::min keeps the unsigned value
      // from wrapping below zero. The document is not part of that total.
      if (!isXml) m_transferedSize -= std::min(m_transferedSize, record.m_transferredSize - onDisk);
      record.m_transferredSize = onDisk;
      // The stored figure is lowered as well, or the next run would again count on bytes that are
      // not there.
      if (m_dynamicData) m_dynamicData->progress(static_cast<unsigned int>(m_currentFile->first), onDisk);
    }
    // Equals the file size when the file is empty or already whole. The segment is requested all
    // the same, since its end is what moves the download on.
    const unsigned long long start = record.m_transferredSize;
    if (RequestFileSegment(details.FileID, start, details.fileSize) != eSuccess)
      LOG_ERROR << CBasicTransfer::m_id << " RequestFileSegment failed";
  } else {
    LOG_FATAL << CBasicTransfer::m_id << "failed to open file!!!" << path;
    record.m_status = TDS_FILE_WRITE_ERROR;
    m_status = TDS_FILE_WRITE_ERROR;
    // The slot this download held is free for another.
    Engine().Activate(true);
    SendFileError(details.FileID, eCloseFileError);
  }
  // The position moves on but the status remains a write error, so the reply for a following file
  // closes the session in the check near the top. TryToResetError later goes back to the file that
  // failed.
  if (m_status == TDS_FILE_WRITE_ERROR) MoveToNextFile(eCloseFileError);
  return eSuccess;
}

// Checks a chunk before its data comes and switches an active download to receiving. A paused
// download closes here and leaves the rest of the chunk unread.
void CDownloadFile::OnChunkStart(const TransportUID& file, unsigned long long offset, unsigned long long length) {
  CEngineGuard guard;
  if (length > kMaxChunk) {
    LOG_FATAL << CBasicTransfer::m_id << " Got too big chunk";
    Close(eCloseNoReason);
    return;
  }
  // Chunks must join without gap or overlap. With 4096 bytes held, one at 8192 would leave a hole
  // and one at 0 would repeat data; both close the session.
  if (IsCurrentFile(file) && offset == m_currentFile->second.m_transferredSize) {
    if (DSTools::IsActive(m_status)) {
      if (m_status != TDS_RECEIVING) LOG_DEBUG << CBasicTransfer::m_id << " status = TDS_RECEIVING";
      m_status = TDS_RECEIVING;
    } else if (m_isFileListTransferred && m_status == TDS_PAUSED) {
      Close(eClosePaused);
    }
  } else {
    LOG_FATAL << CBasicTransfer::m_id << " Chunk is not starting from file position!";
    Close(eCloseNoReason);
  }
}

void CDownloadFile::OnPartReceived(const TransportUID& file, unsigned long long chunkOffset, unsigned int bytesSoFar) {
  CEngineGuard guard;
  // Shown progress only; what is stored moves with flushed chunks.
  if (m_isFileListTransferred && IsCurrentFile(file)) {
    // bytesSoFar counts from the start of the chunk. With 150 bytes in finished files, a chunk at
    // 40 and 10 bytes of it received, 200 is shown.
    ShowProgress(m_completedSize + chunkOffset + bytesSoFar);
  }
}

// Writes a chunk, then moves the stored progress after a flush, and last the record in memory.
// This order keeps the recorded position from passing what is on disk, so an interruption costs a
// repeated chunk and not a hole in the file.
void CDownloadFile::OnChunkReceived(const TransportUID& file, unsigned long long offset, unsigned int length,
                                    const unsigned char* data) {
  CEngineGuard guard;
  // The status on entry. The write below may change m_status, and the tests at the end need to
  // know what held before this chunk came.
  const TD_STATUS s = m_status;
  if (DSTools::IsFinalStatus(s)) LOG_ERROR << CBasicTransfer::m_id << " received chunk on final status";
  if (CBasicTransfer::m_id == INVALID_DS_ID) {
    LOG_ERROR << " CBasicTransfer::m_id == INVALID_DS_ID";
    Close(eCloseNoReason);
    return;
  }
  if (length > kMaxChunk) {
    LOG_FATAL << CBasicTransfer::m_id << " Got too big chunk";
    Close(eCloseNoReason);
    return;
  }
  // IsCurrentFile comes first because the later tests read through m_currentFile, which may be
  // end(). The chunk must start at the current position and stay within the size: with 900 of 1000
  // bytes held, 100 more are accepted and 101 refused.
  if (!IsCurrentFile(file) || offset != m_currentFile->second.m_transferredSize || data == nullptr ||
      offset + length > m_currentFile->second.m_fileSize) {
    LOG_FATAL << CBasicTransfer::m_id << " Chunk is not starting from file position!";
    Close(eCloseNoReason);
    return;
  }
  m_measure.AddMeasure(length);
  CDownloadFileDetails& record = m_currentFile->second;
  // A short write counts as a failure, and so does a handler that is not open. Without
  // m_dynamicData the write alone decides.
  bool written = m_fileHandler && m_fileHandler.Write(offset, length, data) == length;
  if (written && m_dynamicData) {
    written = m_dynamicData->progressAfterFlush(static_cast<unsigned int>(m_currentFile->first), offset + length,
                                                m_fileHandler) == eSuccess;
  }
  if (written) {
    record.m_problem = TDP_NONE;
    // Data still arriving after a pause or after the peer went offline is stored, but it must not
    // turn those statuses back into receiving.
    if (s != TDS_RECEIVING && s != TDS_PAUSED && s != TDS_PEER_OFFLINE && s != TDS_PAUSED_BY_PEER)
      m_status = TDS_RECEIVING;
    record.m_transferredSize = offset + length;
    if (m_isFileListTransferred) ShowProgress(m_completedSize + offset + length);
  } else {
    LOG_FATAL << CBasicTransfer::m_id << "---> FILE ERROR !!!!!";
    m_fileHandler.Close();
    m_status = TDS_FILE_WRITE_ERROR;
    SendFileError(file, eCloseFileError);
  }
  // The paused chunk has been stored by now, so nothing received is lost by closing. The write
  // error tested here is one that stood before this chunk; a new one has been reported through
  // SendFileError above.
  if (m_isFileListTransferred && s == TDS_PAUSED) {
    Close(eClosePaused);
  } else if (s == TDS_FILE_WRITE_ERROR) {
    Close(eCloseFileError);
  }
}

// Records how the current segment ended. With the file list known, MoveToNextFile carries on from
// there; otherwise the segment was the package document, which is parsed to obtain the list and
// start the files.
EStatus CDownloadFile::OnCompletedSegment(const TransportUID& file, CCloseReason reason) {
  CEngineGuard guard;
  if (CBasicTransfer::m_id == INVALID_DS_ID) {
    LOG_ERROR << " CBasicTransfer::m_id == INVALID_DS_ID";
    return eFail;
  }
  // Closed before anything uses the finished file by its name, as the parsing of the document
  // below does.
  m_fileHandler.Close();
  if (!IsCurrentFile(file)) {
    LOG_ERROR << CBasicTransfer::m_id << " end of segment for another file";
    Close(eCloseNoReason);
    return eFail;
  }
  CDownloadFileDetails& record = m_currentFile->second;
  if (reason == eCloseCompleted) {
    // The sender's word that the file is complete is held against the bytes counted here. A
    // shortfall closes the session and leaves the record unfinished, to be resumed at its
    // position.
    if (record.m_transferredSize != record.m_fileSize) {
      LOG_FATAL << CBasicTransfer::m_id << " End of file received before pos = size";
      Close(eCloseNoReason);
      return eFail;
    }
    record.m_status = TDS_COMPLETED;
  } else if (reason == eCloseFileNotFound) {
    record.m_status = TDS_FILE_NOT_FOUND;
    record.m_problem = TDP_MISSING;
  } else if (reason == eCloseFileError) {
    record.m_status = TDS_FILE_READ_ERROR;
    record.m_problem = TDP_UNREADABLE;
  } else if (reason == eCloseRemoved) {
    // The sender no longer has the version it offered (it changed while it
    // was sent); a receiver that does not know this ends it as unread.
    record.m_status = TDS_FILE_READ_ERROR;
    record.m_problem = TDP_CHANGED;
  }
  if (reason != eCloseCompleted && m_currentFile->first != 0)
    LOG_ERROR << CBasicTransfer::m_id << " " << record.m_sFileName << " not received: the sender "
              << (reason == eCloseFileNotFound ? "does not have it"
                  : reason == eCloseRemoved    ? "no longer has the version offered"
                                               : "cannot read it");
  if (m_isFileListTransferred) {
    MoveToNextFile(reason);
    return eSuccess;
  }
  CFileDetails details;
  details.FileID = m_packageUID;
  FileTools::GetXmlFileDetails(details, kDownloads);
  // The reason is tested first, so a document that did not arrive whole is not parsed.
  if (reason != eCloseCompleted || !ParseXMLFile(details)) {
    // Without a file list there is nothing to fetch: the download ends in
    // the document's failure, never as a completed package.
    const TD_STATUS failure = reason == eCloseFileNotFound ? TDS_FILE_NOT_FOUND : TDS_FILE_READ_ERROR;
    LOG_ERROR << CBasicTransfer::m_id << " no file list from the package document";
    record.m_status = failure;
    m_status = failure;
    // A document that arrived but could not be used is answered with a file error; passing on
    // eCloseCompleted would tell the sender that the package arrived.
    Close(reason == eCloseCompleted ? eCloseFileError : reason);
    return eSuccess;
  }
  StartDownload();
  return eSuccess;
}

// An offline peer is reported to the engine by user, not by download. A refusal is sorted as in
// OnDisconnectedPeer: no free slots at the sender if this side has one, suspended if not. An
// accepted request needs nothing here.
void CDownloadFile::OnConnectionRequestReply(EConnectionReqStatus status) {
  CEngineGuard guard;
  LOG_DEBUG << CBasicTransfer::m_id << "-CDownloadFile::OnConnectionRequestReply";
  if (status == eConnectionReqUserOffline) {
    LOG_DEBUG << CBasicTransfer::m_id << "- USER_OFFLINE";
    Engine().OnPeerOffline(m_userUID);
  } else if (status == eConnectionReqRefused) {
    LOG_DEBUG << CBasicTransfer::m_id << "-NO_FREE_UPLOAD_SLOTS";
    m_status = TDS_SUSPENDED;
    if (HasFreeSlot()) m_status = TDS_NO_FREE_SLOTS;
  }
}

void CDownloadFile::SetPrefetch(bool prefetch) {
  LOG_DEBUG << CBasicTransfer::m_id << "," << prefetch;
  m_bPrefetch = prefetch;
}

// Call SetPackageUID first if the peer is to be stored; without its data object the id is kept in
// memory alone.
void CDownloadFile::SetUserUID(const UID& peer) {
  m_userUID = peer;
  if (m_dynamicData) m_dynamicData->peerGuid(peer);
}

// Sets up the stored state for a package. Unlike OnInit it reads back no peer, pause or file list.
void CDownloadFile::SetPackageUID(const UID& package) {
  m_dynamicData.reset(new CTransferDynamicData(package, CBasicTransfer::m_id, TT_DOWNLOAD));
  m_packageUID = package;
}

bool CDownloadFile::WasFileListTransferred() const {
  return m_dynamicData && m_dynamicData->fileListTransferred();
}

// Reads the package document and enters its files. A parse failure, a document for another package
// and an exception all give false, which OnCompletedSegment turns into a failed download.
bool CDownloadFile::ParseXMLFile(const CFileDetails& details) {
  try {
    // The document itself takes index 0, so the files start at 1 and the list index can serve as
    // the key in m_files.
    std::vector<CFileDetails> list{details};
    UID package;
    if (!CXmlHelper::ParseXMLFile(details.sFileName, list, package, false)) return false;
    // A name that would not stay below the package's folder is received
    // under a safe spelling: the sender sends the file as always, so both
    // ends finish the package alike.
    for (std::size_t i = 1; i < list.size(); ++i) {
      const std::string safe = SafeFileName(list[i].sFileName);
      if (safe == list[i].sFileName) continue;
      LOG_WARN << CBasicTransfer::m_id << " package document names file " << i << " unsafely: received as \""
                  << safe << "\"";
      list[i].sFileName = safe;
    }
    // Tested before UpdateFromFileList, so a refused document adds no entries and reports no files
    // to the application.
    if (package != m_packageUID) {
      LOG_ERROR << CBasicTransfer::m_id << " package document of another package: refused";
      return false;
    }
    UpdateFromFileList(list, package);
    return true;
  } catch (...) {
    LOG_ERROR << CBasicTransfer::m_id << "CDownloadFile - ParseXMLFile reaching catch(...)";
    return false;
  }
}

void CDownloadFile::UpdateFromFileList(const std::vector<CFileDetails>& list, const UID& package) {
  if (IsZeroUID(m_userUID) && m_dynamicData) m_userUID = m_dynamicData->peerGuid();
  // Read before the flag is set at the end, so the application hears of the files when the list
  // first arrives. A list known from an earlier run is reported by OnInit through
  // RetrieveFileList.
  const bool first = !WasFileListTransferred();
  for (std::size_t i = 0; i < list.size(); ++i) {
    AddDownloadFile(i, list[i]);
    if (i > 0 && first)
      Engine().OnTransferFileInfoRecieved(package, list[i].FileID, list[i].fileSize, list[i].sFileName);
  }
  if (m_dynamicData) m_dynamicData->fileListTransferred(true);
}

// Enters one item under its list number, resuming from stored progress, and updates the overall
// status and sizes to match. Returns 1 when the document was entered before, in which case at most
// its stored size changes, and 0 otherwise.
int CDownloadFile::AddDownloadFile(unsigned long number, const CFileDetails& details) {
  if (number == 0 && m_files.count(0) != 0) {
    if (m_dynamicData && details.fileSize != m_dynamicData->xmlSize()) m_dynamicData->xmlSize(details.fileSize);
    return 1;
  }
  CDownloadFileDetails record;
  record.m_FileID = details.FileID;
  record.m_sFileName = details.sFileName;
  record.m_fileSize = details.fileSize;
  record.m_transferredSize = m_dynamicData ? m_dynamicData->progress(static_cast<unsigned int>(number)) : 0;
  // Stored progress never runs ahead of the bytes on disk.
  if (number != 0 && record.m_transferredSize != 0) {
    // With 800 bytes stored and 500 on disk, 500 counts. A negative size leaves the stored figure
    // alone, so a finished file that has moved away still counts as done, and CheckTempError can
    // report an unfinished one that is missing.
    const long long onDisk = FileTools::GetFileSize(FileTools::GetTmpFileName(details.FileID));
    if (onDisk >= 0 && static_cast<unsigned long long>(onDisk) < record.m_transferredSize)
      record.m_transferredSize = static_cast<unsigned long long>(onDisk);
  }
  if (record.m_transferredSize > record.m_fileSize && number != 0) record.m_transferredSize = 0;
  record.m_status = TDS_SUSPENDED;
  if (m_files.empty()) {
    m_currentFile = m_files.end();
    // -1 means undecided until the first entry settles it. A done entry turns it into completed,
    // and the first unfinished one turns either into suspended, which later done entries leave
    // alone: done, unfinished, done ends as suspended. A pause is kept throughout.
    if (m_status != TDS_PAUSED) m_status = static_cast<TD_STATUS>(-1);
  }
  // An entry already under this number is kept, and m_currentFile points at it either way, as
  // CheckTempError below requires. StartDownload and OnConnectedPeer choose their own starting
  // point afterwards.
  m_currentFile = m_files.emplace(number, record).first;
  const CDownloadFileDetails& stored = m_currentFile->second;
  if (stored.isDone()) {
    m_currentFile->second.m_status = TDS_COMPLETED;
    if (number != 0) {
      m_completedSize += stored.m_fileSize;
      m_transferedSize = m_completedSize;
    } else if (stored.m_fileSize == 0) {
      // A document of size 0 counts as done but brings no list, so it still has to be fetched.
      m_isFileListTransferred = false;
      m_status = TDS_SUSPENDED;
    }
    if (m_status == -1) m_status = TDS_COMPLETED;
  } else {
    if (stored.m_transferredSize != 0 && number != 0 && CheckTempError(FileTools::GetTmpFileName(stored.m_FileID))) {
      LOG_ERROR << "tmp file: " << FileTools::GetTmpFileName(stored.m_FileID) << " is missing!!!";
      m_status = TDS_FILE_WRITE_ERROR;
    } else if (m_status == TDS_COMPLETED || m_status == -1) {
      m_status = TDS_SUSPENDED;
    }
    if (number != 0) m_transferedSize += stored.m_transferredSize;
  }
  return 0;
}

// Goes from the parsed document to the first file: MoveToNextFile marks entry 0 completed and
// requests the next file that is needed. If none is left it has ended the package already, and the
// completed status is kept.
void CDownloadFile::StartDownload() {
  m_currentFile = m_files.find(0);
  int result = MoveToNextFile(eCloseCompleted);
  // Set after MoveToNextFile on purpose. While it is false, the files skipped there are not added
  // to m_completedSize, where AddDownloadFile has counted them already.
  m_isFileListTransferred = true;
  if (m_status == TDS_COMPLETED) return;
  m_status = TDS_SUSPENDED;
  // The details of the first file may have been requested by now. Without a slot the session is
  // closed anyway, and the next connection resumes from the stored list.
  if (!HasFreeSlot()) {
    LOG_DEBUG << CBasicTransfer::m_id << "doesn't have free slot, close the session";
    m_status = TDS_SUSPENDED;
    Close(eCloseNoDownloadSlot);
  } else {
    m_status = TDS_CONNECTED;
    if (result != 0) LOG_ERROR << CBasicTransfer::m_id << " RequestFileDetails failed";
  }
}

// Finishes the current file with the given reason and requests details of the next one needed.
// Past the last file it settles the package's outcome, reports it and closes the session. Returns
// the status of the request, or 0 when none was made.
int CDownloadFile::MoveToNextFile(CCloseReason reason) {
  if (m_currentFile == m_files.end()) return 0;
  CDownloadFileDetails& record = m_currentFile->second;
  if (reason == eCloseCompleted) {
    // The document is not among the files the application was told of, so its completion is not
    // reported.
    if (m_currentFile->first != 0) Engine().OnDownloadFileCompleted(m_packageUID, record.m_FileID, false);
    record.m_transferredSize = record.m_fileSize;
    record.m_status = TDS_COMPLETED;
    record.m_problem = TDP_NONE;
    if (m_isFileListTransferred && m_currentFile->first != 0) {
      m_completedSize += record.m_fileSize;
      ShowProgress(m_completedSize);
    }
  }
  LOG_DEBUG << CBasicTransfer::m_id << " " << record.m_sFileName;
  ++m_currentFile;
  // A file that arrived whole before (ahead of one the sender did not have,
  // in this run or one before a restart) is never asked for again: it may be
  // in its place already, and its data would only come a second time.
  // An empty file is asked for all the same: it is done from the start.
  while (m_currentFile != m_files.end() && m_currentFile->first != 0 && m_currentFile->second.m_fileSize != 0 &&
         m_currentFile->second.isDone() && m_currentFile->second.m_status == TDS_COMPLETED) {
    if (m_isFileListTransferred) {
      m_completedSize += m_currentFile->second.m_fileSize;
      ShowProgress(m_completedSize);
    }
    ++m_currentFile;
  }
  if (m_currentFile == m_files.end()) {
    // A first verdict from the last file alone; the loop over the entries below corrects it when
    // an earlier file failed.
    if (reason == eCloseCompleted) {
      LOG_DEBUG << CBasicTransfer::m_id << " download package completed";
      m_status = TDS_COMPLETED;
    } else if (!DSTools::IsFinalStatus(m_status) && m_status != TDS_FILE_WRITE_ERROR) {
      // Some file did not arrive: the package ends in that file's failure.
      m_status = reason == eCloseFileNotFound ? TDS_FILE_NOT_FOUND : TDS_FILE_READ_ERROR;
    }
    // Only a whole package is reported completed. A file the sender could
    // not read outweighs one it did not have, whichever came last, as the
    // sender counts it too.
    if (m_status == TDS_COMPLETED || m_status == TDS_FILE_NOT_FOUND || m_status == TDS_FILE_READ_ERROR) {
      TD_STATUS outcome = TDS_COMPLETED;
      // With one file not found, one unreadable and the last one complete, the first verdict is
      // completed, the outcome becomes a read error, and the sender hears eCloseFileError. The
      // document does not count.
      for (const auto& entry : m_files) {
        if (entry.first == 0 || entry.second.m_status == TDS_COMPLETED) continue;
        if (entry.second.m_status != TDS_FILE_NOT_FOUND) outcome = TDS_FILE_READ_ERROR;
        else if (outcome == TDS_COMPLETED) outcome = TDS_FILE_NOT_FOUND;
      }
      // An outcome of completed replaces the status only when the last reason was completion too,
      // so a failure is not turned into success because no listed file shows one.
      if (outcome != TDS_COMPLETED || reason == eCloseCompleted) m_status = outcome;
    }
    // On disk before anyone hears of the end: the close below may never
    // leave, and the sender is then told later.
    if (m_status == TDS_COMPLETED) {
      Engine().RecordCompletion(m_packageUID, m_userUID);
      Engine().OnDownloadPackageCompleted(m_packageUID, CBasicTransfer::m_id, false);
    }
    // The sender learns how the package ended, not how its last file did.
    CCloseReason close = reason;
    if (m_status == TDS_COMPLETED) close = eCloseCompleted;
    else if (m_status == TDS_FILE_NOT_FOUND) close = eCloseFileNotFound;
    else if (m_status == TDS_FILE_READ_ERROR) close = eCloseFileError;
    CloseSession(close);
    return 0;
  }
  // The same check as on connecting, made for the next file before its details are requested.
  if (CheckTempError(FileTools::GetTmpFileName(m_currentFile->second.m_FileID))) {
    m_status = TDS_FILE_WRITE_ERROR;
    Close(eCloseFileError);
    return 0;
  }
  LOG_DEBUG << CBasicTransfer::m_id << " " << m_currentFile->second.m_sFileName;
  EStatus result = RequestFileDetails(m_packageUID, m_currentFile->second.m_FileID);
  if (result != eSuccess) LOG_ERROR << CBasicTransfer::m_id << " RequestFileDetails failed";
  return result;
}

// Decides at start-up whether the stored package document can be used. If so, its files are
// entered from it; if not, entry 0 is set up so that the next session fetches the document from
// the beginning.
void CDownloadFile::LookUpStoredXml() {
  CFileDetails details;
  details.FileID = m_packageUID;
  const bool found = FileTools::GetXmlFileDetails(details, kDownloads);
  const unsigned long long expected = m_dynamicData ? m_dynamicData->xmlSize() : 0;
  // The document must exist, hold something, be no shorter than its recorded size and have been
  // taken over completely before. A document alone is not enough, as the run may have ended before
  // its list was stored.
  if (!found || details.fileSize == 0 || details.fileSize < expected || !WasFileListTransferred()) {
    m_isFileListTransferred = false;
    details.sFileName = FileTools::GetXmlFileName(m_packageUID, kDownloads);
    // With 5000 bytes recorded and 3000 on disk, the entry gets size 5000 and progress 0. In the
    // other cases the size is 0 until OnReplyFile learns it from the sender.
    details.fileSize = found && details.fileSize < expected ? expected : 0;
    AddDownloadFile(0, details);
    auto record = m_files.find(0);
    if (record != m_files.end()) {
      // Start the small document again rather than trust a torn one.
      record->second.m_transferredSize = 0;
      if (m_dynamicData) m_dynamicData->progress(0, 0);
    }
    return;
  }
  m_isFileListTransferred = true;
  std::vector<CFileDetails> list{details};
  UID package;
  if (CXmlHelper::ParseXMLFile(details.sFileName, list, package, false)) UpdateFromFileList(list, m_packageUID);
}

// Restores a download from its stored state. The data object has to be made first, since the peer,
// the pause and the file list flag are all read from it.
void CDownloadFile::OnInit(const UID& package) {
  m_dynamicData.reset(new CTransferDynamicData(package, CBasicTransfer::m_id, TT_DOWNLOAD));
  m_packageUID = package;
  m_userUID = m_dynamicData->peerGuid();
  // Set before the file list is loaded: AddDownloadFile keeps a paused status but works out any
  // other one anew.
  if (m_dynamicData->pause()) m_status = TDS_PAUSED;
  try {
    LookUpStoredXml();
  } catch (...) {
    LOG_ERROR << CBasicTransfer::m_id << "CDownloadFile - ParseXMLFile reaching catch(...)";
  }
  // Report the known file list to the application (start-up thread).
  if (m_isFileListTransferred) RetrieveFileList();
}

bool CDownloadFile::IsPaused() const { return m_dynamicData && m_dynamicData->pause(); }

// Changes the stored flag, which outlives this run. m_status is left to the caller.
void CDownloadFile::SetPaused(bool paused) {
  if (m_dynamicData) m_dynamicData->pause(paused);
}

// Tries whether the file that failed can be opened again. On success the download leaves its error
// status, and true is returned; when the file is still missing or will not open, the write error
// stays.
bool CDownloadFile::TryToResetError() {
  LOG_DEBUG << "Try to reset " << CBasicTransfer::m_id;
  // Without entries there is no file to test, so the download is simply woken.
  if (m_files.empty()) return Engine().WakeDownload(CBasicTransfer::m_id), true;
  // The download goes on at its first file not done, which is the one that
  // failed; the position may have moved past it. Checking another file would
  // start a download that fails again at once, over and over.
  m_currentFile = m_files.begin();
  while (m_currentFile != m_files.end() && m_currentFile->second.isDone()) ++m_currentFile;
  if (m_currentFile == m_files.end()) return false;
  const std::string path = CurrentPath();
  if (CheckTempError(path)) {
    m_status = TDS_FILE_WRITE_ERROR;
    return false;
  }
  // The open is a trial and is undone at once. OnReplyFile opens the file again when data is about
  // to come.
  m_fileHandler.Close();
  m_fileHandler.SetName(path);
  if (m_fileHandler.open()) {
    m_fileHandler.Close();
    // Either way the error is gone; the engine is asked to wake the download only when a slot is
    // free for it.
    if (HasFreeSlot()) {
      m_status = TDS_SUSPENDED;
      Engine().WakeDownload(CBasicTransfer::m_id);
    } else {
      m_status = TDS_SUSPENDED;
    }
    return true;
  }
  m_status = TDS_FILE_WRITE_ERROR;
  return false;
}

// With no current file, IsCurrentFile answers false, so a chunk that still arrives closes the
// session instead of being written.
void CDownloadFile::RemoveFiles() {
  m_fileHandler.Close();
  m_currentFile = m_files.end();
}

// Deletes the stored document and the data file. The data object closes its file before that file
// is removed, and eInStore is cleared last, once both have been dealt with.
void CDownloadFile::RemoveFromDB() {
  const std::string xml = FileTools::GetXmlFileName(m_packageUID, kDownloads);
  if (FileTools::IsFileExist(xml)) FileTools::FileRemove(xml);
  if (m_dynamicData) {
    m_dynamicData->fileclose(true);
    const std::string ddt = FileTools::GetDataFileName(m_packageUID, kDownloads);
    if (FileTools::IsFileExist(ddt)) FileTools::FileRemove(ddt);
  }
  ResetDisposedBit(eInStore);
}

// Renames files from the old temporary naming to the current one. The handler is closed first so
// that none is renamed while open here. Entries without an old file are skipped, so a repeated
// call does no harm.
void CDownloadFile::RelocateFiles() {
  m_fileHandler.Close();
  for (const auto& entry : m_files) {
    const std::string old = FileTools::GetOldTmpFileName(entry.second.m_FileID);
    if (FileTools::IsFileExist(old)) FileTools::FileRename(old, FileTools::GetTmpFileName(entry.second.m_FileID));
  }
}

// Reports the files to the application again from the entries in memory, leaving out the document.
// Returns false while there is no list.
bool CDownloadFile::RetrieveFileList() {
  if (!m_isFileListTransferred) return false;
  for (const auto& entry : m_files) {
    if (entry.first == 0) continue;
    Engine().OnTransferFileInfoRecieved(m_packageUID, entry.second.m_FileID, entry.second.m_fileSize,
                                        entry.second.m_sFileName);
  }
  return true;
}

void CDownloadFile::Sync(bool on) {
  if (m_dynamicData) m_dynamicData->sync(on);
}

bool CDownloadFile::Sync() const { return m_dynamicData && m_dynamicData->sync(); }

// TDP_NONE is the answer both for a file without a problem and for an id the package does not
// list.
TD_FILE_PROBLEM CDownloadFile::FileProblem(const UID& file) const {
  for (const auto& entry : m_files)
    if (entry.first != 0 && entry.second.m_FileID == file) return entry.second.m_problem;
  return TDP_NONE;
}

// Both tests are needed: after the last chunk the byte count is full, but the status follows
// later, with the end of the segment. An unknown id gives false, and so does the document's entry.
bool CDownloadFile::IsFileDone(const UID& file) const {
  for (const auto& entry : m_files)
    if (entry.first != 0 && entry.second.m_FileID == file)
      return entry.second.m_status == TDS_COMPLETED && entry.second.isDone();
  return false;
}
