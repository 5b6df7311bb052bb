#include "sti/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "main/SettingsManager.h"
#include "sti/NumToStr.h"
#include "sti/Time.h"

namespace mylogger {

namespace {

const char* const kConfigName = "logger.cfg";
const char* const kDefaultFileName = "drovana.log";
constexpr int kDefaultThreshold = LL_ERROR;
constexpr int kDefaultOutputType = LT_STDOUT;
constexpr int kDefaultMaxFiles = 2;
constexpr int kDefaultMaxLines = 100000;

bool fileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Holds one line and hands it to a C stream in one call when the line is
// flushed. The program around the library writes the same standard stream
// from threads of its own; a line written piece by piece would be cut by
// theirs, and a reader of the output would miss both.
class LineToStdio : public std::streambuf {
 public:
  explicit LineToStdio(FILE* target) : m_target(target) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) m_line.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    m_line.append(text, static_cast<std::size_t>(count));
    return count;
  }
  int sync() override {
    const bool written = m_line.empty() || std::fwrite(m_line.data(), 1, m_line.size(), m_target) == m_line.size();
    m_line.clear();
    return std::fflush(m_target) == 0 && written ? 0 : -1;
  }

 private:
  FILE* m_target;
  std::string m_line;
};

}  // namespace

// --- configuration file ---------------------------------------------------------

bool CMyLogerCfg::SCaseless::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

CMyLogerCfg::CMyLogerCfg() {
  std::ifstream stream;
  std::string path = kConfigName;
  if (!OpenFileIfExist(path, stream)) {
    path = CSettingsManager::Singleton::Instance()->m_AppDataDir.Get() + "/" + kConfigName;
    stream.clear();
    if (!OpenFileIfExist(path, stream)) return;
  }
  m_source = path;
  Parse(stream);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Text of the file as a notice shows it: bytes outside printable ASCII
// written out, so that a mark the editor hides does not look like the right
// name and no control byte reaches the log raw; a long text cut short with
// its length said, so that a notice stays one short line.
constexpr std::size_t kShownBytes = 64;
// The most problems of the settings file said one by one.
constexpr std::size_t kMostProblemsSaid = 10;

std::string visible(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < kShownBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      shown.push_back(static_cast<char>(c));
    } else {
      shown += "\\x";
      shown.push_back(digits[c >> 4]);
      shown.push_back(digits[c & 15]);
    }
  }
  if (text.size() > kShownBytes) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

}  // namespace

// "Key=Value"; "Key: Value" and "Key Value" are read the same way, since
// people write all three. A line that names no key, or a key with no
// value, is said rather than skipped in silence.
void CMyLogerCfg::Parse(std::istream& stream) {
  std::string line;
  int number = 0;
  while (std::getline(stream, line)) {
    ++number;
    // Editors that save UTF-8 may start the file with a byte-order mark.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (line.empty() || line[0] == '#') continue;
    std::string::size_type at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) continue;
    const std::string::size_type keyStart = at;
    while (at < line.size() && !isBlank(line[at]) && line[at] != '=' && line[at] != ':') ++at;
    const std::string key = line.substr(keyStart, at - keyStart);
    while (at < line.size() && isBlank(line[at])) ++at;
    bool separated = at > keyStart + key.size();
    if (at < line.size() && (line[at] == '=' || line[at] == ':')) {
      ++at;
      separated = true;
    }
    const std::string value = sti::Trimmed(line.substr(at));
    const std::string where = "line " + std::to_string(number) + ": ";
    if (key.empty()) {
      m_problems.push_back(where + "\"" + visible(sti::Trimmed(line)) + "\" names no setting");
      continue;
    }
    if (value.empty()) {
      const std::string shown = visible(key);
      m_problems.push_back(where + shown + (separated ? " has an empty value" : " has no value") + "; write it as " +
                           (key.size() <= kShownBytes ? shown : std::string("NAME")) + "=VALUE");
      continue;
    }
    SValue entry;
    entry.text = value;
    entry.line = number;
    // The first occurrence wins.
    auto placed = m_values.emplace(key, entry);
    if (!placed.second)
      m_problems.push_back(where + visible(key) + " again; line " + std::to_string(placed.first->second.line) +
                           " counts");
  }
}

const CMyLogerCfg::SValue* CMyLogerCfg::find(const char* key) {
  auto it = m_values.find(key);
  if (it == m_values.end()) return nullptr;
  it->second.used = true;
  return &it->second;
}

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

int CMyLogerCfg::GetEnumAtribute(const char* key, int defaultValue, const char* const* names,
                                 const SAlias* aliases, bool numbers) {
  const SValue* value = find(key);
  if (!value) return defaultValue;
  // Values are read trimmed; so are the names, some of which are padded
  // for the line head ("INFO ", "WARN ").
  std::string known;
  int count = 0;
  for (; names[count]; ++count) {
    const std::string name = sti::Trimmed(names[count]);
    if (sameIgnoringCase(value->text, name)) return count;
    known += (count ? ", " : "") + name;
  }
  for (const SAlias* alias = aliases; alias && alias->name; ++alias) {
    if (sameIgnoringCase(value->text, alias->name)) return alias->value;
  }
  if (numbers && value->text.size() <= 2 &&
      value->text.find_first_not_of("0123456789") == std::string::npos) {
    const int index = std::atoi(value->text.c_str());
    if (index < count) return index;
  }
  std::string said = "line " + std::to_string(value->line) + ": " + key + " \"" + visible(value->text) + "\" is none of " +
                     known + (numbers ? " (or 0 to " + std::to_string(count - 1) + ")" : std::string()) + "; " +
                     sti::Trimmed(names[defaultValue]) + " stays";
  m_problems.push_back(said);
  return defaultValue;
}

std::string CMyLogerCfg::GetStrAtribute(const char* key, const char* defaultValue) {
  const SValue* value = find(key);
  return value ? value->text : std::string(defaultValue);
}

int CMyLogerCfg::GetIntAtribute(const char* key, int defaultValue) {
  const SValue* value = find(key);
  if (!value) return defaultValue;
  long number = std::strtol(value->text.c_str(), nullptr, 0);
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(number)));
}

std::vector<std::string> CMyLogerCfg::Problems() const {
  std::vector<std::string> problems = m_problems;
  for (const auto& entry : m_values) {
    if (!entry.second.used)
      problems.push_back("line " + std::to_string(entry.second.line) + ": no setting is called \"" +
                         visible(entry.first) + "\"");
  }
  return problems;
}

bool CMyLogerCfg::OpenFileIfExist(const std::string& path, std::ifstream& stream) {
  stream.open(path.c_str(), std::ios::in);
  return !stream.fail();
}

// --- logger -----------------------------------------------------------------------

CMyLogger::CMyLogger()
    : m_output(&std::cout),
      m_threshold(kDefaultThreshold),
      m_outputType(kDefaultOutputType),
      m_maxFiles(kDefaultMaxFiles),
      m_maxLines(kDefaultMaxLines),
      m_counter(0) {
  static const char* const _levels[] = {"ILEGAL", "DEBUG", "INFO ", "WARN ",
                                        "ERROR",  "FATAL", "NONE",  nullptr};
  static const char* const _types[] = {"STDERR", "STDOUT", "FILE", nullptr};
  m_levelNames = _levels;
  m_typeNames = _types;

  const std::vector<std::string> problems = Config();
  // Rolled files carry a one-digit suffix.
  if (m_maxFiles < 1 || m_maxFiles > 9) m_maxFiles = kDefaultMaxFiles;

  if (m_outputType == LT_STDOUT || m_outputType == LT_STDERR) {
    m_lineBuffer.reset(new LineToStdio(m_outputType == LT_STDOUT ? stdout : stderr));
    m_standard.reset(new std::ostream(m_lineBuffer.get()));
    m_output = m_standard.get();
  } else {
    RollFile(0);
    OpenFile();
  }
  // Said once, where the log goes: a setting that did nothing would
  // otherwise look like a logger that ignores it.
  for (const std::string& problem : problems) Notice(problem);
}

CMyLogger::~CMyLogger() {
  if (m_outputType == LT_FILE) m_threshold = LL_NONE;
}

std::vector<std::string> CMyLogger::Config() {
  // Other spellings people write for the levels, and what they mean here.
  static const CMyLogerCfg::SAlias kLevelAliases[] = {
      {"TRACE", LL_DEBUG},   {"VERBOSE", LL_DEBUG},  {"ALL", LL_ILEGAL},       {"INFORMATION", LL_INFO},
      {"NOTICE", LL_INFO},   {"WARNING", LL_WARN},   {"ERR", LL_ERROR},        {"CRITICAL", LL_FATAL},
      {"CRIT", LL_FATAL},    {"OFF", LL_NONE},       {"ILLEGAL", LL_ILEGAL},   {nullptr, 0},
  };
  CMyLogerCfg cfg;
  m_threshold = cfg.GetEnumAtribute("LogLevel", m_threshold, m_levelNames, kLevelAliases, true);
  m_outputType = cfg.GetEnumAtribute("LogType", kDefaultOutputType, m_typeNames);
  m_fileName = cfg.GetStrAtribute("FileName", kDefaultFileName);
  m_maxLines = cfg.GetIntAtribute("MaxLines", m_maxLines);
  m_maxFiles = cfg.GetIntAtribute("MaxFiles", m_maxFiles);
  std::vector<std::string> problems = cfg.Problems();
  // A file of junk would otherwise say a line for each of its lines, at
  // every start: the first few are enough to find it.
  if (problems.size() > kMostProblemsSaid) {
    const std::size_t more = problems.size() - kMostProblemsSaid;
    problems.resize(kMostProblemsSaid);
    problems.push_back("and " + std::to_string(more) + " more");
  }
  for (std::string& problem : problems) problem = cfg.source() + " " + problem;
  return problems;
}

void CMyLogger::Notice(const std::string& text) {
  if (m_threshold.load(std::memory_order_relaxed) >= LL_NONE) return;
  sti::CGuard<sti::CRecursiveMutex> guard(m_lock);
  char timeText[32];
  *m_output << m_levelNames[LL_WARN] << "[" << GetStrTime(timeText, '/', ':') << "] [" << __FILE__ << ":"
            << __LINE__ << "][Config] " << text << std::endl;
}

std::string CMyLogger::RolledName(int n) const {
  if (n == 0) return m_fileName;
  return m_fileName + "." + static_cast<char>('0' + n);
}

void CMyLogger::RollFile(int n) {
  std::string name = RolledName(n);
  if (!fileExists(name)) return;
  if (n == m_maxFiles) {
    std::remove(name.c_str());
    return;
  }
  RollFile(n + 1);
  std::rename(name.c_str(), RolledName(n + 1).c_str());
}

void CMyLogger::Reopen() {
  m_file.flush();
  m_file.rdbuf(nullptr);
  m_fileBuffer.reset();
  RollFile(0);
  OpenFile();
  m_counter = 0;
}

void CMyLogger::OpenFile() {
  m_file.rdbuf(nullptr);
  m_fileBuffer.reset();
  m_output = &m_discard;
  // Not blocking: a FIFO at the name would otherwise hold the program up
  // until a reader came.
  int fd = ::open(m_fileName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  std::string refusal;
  if (fd < 0) {
    const int error = errno;
    refusal = error == ELOOP    ? "it is a symbolic link"
              : error == ENXIO  ? "it is not a regular file"
                                : std::strerror(error);
  } else {
    struct stat info;
    if (::fstat(fd, &info) != 0)
      refusal = std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
      refusal = "it is not a regular file";
    else if (info.st_nlink != 1)
      refusal = "the file has other names (hard links)";
    else if (::ftruncate(fd, 0) != 0)
      refusal = std::strerror(errno);
    else
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (!refusal.empty()) {
    if (fd >= 0) ::close(fd);
    // Said once; every roll tries again, and says so once a file opened.
    if (m_refusalSaid) return;
    m_refusalSaid = true;
    const std::string line =
        "Drovana: the log file \"" + m_fileName + "\" was not opened (" + refusal + "); no log file is written.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  m_refusalSaid = false;
  m_fileBuffer.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out));
  m_file.rdbuf(m_fileBuffer.get());
  m_file.clear();
  m_output = &m_file;
}

std::ostream& CMyLogger::Print(TLogLevel level, const char* file, int line,
                               const char* function) {
  if (Count() >= m_maxLines && m_outputType == LT_FILE) Reopen();
  if (level < m_threshold.load(std::memory_order_relaxed)) return m_discard;
  char timeText[32];
  *m_output << m_levelNames[level] << "[" << GetStrTime(timeText, '/', ':') << "] [" << file
            << ":" << line << "][" << function << "] ";
  return *m_output;
}

int CMyLogger::Count() {
  // Outside FILE mode the counter only grows; it stops short of overflowing.
  int now = m_counter.load(std::memory_order_relaxed);
  while (now < INT_MAX &&
         !m_counter.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
  }
  return now < INT_MAX ? now + 1 : now;
}

bool CMyLogger::Suppressed(TLogLevel level) {
  if (level >= m_threshold.load(std::memory_order_relaxed)) return false;
  if (m_outputType == LT_FILE) {
    // The count decides when the file rolls: keep it exact under the lock.
    sti::CGuard<sti::CRecursiveMutex> guard(m_lock);
    Print(level, "", 0, "");
    return true;
  }
  Count();
  return true;
}

bool LogEnabled(TLogLevel level) { return !CMyLogger::Singleton::Instance()->Suppressed(level); }

char* CMyLogger::GetStrTime(char* buffer, char dateSeparator, char timeSeparator) {
  time_t now = static_cast<time_t>(STI_OS::getCurrentTime() / 1000000ull);
  struct tm local;
  localtime_r(&now, &local);
  char text[64];
  snprintf(text, sizeof text, "%02d%c%02d%c%04d.%02d%c%02d%c%02d", local.tm_mday, dateSeparator,
           local.tm_mon + 1, dateSeparator, local.tm_year + 1900, local.tm_hour, timeSeparator,
           local.tm_min, timeSeparator, local.tm_sec);
  // The caller's buffer holds 20 bytes: 19 characters and the terminator.
  snprintf(buffer, 20, "%.19s", text);
  return buffer;
}

// --- one statement ------------------------------------------------------------------

CLogStatement::CLogStatement(TLogLevel level, const char* file, int line, const char* function)
    : m_logger(CMyLogger::Singleton::Instance()),
      m_guard(m_logger->GetLock()),
      m_stream(&m_logger->Print(level, file, line, function)),
      m_flags(m_stream->flags()),
      m_fill(m_stream->fill()) {}

CLogStatement::~CLogStatement() {
  *m_stream << std::endl;
  m_stream->flags(m_flags);
  m_stream->fill(m_fill);
}

}  // namespace mylogger
