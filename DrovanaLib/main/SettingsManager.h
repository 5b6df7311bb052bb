#pragma once

// The library's settings: a plain record of the values the application
// pushes through the SM functions of the C interface, with the library's own
// defaults. A process-wide singleton (longevity 190) so that it outlives
// every reader. The application writes the fields from its thread, mostly
// before start-up; library threads read them.

#include <string>

#include "sti/Mutex.h"
#include "sti/Singleton.h"

class CSettingsManager {
 public:
  typedef sti::CSingleton<CSettingsManager, sti::CMutex, 190u> Singleton;

  CSettingsManager();
  ~CSettingsManager();

  long long m_MaxDownloads = 10;
  long long m_MaxUploads = 10;
  long long m_LocalPort = 52228;  // used as an unsigned 16-bit port
  // Folder of the application's data; "logger.cfg" is looked for here when
  // the working directory has none.
  std::string m_AppDataDir;
};
