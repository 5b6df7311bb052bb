// What the two engines of a transfer tell each other (peer events carried by
// user messages), the statuses the application relays, and the plain and
// queued user messages.

#include "FileTransfer/DSTools.h"
#include "FileTransfer/PeerEvent.h"
#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferManager.h"
#include "main/SettingsManager.h"
#include "sti/Logger.h"

using SVTools::DSTools;
using SVTools::StringTools;

namespace {

typedef sti::arrayx<unsigned char, 16> UID;

UID MyGUID() { return CSettingsManager::Singleton::Instance()->GetMyGUID(); }

}  // namespace

// ---- received peer events -------------------------------------------------------

bool CTransferManager::HandlePeerEvent(const std::string& text, const UID& from) {
  const CPeerEvent event = CPeerEvent::Read(text);
  if (event.m_Kind == CPeerEvent::ePathRequest) {
    // Would share any local file a peer names; this system never sends it.
    LOG_ERROR << "path request refused from " << StringTools::fid2str(from);
    return true;
  }
  if (event.m_Kind != CPeerEvent::eTransfer) return false;
  CEngineGuard guard;
  TTransferType kind = TT_UPLOAD;
  unsigned long id = m_Index.PackageUID2ID(event.m_Package, kind);
  bool upload = id != 0;
  if (!upload) {
    kind = TT_DOWNLOAD;
    id = m_Index.PackageUID2ID(event.m_Package, kind);
  }
  // The sender of a package received whole asks after it: it did not hear
  // the end, and is told (the download may be gone already).
  if (!upload && event.m_Code == '5') {
    std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
    if ((!download || download->GetStatus() == TDS_COMPLETED) && AnswerWithCompletion(event.m_Package, from))
      return true;
  }
  if (id == 0) return true;
  // Only the transfer's own peer may steer it.
  UID peer;
  if (upload) {
    std::shared_ptr<CUploadFile> transfer = UploadStorage::Accessor().GetElement(id);
    if (!transfer) return true;
    peer = transfer->GetUserUID();
  } else {
    std::shared_ptr<CDownloadFile> transfer = DownloadStorage::Accessor().GetElement(id);
    if (!transfer) return true;
    peer = transfer->GetUserUID();
  }
  if (peer != from) {
    LOG_ERROR << "event for " << id << " from a user who is not its peer: " << StringTools::fid2str(from);
    return true;
  }
  switch (event.m_Code) {
    case '1':
      upload ? NotifyPauseUpload(id, event.m_Value) : NotifyPauseDownload(id, event.m_Value);
      break;
    case '2':
      upload ? NotifyResumeUpload(id, event.m_Value) : NotifyResumeDownload(id, event.m_Value);
      break;
    case '3':
      if (upload)
        NotifyCancelUpload(id);
      else
        NotifyCancelDownload(id);
      break;
    case '4':
      NotifyReconnect(id);
      break;
    case '5':
      upload ? NotifyOnlineUpload(id) : NotifyOnlineDownload(id);
      break;
    case '6':
      upload ? NotifyOfflineUpload(id) : NotifyOfflineDownload(id);
      break;
    case '7':
      if (upload)
        NotifyInReceiverQueue(id);
      else
        NotifyInSenderQueue(id);
      break;
    default:
      break;
  }
  return true;
}

bool CTransferManager::NotifyPauseUpload(unsigned long id, int value) {
  CEngineGuard guard;
  LOG_DEBUG << "NotifyPauseUpload:" << id << " PR=" << value;
  bool result = false;
  if (std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id)) {
    if (!DSTools::IsFinalStatus(upload->GetStatus())) {
      if (DSTools::IsRunning(upload->GetStatus()))
        Links().CancelUpload(upload->GetPackageUID(), eClosePaused);
      upload->SetStatus(TDS_PAUSED_BY_PEER);
      result = true;
    }
  } else {
    LOG_ERROR << "CTransferManager::NotifyPauseUpload: pID not found!!! " << id;
    return false;
  }
  Activate(true);
  return result;
}

bool CTransferManager::NotifyPauseDownload(unsigned long id, int value) {
  CEngineGuard guard;
  LOG_DEBUG << "NotifyPauseDownload:" << id << " PR=" << value;
  bool result = false;
  if (std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id)) {
    if (!DSTools::IsFinalStatus(download->GetStatus())) {
      if (DSTools::IsRunning(download->GetStatus()))
        Links().CancelDownload(download->GetPackageUID(), eClosePaused);
      download->SetStatus(TDS_PAUSED_BY_PEER);
      result = true;
    }
  } else {
    LOG_ERROR << "CTransferManager::NotifyPauseDownload: pID not found!!! " << id;
    return false;
  }
  Activate(true);
  return result;
}

bool CTransferManager::NotifyResumeUpload(unsigned long id, int noFreeSlot) {
  CEngineGuard guard;
  LOG_DEBUG << "NotifyResumeUpload:" << id << " NFS=" << noFreeSlot;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) {
    LOG_ERROR << "CTransferManager::NotifyResumeUpload: pID not found!!! " << id;
    return false;
  }
  if (upload->GetStatus() != TDS_PAUSED_BY_PEER) return false;
  if (!HasFreeUploadSlots())
    upload->SetStatus(TDS_SUSPENDED);
  else if (noFreeSlot != 0)
    upload->SetStatus(TDS_NO_FREE_SLOTS);
  else
    upload->SetStatus(upload->IsApproved() ? TDS_PENDING : TDS_AWAITING);
  return true;
}

bool CTransferManager::NotifyResumeDownload(unsigned long id, int noFreeSlot) {
  CEngineGuard guard;
  LOG_DEBUG << "NotifyResumedDownload:" << id << " NFS=" << noFreeSlot;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) {
    LOG_ERROR << "CTransferManager::NotifyResumedDownload: pID not found!!! " << id;
    return false;
  }
  if (download->GetStatus() != TDS_PAUSED_BY_PEER) return false;
  if (!HasFreeDownloadSlots(id) || m_ConnectionState != VE2Service::eConnected) {
    download->SetStatus(TDS_SUSPENDED);
    SendOnlineStatusNotification(download->GetUserUID(), download->GetPackageUID(), "7", 0);
    return true;
  }
  download->SetStatus(noFreeSlot != 0 ? TDS_NO_FREE_SLOTS : TDS_CONNECTING);
  Links().StartDownload(download->GetUserUID(), download->GetPackageUID(), download.get());
  return true;
}

bool CTransferManager::NotifyReconnect(unsigned long id) {
  CEngineGuard guard;
  if (!UploadStorage::Accessor().GetElement(id)) {
    LOG_ERROR << "Upload element not found " << id;
    return false;
  }
  PauseUpload(id, true);
  Activate(true);
  ResumeUpload(id, true);
  Activate(true);
  return true;
}

bool CTransferManager::NotifyOnlineUpload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "NotifyOnlineUpload " << id;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) {
    LOG_ERROR << "CTransferManager::NotifyOnlineUpload: pID not found!!! " << id;
    return false;
  }
  const TD_STATUS s = upload->GetStatus();
  const bool free = HasFreeUploadSlots();
  const UID user = upload->GetUserUID(), package = upload->GetPackageUID();
  bool result = false;
  if (s == TDS_FILE_NOT_FOUND || s == TDS_PEER_OFFLINE || s == TDS_FILE_READ_ERROR || s == TDS_FILE_WRITE_ERROR) {
    if (upload->IsPaused()) {
      upload->SetStatus(TDS_PAUSED);
      SendOnlineStatusNotification(user, package, "1", -1);
    } else {
      upload->SetStatus(TDS_SUSPENDED);
      if (!free) {
        Links().CancelUpload(package, eCloseNoUploadSlot);
        SendOnlineStatusNotification(user, package, "7", 0);
      }
    }
    result = true;
  } else if (s == TDS_PAUSED) {
    SendOnlineStatusNotification(user, package, "1", -1);
  } else if (s == TDS_SUSPENDED && !free) {
    SendOnlineStatusNotification(user, package, "7", 0);
  }
  LOG_DEBUG << "NotifyOnlineUpload END " << id;
  return result;
}

bool CTransferManager::NotifyOnlineDownload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "NotifyOnlineDownload " << id;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) {
    LOG_ERROR << "CTransferManager::NotifyOnlineDownload: pID not found!!! " << id;
    return false;
  }
  const TD_STATUS s = download->GetStatus();
  const bool free = HasFreeDownloadSlots(id);
  const bool connected = m_ConnectionState == VE2Service::eConnected;
  const UID user = download->GetUserUID(), package = download->GetPackageUID();
  bool result = false;
  if (s == TDS_FILE_NOT_FOUND || s == TDS_PEER_OFFLINE || s == TDS_FILE_READ_ERROR || s == TDS_FILE_WRITE_ERROR) {
    if (download->IsPaused()) {
      LOG_DEBUG << "NotifyOnlineDownload->IsPaused, " << id;
      download->SetStatus(TDS_PAUSED);
      SendOnlineStatusNotification(user, package, "1", -1);
    } else if (free && connected) {
      LOG_DEBUG << "NotifyOnlineDownload HasFreeDlSlot AND isConnected " << id;
      download->SetStatus(TDS_CONNECTING);
      Links().StartDownload(user, package, download.get());
    } else {
      LOG_DEBUG << "NotifyOnlineDownload No free slot " << id;
      download->SetStatus(TDS_SUSPENDED);
      SendOnlineStatusNotification(user, package, "7", 0);
    }
    result = true;
  } else if (s == TDS_PAUSED) {
    LOG_DEBUG << "NotifyOnlineDownload->Paused, " << id;
    SendOnlineStatusNotification(user, package, "1", -1);
  } else if (s == TDS_SUSPENDED) {
    LOG_DEBUG << "NotifyOnlineDownload->Suspended, " << id;
    if (!free) SendOnlineStatusNotification(user, package, "7", 0);
  }
  LOG_DEBUG << "NotifyOnlineDownload END " << id;
  return result;
}

bool CTransferManager::NotifyOfflineUpload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "NotifyOfflineUpload " << id;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload || IsZeroUID(upload->GetUserUID())) return false;
  OnPeerOffline(upload->GetUserUID());
  return true;
}

bool CTransferManager::NotifyOfflineDownload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "NotifyOfflineDownload " << id;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download || IsZeroUID(download->GetUserUID())) return false;
  OnPeerOffline(download->GetUserUID());
  return true;
}

void CTransferManager::NotifyInReceiverQueue(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) return;
  const TD_STATUS s = upload->GetStatus();
  if (s == TDS_PENDING || s == TDS_SUSPENDED || s == TDS_PAUSED_BY_PEER)
    upload->SetStatus(HasFreeUploadSlots() ? TDS_NO_FREE_SLOTS : TDS_SUSPENDED);
}

void CTransferManager::NotifyInSenderQueue(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) return;
  const TD_STATUS s = download->GetStatus();
  if (s == TDS_PENDING || s == TDS_SUSPENDED || s == TDS_PAUSED_BY_PEER)
    download->SetStatus(HasFreeDownloadSlots(id) ? TDS_NO_FREE_SLOTS : TDS_SUSPENDED);
}

// ---- statuses the application relays ----------------------------------------------

bool CTransferManager::NotifyUploadStatus(unsigned long id, int status) {
  CEngineGuard guard;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) {
    LOG_ERROR << id << "-" << status << " Transfer Not found ";
    return false;
  }
  const TD_STATUS local = upload->GetStatus();
  if (DSTools::IsFinalStatus(local)) return true;
  if (status == TDS_REMOVED) {
    NotifyCancelUpload(id);
    return true;
  }
  if (status == TDS_PAUSED) return NotifyPauseUpload(id, 0);
  if (local == TDS_PAUSED_BY_PEER) return NotifyResumeUpload(id, 0);
  LOG_DEBUG << id << "-" << status << " status notification ignored ";
  return false;
}

bool CTransferManager::NotifyDownloadStatus(unsigned long id, int status) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) {
    LOG_ERROR << id << "-" << status << " Transfer Not found ";
    return false;
  }
  const TD_STATUS local = download->GetStatus();
  if (DSTools::IsFinalStatus(local)) return true;
  if (status == TDS_REMOVED) return NotifyCancelDownload(id);
  if (status == TDS_PAUSED) return NotifyPauseDownload(id, 0);
  if (local == TDS_PAUSED_BY_PEER) return NotifyResumeDownload(id, 0);
  LOG_DEBUG << id << "-" << status << " status notification ignored ";
  return false;
}

// ---- user messages -------------------------------------------------------------------

bool CTransferManager::SendUserMessage(const UID& user, const std::string& text) {
  if (!Links().HasClient()) return false;
  return Links().SendUserMessage(StringTools::UrlEncodeString(text), user, MyGUID());
}

bool CTransferManager::SendUserQueuedMessage(const UID& user, const std::string& text) {
  if (!Links().HasClient()) return false;
  if (text.size() > kMaxQueuedMessageBytes) return false;
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    m_QueuedMessages.emplace(StringTools::fid2str(user), text);
  }
  return Links().UserIDRequest(user, UID());
}

bool CTransferManager::RequestContactInfo(const UID& user) {
  return Links().SendContactRequest(user, MyGUID());
}

void CTransferManager::DeliverQueuedMessage(const UID& user, bool online) {
  sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
  auto queued = m_QueuedMessages.find(StringTools::fid2str(user));
  if (queued == m_QueuedMessages.end()) return;
  const std::string text = queued->second;
  m_QueuedMessages.erase(queued);
  if (online)
    SendUserMessage(user, text);
  else
    Links().SendOfflineMessage(user, MyGUID(), 1, "MSG#" + text);
}
