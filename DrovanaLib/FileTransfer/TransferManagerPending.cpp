// Transfer requests that wait for their receiver to come online, and mail
// requests that wait for the service's answer.

#include <time.h>

#include "FileTransfer/StringTools.h"
#include "FileTransfer/TransferManager.h"
#include "main/SettingsManager.h"
#include "sti/Logger.h"

using SVTools::StringTools;

namespace {

typedef sti::arrayx<unsigned char, 16> UID;

}  // namespace

bool CTransferManager::SendFileInfo(const UID& user, const CFileLink& link) {
  if (IsZeroUID(user)) return false;
  {
    sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
    LOG_DEBUG << "add pending msg: user: " << StringTools::fid2str(user)
              << ", msg guid: " << StringTools::fid2str(link.m_PackageGuid);
    CDirectFileLinkInfo info;
    info.m_Link = link;
    info.m_UserUID = user;
    m_PendingDirectLinks.emplace(StringTools::UID2String(link.m_PackageGuid, false), info);
    Save();
  }
  return Links().UserIDRequest(user, link.m_PackageGuid);
}

void CTransferManager::SendPendingDirectLinks() {
  LOG_DEBUG << "SendPendingDirectLinks";
  const time_t now = MonotonicSeconds();
  sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
  if (now - m_LastDirectLinksTime <= 60) return;
  if (m_PendingDirectLinks.empty() || !Links().HasClient()) return;
  for (const auto& entry : m_PendingDirectLinks)
    if (!IsZeroUID(entry.second.m_UserUID))
      Links().UserIDRequest(entry.second.m_UserUID, entry.second.m_Link.m_PackageGuid);
  m_LastDirectLinksTime = now;
}

void CTransferManager::RemovePendingMessage(const UID& package) {
  sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
  auto pending = m_PendingDirectLinks.find(StringTools::UID2String(package, false));
  if (pending == m_PendingDirectLinks.end()) return;
  m_PendingDirectLinks.erase(pending);
  Save();
}

void CTransferManager::SendPendingDirectLink(const UID& user, const UID& package) {
  sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
  auto pending = m_PendingDirectLinks.find(StringTools::UID2String(package, false));
  if (pending == m_PendingDirectLinks.end()) return;
  // Only the user the request was meant for may receive it.
  if (pending->second.m_UserUID != user) return;
  const CFileLink link = pending->second.m_Link;
  LOG_DEBUG << "send file info: user: " << StringTools::fid2str(user)
            << ", msg guid: " << StringTools::fid2str(package);
  // Forgotten only once it went out: a crash before leaves it stored, asked
  // again at the next sign-in, and one the client could not send is asked
  // again with the others.
  if (!Links().SendFileInfo(user, link.ToString(), CSettingsManager::Singleton::Instance()->GetMyGUID())) return;
  m_PendingDirectLinks.erase(StringTools::UID2String(package, false));
  Save();
}

void CTransferManager::ExpireMailsInFlight() {
  const time_t now = MonotonicSeconds();
  sti::CGuard<sti::CRecursiveMutex> lock(m_Mutex);
  for (auto it = m_MailsInFlightSince.begin(); it != m_MailsInFlightSince.end();)
    it = m_MailsInFlight.count(it->first) == 0 ? m_MailsInFlightSince.erase(it) : std::next(it);
  for (auto it = m_MailsInFlight.begin(); it != m_MailsInFlight.end();) {
    auto since = m_MailsInFlightSince.emplace(it->first, now).first;
    if (now - since->second > kMailInFlightLifetime) {
      LOG_INFO << "mail request " << it->first << " unconfirmed for " << kMailInFlightLifetime << " s; dropped";
      m_MailsInFlightSince.erase(since);
      it = m_MailsInFlight.erase(it);
    } else {
      ++it;
    }
  }
}
