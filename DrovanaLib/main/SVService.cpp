#include "main/SVService.h"

#include "main/SettingsManager.h"
#include "sti/Singleton.h"

void SMSetAppDataDir(const char* path) {
  CSettingsManager::Singleton::Instance()->m_AppDataDir = path ? path : "";
}

void Finalize(void) {
  try {
    sti::SingletonManager::Done();
  } catch (...) {
    // Nothing may escape through the C interface.
  }
}
