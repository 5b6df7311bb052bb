/*
 * Starts and stops the transfer engine. Init configures it from the settings, makes the download
 * folder if needed and only then connects; DeInit stops the engine before it asks the transport
 * thread to end.
 */
#include "FileTransfer/MainManager.h"

#include "FileTransfer/FileTools.h"
#include "FileTransfer/TransferManager.h"
#include "TransportManager/TransportManagerLink.h"
#include "main/SettingsManager.h"

bool CMainManager::Init() {
  CSettingsManager* settings = CSettingsManager::Singleton::Instance();
  CTransferManager::Instance()->Init(settings->GetMyGUID(), static_cast<unsigned short>(settings->m_LocalPort.load()),
                                     settings->m_bLocalConnection.load() != 0);
  CheckDownDirectoryExist();
  CheckInitialLink();
  CTransferManager::Instance()->Connect();
  return true;
}

void CMainManager::CheckDownDirectoryExist() {
  const std::string folder = CSettingsManager::Singleton::Instance()->m_DownloadLocation.Get();
  // With an empty setting there is no folder to make. A failed creation is not reported.
  if (!folder.empty() && !SVTools::FileTools::IsDirExist(folder)) SVTools::FileTools::CreateNewDirectory(folder);
}

void CMainManager::DeInit() {
  CTransferManager::Instance()->DeInit();
  // The transport thread is asked to end; Finalize waits for it at the latest.
  if (CTransportManagerThread::Singleton::IsCreated()) CTransportManagerThread::instance()->shutdown();
}
