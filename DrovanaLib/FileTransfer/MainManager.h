#pragma once

// Start-up and shut-down behind SVSInit and SVSDeinit: starts the engine
// with the settings, makes sure the download folder exists and connects;
// at the end stops the engine and the transport thread. One per process.

#include "sti/Mutex.h"
#include "sti/Singleton.h"

class CMainManager {
 public:
  typedef sti::CSingleton<CMainManager, sti::CMutex, 150u> Singleton;

  bool Init();
  void DeInit();
  void CheckDownDirectoryExist();
  void CheckInitialLink() {}
};
