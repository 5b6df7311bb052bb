/*
 * Fills the settings with usable values at construction and draws the random ids. The constructor
 * takes the service key mix and the three host addresses from the environment, with built-in text
 * as the fallback, so they are set before Init runs. Each text setting locks itself for a single
 * read or write; steps that span two settings need a further mutex, as the change of temp folder
 * does. Ids pass from the OS random source through a filter that turns bytes into letters.
 */
#include "main/SettingsManager.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sti/Logger.h"

namespace {

// Ids are the only capability that guards a package, so they come from the
// OS random source, never from a seeded generator.
void FillRandom(unsigned char* out, size_t length) {
  size_t filled = 0;
  while (filled < length) {
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is already filled. Any other error leaves the rest to the device below.
    const ssize_t got = ::getrandom(out + filled, length - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == length) return;
  const int device = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (device >= 0 && filled < length) {
    const ssize_t got = ::read(device, out + filled, length - filled);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (device >= 0) ::close(device);
  if (filled != length) {
    // Predictable ids would hand packages to anyone who guesses them.
    LOG_FATAL << "no OS random source for ids";
    // GenerateGUID has no way to report failure, so the process ends here before a partly filled
    // buffer can become an id.
    std::abort();
  }
}

constexpr unsigned char kFirstIdLetter = 'A';
constexpr unsigned kIdLetters = 25;  // 'A' to 'Y'
// The largest multiple of 25 below 256: bytes from it on are drawn again,
// so every letter is equally likely.
constexpr unsigned kUnbiasedLimit = 250;

}  // namespace

std::string CSettingText::Get() const {
  sti::CGuard<sti::CMutex> guard(m_mutex);
  return m_value;
}

void CSettingText::Set(const std::string& value) {
  sti::CGuard<sti::CMutex> guard(m_mutex);
  m_value = value;
}

bool CSettingText::empty() const {
  sti::CGuard<sti::CMutex> guard(m_mutex);
  return m_value.empty();
}

// Built-in key-mixing bytes of the message service (a deployment sets its
// own through DROVANA_SERVICE_KEY_MIX).
const char kDefaultServiceKeyMix[] =
    "25a72fe56bc4b2c8b0e44ced69300caad5f4e777e6c15603a4b5002bfec4604d25396889be9c61e9";

static bool IsHexText(const char* text, size_t digits) {
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  // The length is compared only after the scan, so 79 or 81 digits fail just as a non-hex
  // character does.
  return i == digits;
}

CSettingsManager::CSettingsManager() {
  const char* keyMix = std::getenv("DROVANA_SERVICE_KEY_MIX");
  // No log line here: the logger reads the settings while it starts.
  if (keyMix && !IsHexText(keyMix, 80)) keyMix = nullptr;
  m_ServiceKeyMix.Set(keyMix ? keyMix : kDefaultServiceKeyMix);
  const struct {
    CSettingText* setting;
    const char* variable;
    const char* builtIn;
  } hosts[] = {{&m_LBHost, "DROVANA_LB_HOST", "lb.drovana.net:1864"},
               {&m_HTSHost, "DROVANA_HTS_HOST", "hts.drovana.net:80"},
               {&m_HSHost, "DROVANA_HS_HOST", "hs.drovana.net:1864"}};
  for (const auto& host : hosts) {
    const char* value = std::getenv(host.variable);
    // A variable set to empty text counts as unset. Other text is taken as it is, with no check
    // for the "host:port" form.
    host.setting->Set(value && *value ? value : host.builtIn);
  }
}

CSettingsManager::~CSettingsManager() { SaveNotAutos(); }

void CSettingsManager::Init() {
  InitTempDirectory();
  InitAppDataDir();
}

void CSettingsManager::InitTempDirectory() {}

void CSettingsManager::InitAppDataDir() {}

CSettingsManager::UID CSettingsManager::GetMyGUID() const {
  sti::CGuard<sti::CMutex> guard(m_guidMutex);
  return m_MyGUID;
}

void CSettingsManager::SetMyGUID(const UID& guid) {
  sti::CGuard<sti::CMutex> guard(m_guidMutex);
  m_MyGUID = guid;
}

// Only the low 16 bits are kept: 65537 is stored as 1.
void CSettingsManager::SetOSType(long long type) { m_OSType = static_cast<unsigned short>(type & 0xffff); }

unsigned short CSettingsManager::GetOSType() const { return m_OSType; }

void CSettingsManager::SetTempDirectory(const std::string& path) {
  sti::CGuard<sti::CMutex> guard(m_tempMutex);
  const std::string current = m_TempDirectory.Get();
  // After "/a" then "/b", setting "/b" again must stop here, or the previous folder would change
  // from "/a" to "/b".
  if (current == path) return;
  m_OldTempDirectory.Set(current);
  m_TempDirectory.Set(path);
}

void CSettingsManager::GenerateGUID(UID& out) {
  size_t filled = 0;
  unsigned char pool[32];
  while (filled < out.size()) {
    FillRandom(pool, sizeof(pool));
    for (size_t i = 0; i < sizeof(pool) && filled < out.size(); ++i) {
      // Byte 249 gives 249 % 25 = 24, the letter 'Y'. Bytes 250 to 255 would favour 'A' to 'F', so
      // they are skipped, and the outer loop draws a new pool if letters are still missing.
      if (pool[i] < kUnbiasedLimit) out[filled++] = static_cast<unsigned char>(kFirstIdLetter + pool[i] % kIdLetters);
    }
  }
}

void CSettingsManager::SaveNotAutos() {}

bool CSettingsManager::IsBackgroundRun(const std::string& commandLine) {
  // The leading space is part of the match, so a path such as "/opt/background" does not count as
  // the switch.
  return commandLine.find(" /background") != std::string::npos;
}

void CSettingsManager::SetLoadOnStartUpVal(bool value) { m_bLoadOnStartUp = value ? 1 : 0; }

bool CSettingsManager::GetLoadOnStartUpVal() const { return true; }
