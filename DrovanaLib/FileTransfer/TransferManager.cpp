/*
 * Turns the application's calls and the messaging service's events into status changes of stored
 * uploads and downloads, and reports back through callback slots. The index gives a transfer its
 * id, a storage holds its object under that id, and Activate is the recurring pass that reads the
 * statuses and starts, wakes, repeats or removes what is due. Init must run first, since it makes
 * the service and loads the stored transfers. Work that changes transfers runs under CEngineGuard,
 * storage locks are taken before m_Mutex, and m_Mutex covers the small shared maps of links,
 * trackers, mails and open questions.
 */
#include "FileTransfer/TransferManager.h"

#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "FileTransfer/DSTools.h"
#include "FileTransfer/FileTools.h"
#include "FileTransfer/PeerEvent.h"
#include "FileTransfer/StringTools.h"
#include "TransportManager/TransportManagerLink.h"
#include "include/xmlhelper/XMLHelper.h"
#include "main/SettingsManager.h"
#include "sti/CpuPairing.h"
#include "sti/Logger.h"
#include "sti/OS.h"
#include "sti/Time.h"

using SVTools::DSTools;
using SVTools::FileTools;
using SVTools::StringTools;

namespace {

typedef sti::arrayx<unsigned char, 16> UID;

CSettingsManager& Settings() { return *CSettingsManager::Singleton::Instance(); }

// Incoming data sessions waiting for their first request.
constexpr std::size_t kMaxPlaceholders = 64;

// Host code runs with every processor the process may use, also when the
// calling thread is held to one for the data path: what it starts (a
// thread, a child process) keeps the processors it starts with.
template <class Callback, class... Args>
void Fire(const std::atomic<Callback>& slot, Args... args) {
  // Read once into a local, so the null test and the call use the same pointer even when DeInit
  // clears the slot on another thread in between.
  Callback callback = slot.load();
  if (callback == nullptr) return;
  // Made only after the null test, so an unset slot changes nothing, and it lives until the
  // callback has returned.
  sti::CCpuPairing::CHostCall hostCall;
  callback(args...);
}

}  // namespace

// Milliseconds cut to 32 bits, so the value wraps after about 49 days. Ages must be taken as an
// unsigned difference, which stays right across the wrap: from 4294967290 to 5 gives 11.
unsigned int GetTickCount() { return static_cast<unsigned int>(STI_OS::getCurrentTicks()); }

// Whole seconds of the same tick counter, rounded down, so 65999 ms give 65. This is not calendar
// time, and only the difference of two values has a meaning.
time_t MonotonicSeconds() { return static_cast<time_t>(STI_OS::getCurrentTicks() / 1000); }

// The lock is made on the first call, which C++ guards against two threads arriving together. It
// is recursive because methods that hold it call others that take it again.
sti::CRecursiveMutex& EngineLock() {
  static sti::CRecursiveMutex lock;
  return lock;
}

// Gives null when there is no engine yet, so a caller can ask without bringing one into being and
// has to test the result.
CTransferManager* CTransferManager::Existing() { return Singleton::IsCreated() ? Singleton::Instance() : nullptr; }

// The address is noted at once, so that later checks have a value to compare with;
// OnConnectionStateChange renews it at every successful connect.
CTransferManager::CTransferManager() : m_LastDirectLinksTime(MonotonicSeconds()) { m_MyIP = GetMyIP(); }

CTransferManager::~CTransferManager() {
  // DeInit has already stopped the service when m_bDeInitialised is set. Otherwise it is stopped
  // and waited for here, because it was given this object as its event receiver and must not call
  // into members that are being destroyed.
  if (m_Service != nullptr && !m_bDeInitialised) {
    m_Service->shutdown();
    m_Service->wait(0xFFFFFFFFu);
  }
  // The storages are the process's, their transfers this engine's: an engine
  // started after this one (Finalize and a new start in one process) would
  // otherwise find them under the ids its own index hands out again.
  std::map<unsigned long, UploadStorage::Handle> uploads;
  std::map<unsigned long, DownloadStorage::Handle> downloads;
  {
    // The handles are taken out under the storage's lock but let go only when the two maps end
    // with the destructor. By then the lock is free, so no transfer is destroyed while the lock is
    // held here.
    UploadStorage::Accessor accessor;
    uploads = accessor.TakeAll();
  }
  {
    DownloadStorage::Accessor accessor;
    downloads = accessor.TakeAll();
  }
}

// Only the first local address counts, and 0 stands for none. Losing the network while connected
// therefore also shows as a changed address in CheckMyIPAndReconnect.
unsigned int CTransferManager::GetMyIP() {
  std::vector<unsigned int> addresses;
  if (STI_OS::getLocalIPs(addresses) != eSuccess || addresses.empty()) return 0;
  LOG_DEBUG << "My IP  = " << STI_OS::getDottedIP(addresses.front());
  return addresses.front();
}

// kind works both ways: the mask to search goes in, the kind found comes out. TT_BOTH for a
// package held as a download comes back as TT_DOWNLOAD, and a miss gives id 0 and TT_NONE, so a
// caller must set it again before another look-up.
unsigned long CTransferManager::PackageUID2ID(const UID& package, TTransferType& kind) const {
  return m_Index.PackageUID2ID(package, kind);
}

// Null without a service, without a link for it, or before that link has started, so users of the
// result test it first.
CTransportManager* CTransferManager::Transport() const {
  if (m_Service == nullptr) return nullptr;
  CTransportManagerLink* link = CTransportManagerLink::OfClient(*m_Service);
  return link != nullptr && link->Started() ? &link->Manager() : nullptr;
}

// Messages and session commands go out through this object, so links put into m_TestLinks let the
// engine run without a service. The pointer is loaded once, to test and use the same one.
IEngineLinks& CTransferManager::Links() {
  IEngineLinks* links = m_TestLinks.load();
  return links != nullptr ? *links : m_ServiceLinks;
}

// ---- the real client and transport manager -----------------------------------

bool CTransferManager::CServiceLinks::HasClient() const { return m_engine.m_Service != nullptr; }

// Without a client the sending methods answer false, just as for a refused send, so callers need
// only one path for failure.
bool CTransferManager::CServiceLinks::UserIDRequest(const UID& user, const UID& package) {
  return m_engine.m_Service != nullptr && m_engine.m_Service->UserIDRequest(user, package);
}

bool CTransferManager::CServiceLinks::SendUserMessage(const std::string& text, const UID& to, const UID& from) {
  return m_engine.m_Service != nullptr && m_engine.m_Service->SendUserMessage(text.c_str(), to, from);
}

bool CTransferManager::CServiceLinks::SendOnlineMessage(const UID& to, unsigned int context, const std::string& text) {
  return m_engine.m_Service != nullptr && m_engine.m_Service->SendOnlineMessage(to, context, text.c_str());
}

bool CTransferManager::CServiceLinks::SendOfflineMessage(const UID& to, const UID& from, unsigned int context,
                                                        const std::string& text) {
  return m_engine.m_Service != nullptr && m_engine.m_Service->SendOfflineMessage(to, from, context, text.c_str());
}

bool CTransferManager::CServiceLinks::SendNotification(unsigned int context, unsigned int deviceType, const UID& to,
                                                      const std::string& xml) {
  return m_engine.m_Service != nullptr && m_engine.m_Service->SendNotification(context, deviceType, to, xml.c_str());
}

bool CTransferManager::CServiceLinks::SendFileInfo(const UID& to, const std::string& link, const UID& from) {
  return m_engine.m_Service != nullptr && m_engine.m_Service->SendFileInfo(to, link.c_str(), from);
}

bool CTransferManager::CServiceLinks::SendContactRequest(const UID& to, const UID& from) {
  return m_engine.m_Service != nullptr && m_engine.m_Service->SendContactRequestMessage(to, from);
}

// Does nothing when no transport has started, and the caller is not told. The download is passed
// as a plain pointer with no share in its ownership, so its handle has to be kept elsewhere.
void CTransferManager::CServiceLinks::StartDownload(const UID& peer, const UID& package, IDownloadCallback* download) {
  if (CTransportManager* transport = m_engine.Transport()) transport->AddDownloadFile(peer, package, download);
}

void CTransferManager::CServiceLinks::CancelDownload(const UID& package, CCloseReason reason) {
  if (CTransportManager* transport = m_engine.Transport()) transport->CancelDownload(package, reason);
}

void CTransferManager::CServiceLinks::CancelUpload(const UID& package, CCloseReason reason) {
  if (CTransportManager* transport = m_engine.Transport()) transport->CancelUpload(package, reason);
}

// The number is cast without a range check, so the caller must pass a value of UploadPriority.
// True means that a started transport took it.
bool CTransferManager::CServiceLinks::SetUploadPriority(const UID& package, int priority) {
  CTransportManager* transport = m_engine.Transport();
  return transport != nullptr &&
         transport->SetUploadPriority(package, static_cast<CTransportManager::UploadPriority>(priority)) == eSuccess;
}

// ---- start-up and shut-down ------------------------------------------------

void CTransferManager::Init(const UID& myGuid, unsigned short localPort, bool localConnection) {
  LOG_DEBUG << "CTransferManager::Init";
  if (m_Service == nullptr) {
    // Installed before the service is made, so the link is in place by the time the client starts.
    CTransportManagerLink::Install();
    m_Service = VE2Service::CIM2Service::Singleton::Instance();
    // Named copies keep the strings alive for as long as Init uses their c_str pointers.
    const std::string lb = Settings().m_LBHost.Get(), hts = Settings().m_HTSHost.Get(),
                      hs = Settings().m_HSHost.Get();
    m_Service->Init(this, myGuid, localPort, localConnection, lb.c_str(), hts.c_str(), hs.c_str(), true);
  }
  // m_bLoaded keeps a second Init from reading the stored transfers over the live ones.
  if (!m_bLoaded) Load();
}

void CTransferManager::Load() {
  CEngineGuard guard;
  // The index has read its files in its own constructor; the walks below give each of its records
  // an object in the storage, under its old id.
  CXmlHelper::LoadTransfer(*this);
  unsigned long id = 0;
  UID package;
  m_Index.MoveFirstUpload();
  while (m_Index.GetNext(id, package) && id != 0) {
    // The accessor lives for one round, so the storage is free again between two records. The new
    // element is fetched back under the same lock that added it.
    UploadStorage::Accessor accessor;
    accessor.AddElement(id);
    accessor.GetElement(id)->OnInit(package);
  }
  // While the service is not connected no slot counts as free, so an approved upload that was
  // pending becomes suspended here, and one that is not approved goes to awaiting unless its
  // status is one CheckUpload preserves.
  CheckUploads();
  m_Index.MoveFirstDownload();
  while (m_Index.GetNext(id, package) && id != 0) {
    std::shared_ptr<CDownloadFile> download;
    {
      DownloadStorage::Accessor accessor;
      accessor.AddElement(id);
      download = accessor.GetElement(id);
    }
    // Run after the storage lock is dropped; the shared handle keeps the download alive meanwhile.
    download->OnInit(package);
  }
  // No session outlives the process, so a status that still says active from the last run is set
  // back to a waiting one before anything is started.
  ResetTransfer();
  LoadCompletions();
  m_bLoaded = true;
}

void CTransferManager::Save() {
  // A failed save is only logged. Callers such as DeInit go on with their remaining steps and are
  // not told.
  try {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    CXmlHelper::SaveTransfer(*this);
  } catch (...) {
    LOG_ERROR << "CTransferManager - Save reaching catch(...)!!!";
  }
}

EStatus CTransferManager::Connect() {
  LOG_DEBUG << "CTransferManager::Connect";
  // Set before the service is asked, because Activate puts the transfers offline while this is
  // false, and it runs as soon as the connected event arrives. It stays set when the request
  // fails, so later passes try again.
  m_bActive = true;
  return m_Service != nullptr ? m_Service->Connect() : eFail;
}

void CTransferManager::Disconnect() {
  LOG_DEBUG << "CTransferManager::Disconnect";
  {
    // Under the guard: a reconnect decided under it has asked the service
    // already, and the service's Disconnect below comes after that ask.
    CEngineGuard guard;
    // Cleared before the service disconnects: the eDisconnected event that follows would otherwise
    // connect again at once.
    m_bActive = false;
    SendOnlineOrOfflineNotifications("6");
  }
  LOG_DEBUG << "Offline notification sent";
  // The guard is free during this pause, so that the notices can leave and events can still be
  // handled before the connection is closed.
  STI_OS::sleep(1000);
  if (m_Service != nullptr) m_Service->Disconnect();
  {
    CEngineGuard guard;
    DeActivate();
  }
  STI_OS::sleep(1000);
}

void CTransferManager::DeActivate() {
  CEngineGuard guard;
  LOG_DEBUG << "CTransferManager::DeActivate";
  // Only transfers that IsRunning accepts are marked. The others keep their status, which says why
  // they wait or how they ended.
  WalkStorage<CDownloadFile>([](unsigned long, std::shared_ptr<CDownloadFile> download) {
    if (DSTools::IsRunning(download->GetStatus())) download->SetStatus(TDS_PEER_OFFLINE);
    return true;
  });
  WalkStorage<CUploadFile>([](unsigned long, std::shared_ptr<CUploadFile> upload) {
    if (DSTools::IsRunning(upload->GetStatus())) upload->SetStatus(TDS_PEER_OFFLINE);
    return true;
  });
  // Objects disposed of by now leave the storages here too, also while the engine is inactive.
  RemoveDisposedAccessors();
}

int CTransferManager::GetConnectionState() const {
  // 0 stands for no service, whatever state was stored last.
  return m_Service == nullptr ? 0 : static_cast<int>(m_ConnectionState.load());
}

void CTransferManager::DeInit() {
  LOG_DEBUG << "CTransferManager::DeInit";
  // The slots are cleared first, so that the steps below start no new call into the application.
  m_DownloadFileCompletedCallback = nullptr;
  m_UploadFileCompletedCallback = nullptr;
  m_DownloadPackageCompletedCallback = nullptr;
  m_UploadPackageCompletedCallback = nullptr;
  m_TransferLinkRecievedCallback = nullptr;
  m_UserInfoRequestRecievedCallback = nullptr;
  m_UserMessageRecievedCallback = nullptr;
  m_TransferRequestRecievedCallback = nullptr;
  m_TransferUserStatusRecievedCallback = nullptr;
  m_TransferFileInfoRecievedCallback = nullptr;
  m_UserStatusRecievedCallback = nullptr;
  // As in Disconnect, this comes before the notices and the logout, so that no event during
  // shut-down reconnects.
  m_bActive = false;
  {
    CEngineGuard guard;
    SendOnlineOrOfflineNotifications("6");
  }
  // From here on KillLoad returns at once, and the sessions end with the service itself.
  m_bShuttingDown = true;
  Save();
  if (m_Service != nullptr && !m_bDeInitialised) {
    m_Service->Logout();
    m_Service->shutdown();
    m_Service->wait(0xFFFFFFFFu);
  }
  // Tells the destructor and a second DeInit that the service has been stopped, so neither shuts
  // it down again.
  m_bDeInitialised = true;
}

// ---- activation, queries and clean-up ----------------------------------------

void CTransferManager::Activate(bool) {
  CEngineGuard guard;
  LOG_DEBUG << "CTransferManager::Activate";
  // True means the address changed and a disconnect was just asked for. The pass ends, because the
  // connection it would work with is going away; the next connected event runs a new one.
  if (CheckMyIPAndReconnect()) return;
  // After a Disconnect a late pass only confirms the offline state and starts nothing.
  if (!m_bActive) {
    DeActivate();
    return;
  }
  if (m_ConnectionState == VE2Service::eConnected) {
    // Downloads that were set to connecting while the service was away.
    std::set<unsigned long> waiting;
    // The swap empties the member first, since StartDownloadSession can insert into it and the
    // loop must not run over a set that changes.
    waiting.swap(m_DownloadsToStart);
    for (unsigned long id : waiting) {
      std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
      // The download may have been paused, removed or finished since it was noted, so only one
      // still connecting is started.
      if (download && download->GetStatus() == TDS_CONNECTING) StartDownloadSession(download);
    }
    // Ids and handles are gathered during the walk and used after it, so that the status changes,
    // messages and further look-ups do not happen inside the walk.
    std::vector<unsigned long> wake;
    std::vector<std::shared_ptr<CDownloadFile> > errors;
    WalkStorage<CDownloadFile>([&](unsigned long id, std::shared_ptr<CDownloadFile> download) {
      const TD_STATUS s = download->GetStatus();
      if (s == TDS_PENDING || s == TDS_SUSPENDED || s == TDS_NO_FREE_SLOTS) wake.push_back(id);
      if (s == TDS_FILE_WRITE_ERROR) errors.push_back(download);
      return true;
    });
    for (unsigned long id : wake) WakeDownload(id);
    for (auto& download : errors) {
      // Only when the error could be cleared does the peer hear "5", that this side is ready
      // again. Otherwise the transfer keeps its error and is tried again in the next pass.
      if (download->TryToResetError()) {
        LOG_DEBUG << "send online download notification";
        SendOnlineStatusNotification(download->GetUserUID(), download->GetPackageUID(), "5", 0);
      }
    }
    std::vector<unsigned long> wakeUploads;
    std::vector<std::shared_ptr<CUploadFile> > uploadErrors;
    WalkStorage<CUploadFile>([&](unsigned long id, std::shared_ptr<CUploadFile> upload) {
      const TD_STATUS s = upload->GetStatus();
      if (s == TDS_SUSPENDED) wakeUploads.push_back(id);
      if (s == TDS_FILE_READ_ERROR || s == TDS_FILE_NOT_FOUND) uploadErrors.push_back(upload);
      return true;
    });
    for (unsigned long id : wakeUploads) WakeUpload(id);
    for (auto& upload : uploadErrors) {
      if (upload->TryToResetError()) {
        LOG_DEBUG << "send online upload notification";
        SendOnlineStatusNotification(upload->GetUserUID(), upload->GetPackageUID(), "5", 0);
      }
    }
    // After the wake-ups, so an upload just moved from suspended to pending gets its first tick in
    // this same pass.
    CheckUploads();
    SendSleepingMails();
    SendPendingDirectLinks();
    ExpireMailsInFlight();
  }
  // The storage locks come before m_Mutex (CheckUpload takes them in that
  // order): the trackers that are due leave the map first, and their
  // uploads are looked at after.
  const time_t now = MonotonicSeconds();
  std::vector<std::pair<unsigned long, CFileLink> > due;
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    for (auto it = m_PrefetchTrackers.begin(); it != m_PrefetchTrackers.end();) {
      // Counted in whole seconds: at an age of 65 the tracker still waits, at 66 it is due.
      if (now - it->second.m_Time <= 65) {
        ++it;
        continue;
      }
      due.emplace_back(it->first, it->second.m_Link);
      it = m_PrefetchTrackers.erase(it);
    }
  }
  for (const auto& entry : due) {
    std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(entry.first);
    // The peer has not asked for the package since it was offered. The offer goes out once more as
    // an online message and is also queued for an offline receiver. The tracker is already erased,
    // so this happens once for it.
    if (upload && !upload->IsRequested() && Links().HasClient()) {
      Links().SendOnlineMessage(entry.second.m_ToUserUID, static_cast<unsigned int>(entry.first),
                                entry.second.ToStringFull());
      SendOfflineQueueMessage(entry.second);
    }
  }
  // Last, so that transfers ended by the steps above are removed in the same pass.
  RemoveDisposedAccessors();
  FreeEndedNotices();
}

// Returns true only when a changed address made it disconnect. Asking for a connection gives
// false, so Activate goes on with its offline work.
bool CTransferManager::CheckMyIPAndReconnect() {
  LOG_INFO << "connection state " << m_ConnectionState.load();
  if (!m_bActive || m_Service == nullptr) return false;
  if (m_ConnectionState == VE2Service::eConnected) {
    const unsigned int ip = GetMyIP();
    if (ip != m_MyIP) {
      const unsigned int previous = m_MyIP;
      // Stored before the disconnect, so the next pass does not take the same change for a new
      // one. m_bActive is still set, and the eDisconnected event therefore connects again from the
      // new address.
      m_MyIP = ip;
      m_Service->Disconnect();
      LOG_INFO << " IP Change Detected, from: " << previous << " to: " << ip << ", assuming network change";
      return true;
    }
  } else if (m_ConnectionState == VE2Service::eDisconnected) {
    // Only the plain disconnected state is acted on. After eFailed the client makes its own
    // attempts, and a Connect here would come on top of them.
    m_Service->Connect();
  }
  return false;
}

void CTransferManager::CheckUploads() {
  CEngineGuard guard;
  WalkStorage<CUploadFile>([this](unsigned long id, std::shared_ptr<CUploadFile> upload) {
    CheckUpload(id, upload);
    return true;
  });
}

// Moves one upload along by its status: final ones are left alone, unapproved ones wait for
// approval, and approved ones switch between pending and suspended as slots come and go.
void CTransferManager::CheckUpload(unsigned long id, std::shared_ptr<CUploadFile>& upload) {
  const TD_STATUS s = upload->GetStatus();
  if (DSTools::IsFinalStatus(s)) return;
  // An upload whose notice mail still waits keeps saying so, and so does one
  // the service reported a failure for: the heartbeat must not hide it.
  if (!upload->IsApproved() && s != TDS_PAUSED && s != TDS_PENDING_EMAIL && s != TDS_EMAIL_ERROR &&
      s != TDS_ERROR) {
    upload->SetStatus(TDS_AWAITING);
    return;
  }
  // This counts running uploads in a walk of its own, inside the walk of CheckUploads, so statuses
  // set earlier in the same pass already count.
  if (HasFreeUploadSlots()) {
    if (s == TDS_PENDING) {
      // The first pass that finds the upload pending only notes the tick. With 20000 noted, a pass
      // at 30000 still waits and one at 30001 tells the peer and asks whether it is online. The
      // tick is not renewed, so later passes repeat this while the upload stays pending.
      auto tick = m_UploadCheckTicks.find(id);
      if (tick == m_UploadCheckTicks.end()) {
        m_UploadCheckTicks[id] = GetTickCount();
      } else if (static_cast<unsigned int>(GetTickCount() - tick->second) > 10000u &&
                 !IsZeroUID(upload->GetUserUID())) {
        SendOnlineStatusNotification(upload->GetUserUID(), upload->GetPackageUID(), "5", 0);
        CheckUserOnline(upload->GetUserUID());
      }
    } else if (s == TDS_SUSPENDED) {
      upload->SetStatus(TDS_PENDING);
      // The wait starts anew, so a tick left from an earlier pending time does not trigger the
      // reminder at once.
      m_UploadCheckTicks[id] = GetTickCount();
    } else {
      m_UploadCheckTicks.erase(id);
    }
  } else if (s == TDS_PENDING || s == TDS_NO_FREE_SLOTS) {
    // Suspended is the status that Activate wakes, so the upload comes back by itself once a slot
    // is free.
    upload->SetStatus(TDS_SUSPENDED);
  }
}

namespace {

// The transfer of an id, a download first.
CBasicTransfer* FindTransfer(unsigned long id, std::shared_ptr<CDownloadFile>& download,
                             std::shared_ptr<CUploadFile>& upload) {
  // The plain pointer returned is valid only while the caller keeps the two handles, which is why
  // they are passed in. Both kinds share one id counter, so an id names at most one of them, and
  // the order decides only which storage is asked first.
  download = CTransferStorage<CDownloadFile>::Accessor().GetElement(id);
  if (download) return download.get();
  upload = CTransferStorage<CUploadFile>::Accessor().GetElement(id);
  return upload.get();
}

}  // namespace

// -1 means that neither storage holds the id.
int CTransferManager::GetStatus(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download;
  std::shared_ptr<CUploadFile> upload;
  if (CBasicTransfer* transfer = FindTransfer(id, download, upload)) return transfer->GetStatus();
  LOG_ERROR << " can't find package ID " << id;
  return -1;
}

// TDP_NONE also answers an unknown id; GetStatus tells that case apart.
int CTransferManager::GetFileProblem(unsigned long id, const UID& file) {
  CEngineGuard guard;
  if (std::shared_ptr<CDownloadFile> download = CTransferStorage<CDownloadFile>::Accessor().GetElement(id))
    return download->FileProblem(file);
  if (std::shared_ptr<CUploadFile> upload = CTransferStorage<CUploadFile>::Accessor().GetElement(id))
    return upload->FileProblem(file);
  return TDP_NONE;
}

bool CTransferManager::IsFileDone(unsigned long id, const UID& file) {
  CEngineGuard guard;
  if (std::shared_ptr<CDownloadFile> download = CTransferStorage<CDownloadFile>::Accessor().GetElement(id))
    return download->IsFileDone(file);
  if (std::shared_ptr<CUploadFile> upload = CTransferStorage<CUploadFile>::Accessor().GetElement(id))
    return upload->IsFileDone(file);
  return false;
}

void CTransferManager::SetStatus(unsigned long id, TD_STATUS status) {
  CEngineGuard guard;
  LOG_DEBUG << "CTransferManager::SetStatus id=" << id << " ,status =" << static_cast<int>(status);
  std::shared_ptr<CDownloadFile> download;
  std::shared_ptr<CUploadFile> upload;
  if (CBasicTransfer* transfer = FindTransfer(id, download, upload)) {
    transfer->SetStatus(status);
    return;
  }
  LOG_ERROR << " can't find package ID " << id;
}

// An unknown id is logged and gives 0.0, so a caller who must know whether the transfer exists
// asks GetStatus.
double CTransferManager::GetTransferSpeed(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download;
  std::shared_ptr<CUploadFile> upload;
  if (CBasicTransfer* transfer = FindTransfer(id, download, upload)) return transfer->GetSpeed();
  LOG_ERROR << " can't find package ID " << id;
  return 0.0;
}

unsigned long long CTransferManager::GetTransferedSize(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download;
  std::shared_ptr<CUploadFile> upload;
  if (CBasicTransfer* transfer = FindTransfer(id, download, upload)) return transfer->GetTransferedSize();
  LOG_ERROR << " can't find package ID " << id;
  return 0;
}

// Counted afresh from the statuses at each call. There is no separate counter that a status change
// would have to keep in step.
long CTransferManager::GetUploadsCount() {
  CEngineGuard guard;
  long count = 0;
  WalkStorage<CUploadFile>([&count](unsigned long, std::shared_ptr<CUploadFile> upload) {
    if (DSTools::IsRunning(upload->GetStatus())) ++count;
    return true;
  });
  return count;
}

long CTransferManager::GetDownloadsCount() {
  CEngineGuard guard;
  long count = 0;
  WalkStorage<CDownloadFile>([&count](unsigned long, std::shared_ptr<CDownloadFile> download) {
    if (DSTools::IsRunning(download->GetStatus())) ++count;
    return true;
  });
  return count;
}

// Sends one upload back to its beginning, unless it is paused in either of two ways: by its
// status, or by the flag behind IsPaused while the status says something else. In the second case
// only the status is put right, and the size already transferred is kept.
void CTransferManager::ResetTransfer(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "reset transfer " << id;
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) {
    LOG_ERROR << "Upload " << id << " doesn't exist";
    return;
  }
  const TD_STATUS s = upload->GetStatus();
  if (s == TDS_PAUSED) {
    LOG_DEBUG << "reset transfer  - paused";
  } else if (!upload->IsPaused()) {
    upload->ResetTransferredSize();
    // "No such transfer" is never a live upload's status: let the checks decide.
    upload->SetStatus(upload->IsApproved() ? TDS_PENDING : TDS_AWAITING);
  } else {
    LOG_DEBUG << "reset transfer  - paused. status = " << static_cast<int>(s);
    upload->SetStatus(TDS_PAUSED);
  }
}

void CTransferManager::ResetTransfer() {
  LOG_DEBUG << "reset all transfer";
  WalkStorage<CDownloadFile>([](unsigned long, std::shared_ptr<CDownloadFile> download) {
    // Suspended is a status that Activate passes to WakeDownload, so these downloads start again
    // once a slot is free.
    if (DSTools::IsActive(download->GetStatus())) download->SetStatus(TDS_SUSPENDED);
    return true;
  });
  WalkStorage<CUploadFile>([](unsigned long, std::shared_ptr<CUploadFile> upload) {
    const TD_STATUS s = upload->GetStatus();
    // An upload whose peer is offline keeps that status, because OnPeerOnline looks for exactly it
    // when the peer returns.
    if (DSTools::IsActive(s) && s != TDS_PEER_OFFLINE) upload->SetStatus(upload->IsApproved() ? TDS_PENDING : TDS_AWAITING);
    return true;
  });
}

CTransferManager::UID CTransferManager::FindUploadPackageByFile(const UID& file) {
  UID found;
  WalkStorage<CUploadFile>([&](unsigned long, std::shared_ptr<CUploadFile> upload) {
    // 0 means the file does not belong to this upload. Returning true goes on with the walk and
    // false ends it, so the first package holding the file wins; with no hit the default UID is
    // returned.
    if (upload->UploadUID2ID(file) == 0) return true;
    found = upload->GetPackageUID();
    return false;
  });
  return found;
}

void CTransferManager::RemoveDisposedAccessors() {
  CEngineGuard guard;
  LOG_DEBUG << "CTransferManager::RemoveDisposedAccessors";
  // Ids are collected first and removed after the walk, since removing an element would change the
  // storage being walked.
  std::set<unsigned long> downloads, uploads;
  WalkStorage<CDownloadFile>([&](unsigned long id, std::shared_ptr<CDownloadFile> download) {
    if (download->IsDisposed()) downloads.insert(id);
    return true;
  });
  for (unsigned long id : downloads) {
    RemoveDownloadAccessor(id);
    LOG_DEBUG << "Delete Download package " << id;
  }
  WalkStorage<CUploadFile>([&](unsigned long id, std::shared_ptr<CUploadFile> upload) {
    if (upload->IsDisposed()) uploads.insert(id);
    return true;
  });
  for (unsigned long id : uploads) {
    RemoveUploadAccessor(id);
    LOG_DEBUG << "Delete Upload package " << id;
  }
  FreeUnboundPlaceholders();
}

// Drops placeholders that no side uses any longer, or that no session took in time. With a
// time-out of 500 ms, one made at tick 1000 stays at 1499 and goes at 1500.
void CTransferManager::FreeUnboundPlaceholders() {
  const unsigned int now = GetTickCount();
  for (auto it = m_Placeholders.begin(); it != m_Placeholders.end();) {
    // The store's bit is masked out, because only the remaining bits tell whether a session or
    // another user still needs the placeholder.
    const int bits = it->second.m_Upload->GetDisposedBits() & ~ITransportCallback::eInStore;
    // One that no session ever took keeps its "session open" bit: it goes
    // after the time-out, never while a session holds it.
    const bool held = (bits & (ITransportCallback::eAttached | ITransportCallback::eConnected)) != 0;
    const bool expired = !held && now - it->second.m_Made >= m_PlaceholderTimeout.load();
    it = bits == 0 || expired ? m_Placeholders.erase(it) : std::next(it);
  }
}

void CTransferManager::RemoveUploadAccessor(unsigned long id) {
  LOG_DEBUG << "RemoveUploadAccessor:" << id;
  // 0 is the index's answer for no record, so there is nothing to remove.
  if (id == 0) return;
  UploadStorage::Accessor().RemoveElement(id);
}

void CTransferManager::RemoveDownloadAccessor(unsigned long id) {
  LOG_DEBUG << "RemoveDownloadAccessor:" << id;
  if (id == 0) return;
  DownloadStorage::Accessor().RemoveElement(id);
}

// Ends the session only. The object, its status and its index record stay for the caller to deal
// with.
void CTransferManager::KillLoad(unsigned long id, CCloseReason reason) {
  if (m_bShuttingDown) return;
  if (std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id)) {
    Links().CancelDownload(download->GetPackageUID(), reason);
    return;
  }
  if (std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id)) {
    Links().CancelUpload(upload->GetPackageUID(), reason);
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    // Without this, Activate would offer the cancelled upload to the peer once more when its
    // tracker falls due.
    m_PrefetchTrackers.erase(id);
    return;
  }
  LOG_ERROR << id << " Not found ";
}

// ---- downloads -------------------------------------------------------------------

bool CTransferManager::AddDownloadFile(const CFileLink& link) {
  CEngineGuard guard;
  TTransferType kind = TT_DOWNLOAD;
  unsigned long id = m_Index.PackageUID2ID(link.m_PackageGuid, kind);
  if (!link.m_bPackage) LOG_ERROR << "FileLink.m_bPackage ignored!!!";
  // The package is already known, so the old transfer is ended before a new one is made: its
  // session is cancelled, its object marked removed and its index record deleted.
  if (id != 0) {
    LOG_DEBUG << "CTransferManager::AddDownloadFile, package id = " << id;
    Links().CancelDownload(link.m_PackageGuid, eCloseRemoved);
    if (std::shared_ptr<CDownloadFile> old = DownloadStorage::Accessor().GetElement(id)) {
      old->SetStatus(TDS_REMOVED);
      old->RemoveFromDB();
    }
    m_Index.DeleteDownload(id);
    // The record just deleted no longer answers the look-up, so each round has one record fewer
    // and the repetition ends with a fresh id.
    return AddDownloadFile(link);
  }
  // Received again from the start: its earlier end is no word to give.
  ForgetCompletion(link.m_PackageGuid);
  id = m_Index.AddDownload(link.m_PackageGuid);
  std::shared_ptr<CDownloadFile> download;
  {
    // The storage is locked only to add and fetch the element; the handle keeps the download alive
    // for the steps after it.
    DownloadStorage::Accessor accessor;
    accessor.AddElement(id);
    download = accessor.GetElement(id);
  }
  download->SetPackageUID(link.m_PackageGuid);
  if (link.m_bSync) download->Sync(true);
  CFileDetails xml;
  // Entry 0 is the package's own list of files, which carries the package GUID as its file id. The
  // files themselves are not known until that list has come.
  xml.FileID = link.m_PackageGuid;
  xml.sFileName = FileTools::GetXmlFileName(link.m_PackageGuid, "Downloads");
  download->AddDownloadFile(0, xml);
  // Set before the session is asked for: if the engine is offline, Activate later starts only
  // noted downloads that still have this status.
  download->SetStatus(TDS_CONNECTING);
  if (!IsZeroUID(link.m_FromUserUID)) download->SetUserUID(link.m_FromUserUID);
  StartDownloadSession(download);
  if (!IsZeroUID(link.m_FromUserUID)) SendOnlineStatusNotification(link.m_FromUserUID, link.m_PackageGuid, "5", 0);
  return true;
}

// Without a connection the id is noted, and Activate starts the download after the next connect.
// The container is a set, so noting an id twice still starts it once.
void CTransferManager::StartDownloadSession(const std::shared_ptr<CDownloadFile>& download) {
  if (m_ConnectionState == VE2Service::eConnected)
    Links().StartDownload(download->GetUserUID(), download->GetPackageUID(), download.get());
  else
    m_DownloadsToStart.insert(download->GetId());
}

bool CTransferManager::HasFreeDownloadSlots(unsigned long id) {
  if (m_ConnectionState != VE2Service::eConnected) return false;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  // A running download already holds its slot and must not be counted against itself. With a limit
  // of 3 and three running, one of those three gets true and a fourth gets false.
  if (download && DSTools::IsRunning(download->GetStatus())) return true;
  return GetDownloadsCount() < Settings().m_MaxDownloads.load();
}

bool CTransferManager::WakeDownload(unsigned long id) {
  CEngineGuard guard;
  std::shared_ptr<CDownloadFile> download = DownloadStorage::Accessor().GetElement(id);
  if (!download) return false;
  const bool listKnown = download->WasFileListTransferred();
  CheckUserOnline(download->GetUserUID());
  const TD_STATUS s = download->GetStatus();
  // A download whose list of files has not come yet may start even when the slots are full; for
  // the others a free slot is required.
  if (HasFreeDownloadSlots(id) || !listKnown) {
    if (s == TDS_SUSPENDED || s == TDS_FILE_NOT_FOUND || s == TDS_NO_FREE_SLOTS || s == TDS_FILE_READ_ERROR ||
        s == TDS_FILE_WRITE_ERROR) {
      download->SetStatus(TDS_CONNECTING);
      Links().StartDownload(download->GetUserUID(), download->GetPackageUID(), download.get());
      return true;
    }
    // With another status, such as pending, only the question about the peer has gone out, and the
    // download is not started from here.
    return false;
  }
  // No slot is free: the peer is told so with "7", except for a suspended download, which would
  // otherwise repeat the message in every pass of Activate.
  if (s != TDS_SUSPENDED) SendOnlineStatusNotification(download->GetUserUID(), download->GetPackageUID(), "7", 0);
  return false;
}

// ---- uploads ---------------------------------------------------------------------

unsigned long CTransferManager::AddUploadFile(const CFileLink& link) {
  CEngineGuard guard;
  LOG_DEBUG << "Package guid = " << StringTools::fid2str(link.m_PackageGuid);
  const unsigned long id = m_Index.AddUpload(link.m_PackageGuid);
  std::shared_ptr<CUploadFile> upload;
  {
    UploadStorage::Accessor accessor;
    accessor.AddElement(id);
    upload = accessor.GetElement(id);
  }
  // Comes before GetXmlFileDetails below, which takes the details of this written list.
  CXmlHelper::CreateXMLFileFromFileLink(link, "Uploads");
  upload->SetPackageUID(link.m_PackageGuid);
  upload->SetUserUID(link.m_ToUserUID);
  // A named receiver counts as approval. Without one the upload stays in TDS_AWAITING until it is
  // approved.
  if (!IsZeroUID(link.m_ToUserUID)) upload->Approve();
  if (link.m_bSync) upload->Sync(true);
  CFileDetails xml;
  xml.FileID = link.m_PackageGuid;
  FileTools::GetXmlFileDetails(xml, "Uploads");
  upload->AddUploadFile(0, xml, false);
  // Entry 0 is taken by the list, so file i of the link becomes entry i + 1: three files get 1, 2
  // and 3.
  for (std::size_t i = 0; i < link.m_Files.size(); ++i) {
    CFileDetails details;
    details.FileID = link.m_Files[i].m_FileGuid;
    details.fileSize = link.m_Files[i].m_Size;
    details.sFileName = link.m_Files[i].m_FullPath;
    upload->AddUploadFile(i + 1, details, false);
  }
  // The service drops a message over its limit without a word: an offer
  // that cannot reach the peer fails here, where the application sees it,
  // rather than waiting for a peer that will never hear of it.
  if (!OfferFits(link)) {
    LOG_ERROR << "The offer of package " << StringTools::fid2str(link.m_PackageGuid)
              << " is too big for the service's messages: the upload fails";
    upload->SetStatus(TDS_ERROR);
  }
  return id;
}

// Three cases: a known receiver needs the full link text to fit, a mail address alone needs a
// notice that fits, and with neither there is nothing to send and the answer is true.
bool CTransferManager::OfferFits(const CFileLink& link) {
  // Only what is sent must fit: a receiver online gets no mail, and an
  // offline one hears of the upload from the queued offer.
  if (!IsZeroUID(link.m_ToUserUID)) return VE2Service::CIM2Service::OfferFitsMessages(link.ToStringFull());
  return link.m_ToUserEmail.empty() || !MailNotice(link).empty();
}

std::string CTransferManager::MailNotice(const CFileLink& link) {
  // The files' paths are what makes a notice long (a deep folder shared):
  // it names fewer of them rather than not going out.
  std::size_t listed = std::min<std::size_t>(link.m_Files.size(), CXmlHelper::kMaxListedFiles);
  for (;;) {
    std::string xml = CXmlHelper::CreateFLEmailXml(link, listed);
    if (VE2Service::CIM2Service::NotificationFitsMessage(xml)) return xml;
    if (listed == 0) return std::string();
    --listed;
  }
}

bool CTransferManager::AddUploadFileContinue(const CFileLink& link, unsigned long id, bool online) {
  CEngineGuard guard;
  if (id == 0) return false;
  // Failed when it was added: its status tells, and nothing goes out.
  if (!OfferFits(link)) return true;
  if (!online) {
    // The offer is queued for a known receiver before the mail is tried, so it reaches them even
    // if the mail has to wait. False then means that the mail was put to sleep.
    if (!IsZeroUID(link.m_ToUserUID)) SendOfflineQueueMessage(link);
    return SendEmailFromLinkAndSleepIfNot(link);
  }
  {
    // Noted before the message goes out. If the peer has not asked for the package after 65
    // seconds, Activate finds the tracker and offers it again.
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    CPrefetchOnlineTracker tracker;
    tracker.m_Link = link;
    tracker.m_Time = MonotonicSeconds();
    m_PrefetchTrackers.emplace(id, tracker);
  }
  LOG_DEBUG << "SendOnlineMessage";
  return Links().SendOnlineMessage(link.m_ToUserUID, static_cast<unsigned int>(id), link.ToStringFull());
}

// Whether to offer online or by queue and mail depends on the receiver's state, so the link is
// parked here. OnContactConnectionStateChanged picks it up when the answer for this package comes.
bool CTransferManager::UploadFileByConnectionState(const CFileLink& link, const UID& user) {
  CEngineGuard guard;
  const unsigned long id = AddUploadFile(link);
  LOG_DEBUG << "UploadFileByConnectionState: " << StringTools::UID2String(link.m_PackageGuid, false);
  if (!OfferFits(link)) return true;
  {
    // Parked and saved before the question is asked, so the answer finds the link in the map.
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    m_PendingUploadLinks.emplace(id, link);
  }
  Save();
  Links().UserIDRequest(user, link.m_PackageGuid);
  return true;
}

// With a limit of 2, one running upload leaves a slot free and two do not. Without a connection
// nothing is free.
bool CTransferManager::HasFreeUploadSlots() {
  return m_ConnectionState == VE2Service::eConnected && GetUploadsCount() < Settings().m_MaxUploads.load();
}

bool CTransferManager::WakeUpload(unsigned long id) {
  CEngineGuard guard;
  LOG_DEBUG << "Wake upload";
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (!upload) return false;
  const TD_STATUS s = upload->GetStatus();
  if (DSTools::IsFinalStatus(s)) return false;
  bool result = false;
  if (!upload->IsApproved()) {
    upload->SetStatus(TDS_AWAITING);
  } else if (!HasFreeUploadSlots()) {
    upload->SetStatus(TDS_SUSPENDED);
  } else if (m_ConnectionState == VE2Service::eConnected && s == TDS_SUSPENDED) {
    upload->SetStatus(TDS_PENDING);
    result = true;
  }
  CheckUserOnline(upload->GetUserUID());
  return result;
}

// An incoming session starts with a placeholder, since its upload is not known yet. Once it is,
// the placeholder takes the stored object's place under the same id. If either of them is missing,
// nothing is changed and the answer is false.
bool CTransferManager::ReplacePendingWithWaiting(CUploadFile* placeholder, unsigned long id) {
  UploadStorage::Accessor accessor;
  std::shared_ptr<CUploadFile> stored = accessor.GetElement(id);
  if (!stored) return false;
  auto held = m_Placeholders.find(placeholder);
  if (held == m_Placeholders.end()) return false;
  // Copied before the erase, because the map may hold the last handle and the placeholder would go
  // with its entry.
  std::shared_ptr<CUploadFile> handle = held->second.m_Upload;
  m_Placeholders.erase(held);
  CUploadFile::ReplaceUploadFiles(stored.get(), placeholder);
  // The stored object leaves the store: its session (if any) ends with it.
  stored->ResetDisposedBit(ITransportCallback::eInStore);
  accessor.SetElement(id, handle);
  return true;
}

void CTransferManager::SendOfflineQueueMessage(const CFileLink& link) {
  if (!Links().HasClient()) return;
  TTransferType kind = TT_UPLOAD;
  // The upload's id travels as the message's context.
  const unsigned long id = m_Index.PackageUID2ID(link.m_PackageGuid, kind);
  Links().SendOfflineMessage(link.m_ToUserUID, Settings().GetMyGUID(), static_cast<unsigned int>(id),
                             link.ToStringFull());
}

bool CTransferManager::SendEmailFromLink(const CFileLink& link) {
  LOG_DEBUG << "CTransferManager::SendEmailFromLink";
  TTransferType kind = TT_UPLOAD;
  const unsigned long id = m_Index.PackageUID2ID(link.m_PackageGuid, kind);
  if (id == 0 || !Links().HasClient()) return false;
  const std::string notice = MailNotice(link);
  if (notice.empty()) return false;
  {
    // Noted before the notice is sent, so that a quick OnSendMail finds the entry to erase. The id
    // is the context under which the service confirms it.
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    m_MailsInFlight.emplace(id, link);
  }
  return Links().SendNotification(static_cast<unsigned int>(id), static_cast<unsigned int>(link.m_PeerDeviceType),
                                  link.m_ToUserUID, notice);
}

bool CTransferManager::SendEmailFromLinkAndSleepIfNot(const CFileLink& link) {
  CEngineGuard guard;
  LOG_DEBUG << "<CTransferManager::SendEmailFromLinkAndSleepIfNot>";
  TTransferType kind = TT_UPLOAD;
  const unsigned long id = m_Index.PackageUID2ID(link.m_PackageGuid, kind);
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  // A notice too long even without its list of files can never go out: it
  // is left out rather than put to sleep, where it would hold up the mails
  // behind it. The receiver hears of the upload from its queued offer.
  const bool mailed = !link.m_ToUserEmail.empty() && !MailNotice(link).empty();
  if (!link.m_ToUserEmail.empty() && !mailed)
    LOG_ERROR << "The mail notice of package " << StringTools::fid2str(link.m_PackageGuid)
              << " is too long for the service's message: no mail is sent";
  if (mailed && !SendEmailFromLink(link)) {
    {
      // The refused mail moves from the mails in flight to the sleeping ones, at the end of the
      // queue, so it is not treated as sent while it waits.
      sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
      m_MailsInFlight.erase(id);
      m_SleepingMails.push_back(link);
    }
    if (upload) upload->SetStatus(TDS_PENDING_EMAIL);
    return false;
  }
  if (upload) upload->SetStatus(upload->IsApproved() ? TDS_PEER_OFFLINE : TDS_AWAITING);
  return true;
}

void CTransferManager::SendSleepingMails() {
  CEngineGuard guard;
  std::vector<UID> sent;
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    while (!m_SleepingMails.empty()) {
      // The first refusal ends the loop with that mail still at the front, so the order is kept:
      // if the second of three fails, one is sent and two wait for the next pass.
      if (!SendEmailFromLink(m_SleepingMails.front())) break;
      sent.push_back(m_SleepingMails.front().m_PackageGuid);
      m_SleepingMails.pop_front();
    }
  }
  // The notice is on its way: the upload waits for its receiver now, as it
  // would had the mail gone out at once.
  for (const UID& package : sent) {
    TTransferType kind = TT_UPLOAD;
    std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(m_Index.PackageUID2ID(package, kind));
    // The statuses are set only now because the storages must not be locked under m_Mutex. An
    // upload that was paused or ended since it went to sleep keeps its newer status.
    if (upload && upload->GetStatus() == TDS_PENDING_EMAIL)
      upload->SetStatus(upload->IsApproved() ? TDS_PEER_OFFLINE : TDS_AWAITING);
  }
}

// ---- events of the engine's objects -------------------------------------------------

void CTransferManager::OnPeerOnline(const UID& user) {
  LOG_DEBUG << "CTransferManager::OnPeerOnline: " << StringTools::fid2str(user);
  WalkStorage<CDownloadFile>([&](unsigned long, std::shared_ptr<CDownloadFile> download) {
    // Suspended is what the Activate call below wakes, so the peer's transfers resume in that same
    // call.
    if (download->GetUserUID() == user && download->GetStatus() == TDS_PEER_OFFLINE) download->SetStatus(TDS_SUSPENDED);
    return true;
  });
  WalkStorage<CUploadFile>([&](unsigned long, std::shared_ptr<CUploadFile> upload) {
    if (upload->GetUserUID() == user && upload->GetStatus() == TDS_PEER_OFFLINE) upload->SetStatus(TDS_SUSPENDED);
    return true;
  });
  Activate(true);
}

void CTransferManager::OnPeerOffline(const UID& user) {
  LOG_DEBUG << "CTransferManager::OnPeerOffline: " << StringTools::fid2str(user);
  WalkStorage<CDownloadFile>([&](unsigned long, std::shared_ptr<CDownloadFile> download) {
    const TD_STATUS s = download->GetStatus();
    // A paused, finished or removed download keeps its status, since the peer's absence does not
    // change what it says. One already offline is not set again.
    if (download->GetUserUID() == user && s != TDS_PAUSED && s != TDS_COMPLETED && s != TDS_REMOVED &&
        s != TDS_PEER_OFFLINE)
      download->SetStatus(TDS_PEER_OFFLINE);
    return true;
  });
  WalkStorage<CUploadFile>([&](unsigned long, std::shared_ptr<CUploadFile> upload) {
    const TD_STATUS s = upload->GetStatus();
    // A failure the service reported stays shown, as in the heartbeat.
    if (upload->GetUserUID() == user && s != TDS_PAUSED && s != TDS_COMPLETED && s != TDS_REMOVED &&
        s != TDS_PEER_OFFLINE && s != TDS_AWAITING && s != TDS_EMAIL_ERROR && s != TDS_ERROR)
      upload->SetStatus(TDS_PEER_OFFLINE);
    return true;
  });
}

void CTransferManager::OnPeerTransferError(const UID& package) {
  sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
  // Marks the package, so the next word about its peer's state is passed on to the application by
  // OnContactConnectionStateChanged instead of being dropped.
  m_AskedPackages.insert(package);
}

void CTransferManager::OnDownloadFileCompleted(const UID& package, const UID& file, bool) {
  LOG_DEBUG << "Completed download file" << StringTools::fid2str(package) << ", file= " << StringTools::fid2str(file);
  // The callback gets plain 16-byte arrays from this stack frame, so the application must copy
  // them before it returns.
  unsigned char p[16], f[16];
  StringTools::UID2ByteArr(package, p);
  StringTools::UID2ByteArr(file, f);
  Fire(m_DownloadFileCompletedCallback, p, f);
}

void CTransferManager::OnUploadFileCompleted(const UID& package, const UID& file, bool) {
  LOG_DEBUG << "Completed upload file" << StringTools::fid2str(package) << ", file= " << StringTools::fid2str(file);
  unsigned char p[16], f[16];
  StringTools::UID2ByteArr(package, p);
  StringTools::UID2ByteArr(file, f);
  Fire(m_UploadFileCompletedCallback, p, f);
}

void CTransferManager::OnDownloadPackageCompleted(const UID& package, unsigned long, bool) {
  LOG_DEBUG << "Download completed: " << StringTools::fid2str(package);
  unsigned char p[16];
  StringTools::UID2ByteArr(package, p);
  Fire(m_DownloadPackageCompletedCallback, p);
  // After the application has been told, a new pass lets a waiting transfer use the slot that has
  // become free.
  Activate(true);
}

void CTransferManager::OnUploadPackageCompleted(const UID& package, unsigned long id, bool) {
  LOG_DEBUG << "Upload completed: " << StringTools::fid2str(package);
  unsigned char p[16];
  StringTools::UID2ByteArr(package, p);
  Fire(m_UploadPackageCompletedCallback, p);
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    // A finished upload needs no second offer, so its tracker goes.
    m_PrefetchTrackers.erase(id);
  }
  Activate(true);
}

void CTransferManager::OnTransferFileInfoRecieved(const UID& package, const UID& file, unsigned long long size,
                                                  const std::string& name) {
  unsigned char p[16], f[16];
  StringTools::UID2ByteArr(package, p);
  StringTools::UID2ByteArr(file, f);
  Fire(m_TransferFileInfoRecievedCallback, static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(f),
       size, name.c_str());
}

bool CTransferManager::CheckUserOnline(const UID& user) {
  LOG_DEBUG << "CTransferManager::CheckUserOnline " << StringTools::fid2str(user);
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    // Noted before the question goes out, so that the answer is passed to the application. Asking
    // again while one is open leaves a single entry and gives a single callback.
    m_StatusQueries.emplace(StringTools::UID2String(user, false), true);
  }
  return Links().UserIDRequest(user, UID());
}

// Only the first character of code is sent. Without a client or a named user there is nobody to
// tell, and the call does nothing.
void CTransferManager::SendOnlineStatusNotification(const UID& user, const UID& package, const char* code, int value) {
  if (!Links().HasClient() || IsZeroUID(user)) return;
  // Unencoded: the receiving engine splits it at its "|".
  const std::string text = CPeerEvent::Write(package, code[0], value);
  Links().SendUserMessage(text, user, Settings().GetMyGUID());
  LOG_DEBUG << "Sent: " << text << " to user: " << StringTools::fid2str(user);
}

void CTransferManager::SendOnlineOrOfflineNotifications(const char* code) {
  const bool online = code[0] == '5';
  // Handles one transfer of either kind. The status is read before a session is cancelled, so the
  // tests below see what the transfer was doing and not what the cancel made of it.
  auto tell = [&](auto& transfer, const UID& peer, bool download) {
    const UID package = transfer.GetPackageUID();
    const TD_STATUS s = transfer.GetStatus();
    if (online) {
      {
        // The mark comes before the question, so the answer for this package counts as asked for.
        sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
        m_AskedPackages.insert(package);
      }
      Links().UserIDRequest(peer, package);
    } else {
      if (DSTools::IsRunning(s)) {
        if (download)
          Links().CancelDownload(package, eCloseLocal);
        else
          Links().CancelUpload(package, eCloseLocal);
      }
      if (DSTools::IsActive(s) && s != TDS_PEER_OFFLINE) transfer.UpdateStatus(TDS_PEER_OFFLINE);
    }
    SendOnlineStatusNotification(peer, package, code, 0);
  };
  WalkStorage<CDownloadFile>([&](unsigned long, std::shared_ptr<CDownloadFile> download) {
    tell(*download, download->GetUserUID(), true);
    return true;
  });
  WalkStorage<CUploadFile>([&](unsigned long, std::shared_ptr<CUploadFile> upload) {
    tell(*upload, upload->GetUserUID(), false);
    return true;
  });
}

// ---- service events -----------------------------------------------------------------

void CTransferManager::OnLoginReply(bool) {
  CEngineGuard guard;
  SendOnlineOrOfflineNotifications("5");
  {
    // The answers to these questions arrive in OnContactConnectionStateChanged, which sends the
    // direct link if the user is online.
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    for (const auto& entry : m_PendingDirectLinks)
      Links().UserIDRequest(entry.second.m_UserUID, entry.second.m_Link.m_PackageGuid);
  }
  // A sender that waits for word of a package it sent us may wait offline
  // and ask no more: it is told now.
  TellCompletionsAtSignIn();
  LOG_DEBUG << "On login reply -> activate";
  Activate(true);
}

// Handles two kinds of answer. One without a package concerns the user alone; one with a package
// continues a parked upload or reports on a marked package.
void CTransferManager::OnContactConnectionStateChanged(UID user, bool online, const UID& package) {
  CEngineGuard guard;
  LOG_DEBUG << "user " << StringTools::fid2str(user) << " package " << StringTools::fid2str(package)
            << (online ? " is online" : " is offline");
  // The transfers are walked before m_Mutex is taken: storage locks come first.
  if (!online) OnPeerOffline(user);
  if (IsZeroUID(package)) {
    bool asked = false;
    {
      sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
      auto query = m_StatusQueries.find(StringTools::UID2String(user, false));
      if (query != m_StatusQueries.end()) {
        // One question gives one callback: further state changes of the user are not reported
        // until CheckUserOnline asks again.
        m_StatusQueries.erase(query);
        asked = true;
      }
    }
    if (asked) {
      unsigned char u[16];
      StringTools::UID2ByteArr(user, u);
      Fire(m_UserStatusRecievedCallback, u, online);
    }
    DeliverQueuedMessage(user, online);
    LOG_DEBUG << "OnContactConnectionStateChanged end ";
    return;
  }
  if (online) SendPendingDirectLink(user, package);
  TTransferType kind = TT_UPLOAD;
  const unsigned long id = m_Index.PackageUID2ID(package, kind);
  CFileLink link;
  bool pending = false;
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    // The link is copied and taken out in one step under the lock, so a repeated answer does not
    // offer the upload twice. Id 0 is a miss of the look-up and must not match an entry.
    auto found = m_PendingUploadLinks.find(id);
    if (id != 0 && found != m_PendingUploadLinks.end()) {
      link = found->second;
      m_PendingUploadLinks.erase(found);
      pending = true;
    }
  }
  if (pending) {
    // Saved before the offer goes out, now that the link is no longer parked.
    Save();
    AddUploadFileContinue(link, id, online);
    const std::string text = link.ToString();
    Fire(m_TransferUserStatusRecievedCallback, text.c_str(), online, false);
    return;
  }
  bool asked = false;
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    // The erase tests and clears the mark at once, so a package marked once is reported once.
    asked = m_AskedPackages.erase(package) != 0;
  }
  if (asked) {
    // A small link that serves only to carry the ids. The marks hold packages of both directions,
    // so the user stands as sender and as receiver.
    CFileLink asker;
    asker.m_FromUserUID = asker.m_ToUserUID = user;
    asker.m_PackageGuid = package;
    const std::string text = asker.ToString();
    Fire(m_TransferUserStatusRecievedCallback, text.c_str(), online, true);
  } else {
    LOG_DEBUG << "Notification discarded";
  }
  LOG_DEBUG << "OnContactConnectionStateChanged end ";
}

void CTransferManager::OnConnectionStateChange(VE2Service::EConnectionState state) {
  CEngineGuard guard;
  const unsigned long long old = m_ConnectionState.load();
  if (old == static_cast<unsigned long long>(state)) return;
  LOG_INFO << "OnConnectionStateChange change from " << old << " to " << static_cast<int>(state);
  // Stored before the switch, because Activate and the slot checks read it during the calls below.
  m_ConnectionState = static_cast<unsigned long long>(state);
  switch (state) {
    case VE2Service::eDisconnected:
      DeActivate();
      // Not through Connect(): that would mark the engine active again over
      // a host's Disconnect that came meanwhile.
      if (m_bActive && m_Service != nullptr) m_Service->Connect();
      break;
    case VE2Service::eFailed:
      // The client tries again by itself after a back-off; a Connect here
      // would try at once after every failure.
      break;
    case VE2Service::eConnected:
      // Renewed before Activate, whose address check would otherwise compare with the address of
      // the last connection and disconnect the new one.
      m_MyIP = GetMyIP();
      // The settings take over the local port that the service reports for this connection.
      if (m_Service) Settings().m_LocalPort = m_Service->GetAntLocalPort();
      Activate(true);
      SendSleepingMails();
      break;
    default:
      break;
  }
}

void CTransferManager::OnNewVersion(EVersionUpdateType) {}

bool CTransferManager::OnConnectionReq(const CMsgAddr&, const UID& user, unsigned int context) {
  CEngineGuard guard;
  // Only a user with an upload offered to them (or to anyone) may connect;
  // a completed one may be fetched again.
  bool wanted = false;
  WalkStorage<CUploadFile>([&](unsigned long, std::shared_ptr<CUploadFile> upload) {
    const UID receiver = upload->GetUserUID();
    // Holds the answer for the upload just visited, and the walk stops at the first match. An
    // upload without a receiver is open to whoever asks; a removed one is not.
    wanted = upload->GetStatus() != TDS_REMOVED && (IsZeroUID(receiver) || receiver == user);
    return !wanted;
  });
  if (!wanted) {
    LOG_ERROR << "connection request of " << StringTools::fid2str(user) << " refused: no upload for the user";
    return false;
  }
  sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
  // At 64 entries one makes room for the new one, so requests that no session follows cannot fill
  // the map without end.
  if (m_AcceptedRequests.size() >= kMaxPlaceholders) m_AcceptedRequests.erase(m_AcceptedRequests.begin());
  m_AcceptedRequests[context] = user;
  return true;
}

IUploadCallback* CTransferManager::OnInitiateUpload(unsigned int context) {
  CEngineGuard guard;
  UID user;
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    auto accepted = m_AcceptedRequests.find(context);
    if (accepted == m_AcceptedRequests.end()) {
      LOG_ERROR << "data session without an accepted request refused";
      return nullptr;
    }
    user = accepted->second;
    // An accepted request opens one data session; a second with the same context needs a new
    // request.
    m_AcceptedRequests.erase(accepted);
  }
  // Cleared out first, so that expired placeholders do not count towards the limit and turn a new
  // session away.
  FreeUnboundPlaceholders();
  if (m_Placeholders.size() >= kMaxPlaceholders) {
    LOG_ERROR << "too many incoming sessions; refused";
    return nullptr;
  }
  // Id 0, because the session has not said yet which upload it wants. The user from the accepted
  // request is attached now.
  std::shared_ptr<CUploadFile> placeholder(new CUploadFile(0));
  placeholder->SetAuthenticatedUser(user);
  // The map's handle keeps the placeholder alive while the transport works with the plain pointer,
  // which is also the key ReplacePendingWithWaiting looks it up by.
  m_Placeholders.emplace(placeholder.get(), CPlaceholder{placeholder, GetTickCount()});
  return placeholder.get();
}

void CTransferManager::OnSysMessage(const std::string& text) {
  CEngineGuard guard;
  LOG_DEBUG << "CTransferManager::OnSysMessage";
  UID package;
  bool isMailError = false;
  if (!CXmlHelper::ParseErrorXml(text, package, isMailError)) return;
  TTransferType kind = TT_UPLOAD;
  const unsigned long id = m_Index.PackageUID2ID(package, kind);
  std::shared_ptr<CUploadFile> upload = UploadStorage::Accessor().GetElement(id);
  if (id == 0 || !upload) {
    LOG_ERROR << "OnSysMessage: cant find package" << id;
    return;
  }
  // Both statuses last: CheckUpload and OnPeerOffline leave them in place, so the failure stays
  // visible.
  if (isMailError) {
    LOG_ERROR << "Mail Error: " << id;
    upload->SetStatus(TDS_EMAIL_ERROR);
  } else {
    LOG_ERROR << "Special Error: " << id;
    upload->SetStatus(TDS_ERROR);
  }
}

void CTransferManager::OnSendMail(unsigned int context, bool sent) {
  if (!sent) return;
  sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
  // The context is the upload's id as given to SendNotification. An unsuccessful report returns
  // above and leaves the entry to ExpireMailsInFlight.
  m_MailsInFlight.erase(context);
}

void CTransferManager::OnSendOnlineMessage(UID, unsigned int, bool) {}

void CTransferManager::OnOnlineMessageRecieved(UID sender, unsigned int, std::string text) {
  if (text.empty()) {
    LOG_ERROR << "OnOnlineMessageRecieved empty xml";
    return;
  }
  LOG_DEBUG << "OnOnlineMessageRecieved: " << text;
  // The prefix marks a plain text message, and its 4 characters are cut off: "MSG#hello" reaches
  // the application as "hello".
  if (text.compare(0, 4, "MSG#") == 0) {
    unsigned char from[16];
    StringTools::UID2ByteArr(sender, from);
    Fire(m_UserMessageRecievedCallback, from, text.c_str() + 4);
  } else {
    // A link that names a sender must come from that sender: the service
    // vouches for who sent the message, not for what the text claims.
    CFileLink link;
    link.m_FromUserUID = UID();  // a new link names this user; only the text counts here
    // Dropped only when the text parses as a link and names somebody other than the sender. Text
    // that does not parse, or that names no sender, goes on as received.
    if (link.FromString(text) && !IsZeroUID(link.m_FromUserUID) && link.m_FromUserUID != sender) {
      LOG_WARN << "OnOnlineMessageRecieved: a transfer link not sent by its sender dropped";
      return;
    }
    Fire(m_TransferLinkRecievedCallback, text.c_str());
  }
}

void CTransferManager::OnContactRequestMessageRecieved(UID from) {
  unsigned char bytes[16];
  StringTools::UID2ByteArr(from, bytes);
  Fire(m_UserInfoRequestRecievedCallback, bytes);
}

void CTransferManager::OnFwdGetFileMessageRecieved(std::string link, UID from) {
  unsigned char bytes[16];
  StringTools::UID2ByteArr(from, bytes);
  Fire(m_TransferRequestRecievedCallback, bytes, link.c_str());
}

void CTransferManager::OnUserMessageRecieved(std::string text, UID from) {
  unsigned char bytes[16];
  StringTools::UID2ByteArr(from, bytes);
  const std::string decoded = StringTools::UrlDecodeString(text);
  LOG_DEBUG << "from:" << StringTools::fid2str(from) << ",msg = " << decoded;
  // Gets the text as it came, because peer events are sent unencoded. The application receives the
  // decoded form, also for a message that is such an event.
  HandlePeerEvent(text, from);
  Fire(m_UserMessageRecievedCallback, bytes, decoded.c_str());
}

void CTransferManager::OnNotifyUserOffline(const UID&, const UID& package) {
  CEngineGuard guard;
  LOG_DEBUG << "offline notification: PackageID = " << StringTools::fid2str(package);
  TTransferType kind = TT_BOTH;
  const unsigned long id = m_Index.PackageUID2ID(package, kind);
  if (id == 0) return;
  std::shared_ptr<CDownloadFile> download;
  std::shared_ptr<CUploadFile> upload;
  // The kind found does not matter, since the id leads to the one transfer that has it. Only an
  // active one is set offline.
  if (CBasicTransfer* transfer = FindTransfer(id, download, upload))
    if (DSTools::IsActive(transfer->GetStatus())) transfer->SetStatus(TDS_PEER_OFFLINE);
}

void CTransferManager::OnNumberOfOnlineUsersChange(int) {}
