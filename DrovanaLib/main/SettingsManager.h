#pragma once

#include <atomic>
#include <ostream>
#include <string>

#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/arrayx.h"

// One text setting. Readers on other threads take a copy under the lock, so
// a value replaced by the application is never read half-written.
class CSettingText {
 public:
  CSettingText() = default;
  CSettingText(const CSettingText&) = delete;
  CSettingText& operator=(const CSettingText&) = delete;

  std::string Get() const;
  void Set(const std::string& value);
  bool empty() const;
  operator std::string() const { return Get(); }
  CSettingText& operator=(const std::string& value) {
    Set(value);
    return *this;
  }
  bool operator==(const std::string& other) const { return Get() == other; }
  bool operator!=(const std::string& other) const { return Get() != other; }
  bool operator==(const char* other) const { return Get() == other; }
  bool operator!=(const char* other) const { return Get() != other; }
  friend std::ostream& operator<<(std::ostream& stream, const CSettingText& text) { return stream << text.Get(); }

 private:
  mutable sti::CMutex m_mutex;
  std::string m_value;
};

// The library's settings: what the application pushes through the SM
// exports, with the library's own defaults. Never stored on disk. One
// instance per process (singleton, longevity 190, so it outlives every
// reader), written by the application's thread and read by every library
// thread; numbers are atomic and texts locked, so no reader needs a lock of
// its own.
class CSettingsManager {
 public:
  typedef sti::CSingleton<CSettingsManager, sti::CMutex, 190u> Singleton;
  typedef sti::arrayx<unsigned char, 16> UID;

  CSettingsManager();
  ~CSettingsManager();

  void Init();
  void InitTempDirectory();
  void InitAppDataDir();

  UID GetMyGUID() const;
  void SetMyGUID(const UID& guid);
  void SetOSType(long long type);
  unsigned short GetOSType() const;
  // The temp folder; the value it replaces becomes the previous temp folder
  // (setting the same folder again changes nothing).
  void SetTempDirectory(const std::string& path);

  // A fresh id: sixteen letters 'A'..'Y' drawn from the OS random source.
  static void GenerateGUID(UID& out);

  void SaveNotAutos();
  static bool IsBackgroundRun(const std::string& commandLine);
  void SetLoadOnStartUpVal(bool value);
  bool GetLoadOnStartUpVal() const;

  // Upload bandwidth level: 0 gives transport priority 3, 1 gives 2, 2 gives 0.
  std::atomic<long long> m_BandWidth{0};
  std::atomic<long long> m_MaxDownloads{10};
  std::atomic<long long> m_MaxUploads{10};
  // Local UDP port; replaced by the port really bound after each sign-in.
  std::atomic<long long> m_LocalPort{52228};
  std::atomic<long long> m_bLocalConnection{1};
  std::atomic<long long> m_bLoadOnStartUp{1};
  CSettingText m_MyName;
  CSettingText m_MyEmail;
  CSettingText m_DownloadLocation;
  CSettingText m_TempDirectory;
  CSettingText m_OldTempDirectory;
  // Folder of "logger.cfg" when the working directory has none.
  CSettingText m_AppDataDir;
  // The transfer data folder: package documents, state files, the index.
  CSettingText m_AppDataDataDir;
  std::atomic<unsigned short> m_OSType{0};
  // The message service's 40 key-mixing bytes as 80 hex digits; must equal
  // the service's. DROVANA_SERVICE_KEY_MIX replaces the built-in value.
  CSettingText m_ServiceKeyMix;
  // The message service's load balancer, HTTP-tunnel server and handshake
  // server as "host:port"; DROVANA_LB_HOST, DROVANA_HTS_HOST and
  // DROVANA_HS_HOST replace the built-in values.
  CSettingText m_LBHost;
  CSettingText m_HTSHost;
  CSettingText m_HSHost;

 private:
  mutable sti::CMutex m_guidMutex;
  UID m_MyGUID;
  // Makes the compare-and-move of the temp folder one step.
  sti::CMutex m_tempMutex;
};
