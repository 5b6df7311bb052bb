// Pausing, resuming, sleeping, cancelling and relocating single transfers,
// asked for by the application or by the engine itself.

#include "FileTransfer/DSTools.h"
#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferManager.h"
#include "TransportManager/TransportManager.h"
#include "main/SettingsManager.h"
#include "sti/Logger.h"

using SVTools::DSTools;
using SVTools::StringTools;

namespace {

// Must stay the same 16-byte array type that the class declares, or the definitions of
// GetUploadPriority and SetUploadPriority below no longer match it.
typedef sti::arrayx<unsigned char, 16> UID;

}  // namespace

// ---- downloads -------------------------------------------------------------------

bool CTransferManager::CancelDownload(unsigned long id) {
  // Removes a download at the local user's side: stops its link, tells the sender, deletes files
  // and record. NotifyCancelDownload is the variant that sends no notification and spares a
  // completed download. False means id 0 or no such element.
  CEngineGuard guard;
  LOG_DEBUG << "Cancel Download " << id;
  if (id == 0) return false;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) {
    LOG_ERROR << "missing Element " << id;
    return false;
  }
  const UID user = download->GetUserUID();
  const UID package = download->GetPackageUID();
  {
    // m_Mutex covers just the map of pending links and its Save; the scope ends before the link is
    // closed and the peer is told.
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    auto pending = m_PendingDirectLinks.find(StringTools::UID2String(package, false));
    if (pending != m_PendingDirectLinks.end()) {
      m_PendingDirectLinks.erase(pending);
      Save();
    }
  }
  // Read before the status becomes TDS_REMOVED: whether a link has to be closed and whether the
  // sender is told both depend on the state the download was in.
  const TD_STATUS s = download->GetStatus();
  download->SetStatus(TDS_REMOVED);
  if (DSTools::IsActive(s))
    Links().CancelDownload(package, eCloseRemoved);
  // "3" announces the removal. A completed download goes without it: the transfer is over and only
  // the local entry disappears.
  if (s != TDS_COMPLETED) SendOnlineStatusNotification(user, package, "3", 0);
  download->SetStatus(TDS_REMOVED);
  download->RemoveFiles();
  download->RemoveFromDB();
  // The index lets go of the element last; the shared pointer held here keeps the object usable
  // until the method returns.
  m_Index.DeleteDownload(id);
  return true;
}

// Drops a download without sending "3" to the other side. Returns true only for a completed
// download, which keeps its status, files and record; false covers both an unknown id and a
// download that was removed here.
bool CTransferManager::NotifyCancelDownload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "Notify Cancel Download " << id;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) {
    LOG_ERROR << "Missing element " << id;
    return false;
  }
  const TD_STATUS s = download->GetStatus();
  if (DSTools::IsActive(s))
    Links().CancelDownload(download->GetPackageUID(), eCloseRemoved);
  if (s == TDS_COMPLETED) return true;
  download->SetStatus(TDS_REMOVED);
  // Forgotten on disk too, so a restart does not bring it back; the files
  // received so far stay where they are.
  download->RemoveFiles();
  download->RemoveFromDB();
  m_Index.DeleteDownload(id);
  return false;
}

// Closes an active link with eClosePaused, then marks the download paused. The value travels only
// in the "1" notification, so with silent set it has no effect. A download in a final status is
// left untouched and gives false.
bool CTransferManager::PauseDownload(unsigned long id, int value, bool silent) {
  CEngineGuard guard;
  LOG_DEBUG << "Pause Download start " << id;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) {
    LOG_ERROR << "Missing element " << id;
    return false;
  }
  const TD_STATUS s = download->GetStatus();
  if (DSTools::IsFinalStatus(s)) {
    LOG_DEBUG << "Final Status " << id;
    return false;
  }
  if (DSTools::IsActive(s)) {
    Links().CancelDownload(download->GetPackageUID(), eClosePaused);
  } else {
    LOG_DEBUG << "Not Active Status " << id;
  }
  download->SetStatus(TDS_PAUSED);
  download->SetPaused(true);
  if (!silent) SendOnlineStatusNotification(download->GetUserUID(), download->GetPackageUID(), "1", value);
  LOG_DEBUG << "Pause Download DONE " << id;
  return true;
}

// Suspends an active download without setting the paused flag or sending a notification.
// ResumeDownload does not wake it, since that one acts on TDS_PAUSED alone.
bool CTransferManager::SleepDownload(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download || !DSTools::IsActive(download->GetStatus())) return false;
  download->SetStatus(TDS_SUSPENDED);
  Links().CancelDownload(download->GetPackageUID(), eCloseNoReason);
  return true;
}

// Takes a download out of TDS_PAUSED: with a free slot it connects at once, without one it becomes
// TDS_SUSPENDED. Both outcomes return true, so true does not mean that a session was started.
bool CTransferManager::ResumeDownload(unsigned long id, bool silent) {
  CEngineGuard guard;
  LOG_DEBUG << "Resume Download:#" << id;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) {
    LOG_ERROR << "Missing element:#" << id;
    return false;
  }
  // Cleared before the status is checked, so the flag is gone even when the download turns out not
  // to be paused and the call returns false.
  download->SetPaused(false);
  if (download->GetStatus() != TDS_PAUSED) return false;
  const bool free = HasFreeDownloadSlots(id);
  if (free) {
    download->SetStatus(TDS_CONNECTING);
    StartDownloadSession(download);
  } else {
    LOG_DEBUG << "no free slot: " << id;
    download->SetStatus(TDS_SUSPENDED);
  }
  // The last argument tells the sender which way it went: 0 when a slot was free and the session
  // was started, 1 when the download has to wait.
  if (!silent) SendOnlineStatusNotification(download->GetUserUID(), download->GetPackageUID(), "2", free ? 0 : 1);
  return true;
}

// True says that the download exists, not that its files were moved: RelocateFiles reports nothing
// back here.
bool CTransferManager::RelocateDownload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "RelocateDownload " << id;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) return false;
  download->RelocateFiles();
  return true;
}

bool CTransferManager::RetrieveDownloadFileList(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  return download && download->RetrieveFileList();
}

// Restarts a download by a pause and a resume, both silent, so that the peer gets a single "4"
// instead of "1" and "2". Their results are not looked at: true means only that the element was
// found. Both take CEngineGuard again while it is held here, so the guard has to nest.
bool CTransferManager::Reconnect(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) {
    LOG_ERROR << "Download element not found " << id;
    return false;
  }
  const UID package = download->GetPackageUID();
  const UID peer = download->GetUserUID();
  PauseDownload(id, 0, true);
  Activate(true);
  SendOnlineStatusNotification(peer, package, "4", 0);
  Activate(true);
  ResumeDownload(id, true);
  Activate(true);
  return true;
}

// ---- uploads ---------------------------------------------------------------------

bool CTransferManager::CancelUpload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "CancelUpload " << id;
  if (id == 0) return false;
  {
    // Done before the upload is looked up, so an id that has only a tracker or a pending link is
    // forgotten too, although the call then returns false. Save runs only if a pending link was
    // really erased.
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    m_PrefetchTrackers.erase(id);
    if (m_PendingUploadLinks.erase(id) != 0) Save();
  }
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) {
    LOG_DEBUG << "element Missig " << id;
    return false;
  }
  const UID user = upload->GetUserUID();
  const UID package = upload->GetPackageUID();
  // The earlier status decides whether a link is closed and the receiver told; after the next line
  // it could no longer be read from the upload.
  const TD_STATUS s = upload->GetStatus();
  upload->SetStatus(TDS_REMOVED);
  if (DSTools::IsActive(s))
    Links().CancelUpload(package, eCloseRemoved);
  if (s != TDS_COMPLETED) SendOnlineStatusNotification(user, package, "3", 0);
  upload->RemoveFromDB();
  m_Index.DeleteUpload(id);
  return true;
}

// Ends an upload without sending "3" back. Any active link is closed first, whatever follows; then
// a completed upload stays as it is, an open offer only loses its receiver, and anything else is
// removed from disk and index.
void CTransferManager::NotifyCancelUpload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "Notify CancelUpload " << id;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) return;
  const TD_STATUS s = upload->GetStatus();
  if (DSTools::IsActive(s))
    Links().CancelUpload(upload->GetPackageUID(), eCloseRemoved);
  if (s == TDS_COMPLETED) return;
  if (upload->IsOpenOffer()) {
    // One requester of an offer to whoever asks gives up its transfer, not
    // the share: the offer stays for the next one.
    upload->ReleaseReceiver();
    return;
  }
  upload->SetStatus(TDS_REMOVED);
  // Forgotten on disk too, so a restart does not offer it again.
  upload->RemoveFromDB();
  m_Index.DeleteUpload(id);
}

// Pauses an upload that is not in a final status. Unlike PauseDownload it sets the status before
// closing the link, and closes it for IsRunning rather than IsActive. With byPeer set no "1" is
// sent, so a pause is not echoed to the side that asked for it.
bool CTransferManager::PauseUpload(unsigned long id, bool byPeer) {
  CEngineGuard guard;
  LOG_DEBUG << "Pause Upload - start " << id;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) {
    LOG_ERROR << "Missing element " << id;
    return false;
  }
  const TD_STATUS s = upload->GetStatus();
  if (DSTools::IsFinalStatus(s)) {
    LOG_DEBUG << "Final Status " << id;
    return false;
  }
  upload->SetStatus(TDS_PAUSED);
  upload->SetPaused(true);
  if (DSTools::IsRunning(s)) {
    Links().CancelUpload(upload->GetPackageUID(), eClosePaused);
  } else {
    LOG_DEBUG << "Not running " << id;
  }
  if (!byPeer) SendOnlineStatusNotification(upload->GetUserUID(), upload->GetPackageUID(), "1", 0);
  return true;
}

// Puts a paused upload back in line without starting a session itself. With a free slot an
// approved upload becomes TDS_PENDING and an unapproved one TDS_AWAITING; without a slot either
// becomes TDS_SUSPENDED. The paused flag is cleared even when the call then returns false.
bool CTransferManager::ResumeUpload(unsigned long id, bool byPeer) {
  CEngineGuard guard;
  LOG_DEBUG << "ResumeUpload " << id;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) return false;
  const UID package = upload->GetPackageUID();
  const UID user = upload->GetUserUID();
  const TD_STATUS s = upload->GetStatus();
  upload->SetPaused(false);
  if (DSTools::IsFinalStatus(s)) return false;
  if (s != TDS_PAUSED) {
    LOG_ERROR << "resume while unpaused";
    return false;
  }
  const bool free = HasFreeUploadSlots();
  if (free)
    upload->SetStatus(upload->IsApproved() ? TDS_PENDING : TDS_AWAITING);
  else
    upload->SetStatus(TDS_SUSPENDED);
  // An upload with a zero user id has no receiver to look up or notify; its new status is all that
  // changes.
  if (!IsZeroUID(user)) {
    Links().UserIDRequest(user, package);
    if (!byPeer) {
      LOG_DEBUG << "sent resumed notification: package:" << StringTools::fid2str(package)
                << ", user: " << StringTools::fid2str(user);
      SendOnlineStatusNotification(user, package, "2", free ? 0 : 1);
    }
  }
  return true;
}

// Returns true for every upload that exists, even one that was not running and is left unchanged;
// SleepDownload returns false in that case.
bool CTransferManager::SleepUpload(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) {
    LOG_ERROR << "Missing element " << id;
    return false;
  }
  if (DSTools::IsRunning(upload->GetStatus())) {
    upload->SetStatus(TDS_SUSPENDED);
    Links().CancelUpload(upload->GetPackageUID(), eCloseNoReason);
  }
  return true;
}

// The priority comes from the bandwidth setting alone and is the same for every id: 0 gives
// ePriority3, 2 gives ePriority0, and 1 or any unexpected value falls to ePriority2.
int CTransferManager::GetUploadPriority(const UID&) {
  switch (CSettingsManager::Singleton::Instance()->m_BandWidth.load()) {
    case 0:
      return CTransportManager::ePriority3;
    case 2:
      return CTransportManager::ePriority0;
    default:
      return CTransportManager::ePriority2;
  }
}

// Hands the priority straight to the links; the stored upload is neither looked up nor changed.
bool CTransferManager::SetUploadPriority(const UID& id, int priority) {
  return Links().SetUploadPriority(id, priority);
}
