#pragma once

// The library's logger and its statement macros:
//
//   LOG_DEBUG << "connected to " << address;
//
// A statement takes the logger's lock, prints the line head (level, time,
// source file and line, function), streams its parts, ends the line and
// flushes, then releases the lock; lines of different threads never mix.
// Statements below the configured level still count towards the rolling of
// the log file, but take no lock and evaluate none of their parts outside
// FILE mode. Settings come from "logger.cfg", read once when the logger is
// created.

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sti/Mutex.h"
#include "sti/Singleton.h"

namespace mylogger {

enum TLogLevel : int {
  LL_ILEGAL = 0,
  LL_DEBUG = 1,
  LL_INFO = 2,
  LL_WARN = 3,
  LL_ERROR = 4,
  LL_FATAL = 5,
  LL_NONE = 6,
};

enum TLogType : int { LT_STDERR = 0, LT_STDOUT = 1, LT_FILE = 2 };

// The key/value pairs of "logger.cfg"; lives only while the logger reads
// its configuration. Keys and the names of values are matched in any case
// (people write "LogLevel=warn" as often as "WARN"); what cannot be read is
// kept as a problem for the logger to say once it can write.
class CMyLogerCfg {
 public:
  // Another spelling of one of the names (index into the names table).
  struct SAlias {
    const char* name;
    int value;
  };

  // Reads "logger.cfg" from the working directory, else from the
  // application data folder of the library settings.
  CMyLogerCfg();

  // Index of the value in a null-terminated table of names, matched
  // trimmed and in any case, or through the aliases (null-terminated), or
  // as a decimal index into the table when numbers is true; else the
  // default, and a problem.
  int GetEnumAtribute(const char* key, int defaultValue, const char* const* names,
                      const SAlias* aliases = nullptr, bool numbers = false);
  std::string GetStrAtribute(const char* key, const char* defaultValue);
  // The value read like strtol(value, 0, 0), truncated to 32 bits.
  int GetIntAtribute(const char* key, int defaultValue);

  static bool OpenFileIfExist(const std::string& path, std::ifstream& stream);

  // Parses configuration text; the first occurrence of a key wins.
  void Parse(std::istream& stream);

  // Where the configuration was read from ("" when nowhere).
  const std::string& source() const { return m_source; }
  // What could not be used, one sentence each: values no name matches, and
  // keys never asked for (once every attribute has been read).
  std::vector<std::string> Problems() const;

 private:
  struct SValue {
    std::string text;
    int line = 0;
    bool used = false;
  };
  struct SCaseless {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  const SValue* find(const char* key);

  std::map<std::string, SValue, SCaseless> m_values;
  std::string m_source;
  std::vector<std::string> m_problems;
};

// The process-wide logger (singleton of longevity 1998). Print and the
// streaming that follows must run under GetLock().
class CMyLogger {
 public:
  typedef sti::CSingleton<CMyLogger, sti::CMutex, 1998u> Singleton;

  CMyLogger();
  ~CMyLogger();
  CMyLogger(const CMyLogger&) = delete;
  CMyLogger& operator=(const CMyLogger&) = delete;

  sti::CRecursiveMutex& GetLock() { return m_lock; }
  // Counts the statement, rolls the file when due, writes the line head and
  // returns the stream for the message (a stream that discards everything
  // when the level is below the threshold).
  std::ostream& Print(TLogLevel level, const char* file, int line, const char* function);
  // The check a statement makes before anything else: a statement below the
  // threshold is counted here (without the lock unless the file may have to
  // roll) and true is returned; its message is then never formatted.
  bool Suppressed(TLogLevel level);
  const char* LogLevel(int level) const { return m_levelNames[level]; }
  // "dd<d>mm<d>yyyy.hh<t>mm<t>ss" of the current local time; the buffer
  // holds at least 20 bytes.
  static char* GetStrTime(char* buffer, char dateSeparator, char timeSeparator);

  int threshold() const { return m_threshold.load(std::memory_order_relaxed); }
  int outputType() const { return m_outputType; }
  int maxFiles() const { return m_maxFiles; }
  int maxLines() const { return m_maxLines; }
  const std::string& fileName() const { return m_fileName; }
  // Statements counted since creation or the last roll.
  int statementCount() const { return m_counter.load(std::memory_order_relaxed); }

 private:
  // Reads the configuration; returns what could not be used.
  std::vector<std::string> Config();
  // A line about the configuration itself, whatever the threshold but NONE.
  void Notice(const std::string& text);
  void RollFile(int n);
  void Reopen();
  // Opens the log file afresh, refusing a link or anything but a plain file
  // of its own at the name (a planted link would have the program write
  // through it to a file elsewhere). A refusal is said on standard error,
  // and the lines then go nowhere until a later roll opens a file.
  void OpenFile();
  std::string RolledName(int n) const;
  // One more statement; stops short of overflowing. Returns the new count.
  int Count();

  std::ostream* m_output;
  // Standard output or error, one line per write (see Logger.cpp).
  std::unique_ptr<std::streambuf> m_lineBuffer;
  std::unique_ptr<std::ostream> m_standard;
  // The log file, opened by OpenFile; without a buffer every insertion fails.
  std::unique_ptr<std::streambuf> m_fileBuffer;
  std::ostream m_file{nullptr};
  bool m_refusalSaid = false;
  std::ofstream m_discard;  // never opened: every insertion fails
  std::string m_fileName;
  // Read by every statement without the lock; only creation and teardown
  // write it.
  std::atomic<int> m_threshold;
  int m_outputType;
  int m_maxFiles;
  int m_maxLines;
  std::atomic<int> m_counter;
  sti::CRecursiveMutex m_lock;
  const char* const* m_levelNames;
  const char* const* m_typeNames;
};

// One log statement: holds the logger's lock from the line head to the
// final flush. Format flags set by the message do not leak into later lines.
class CLogStatement {
 public:
  CLogStatement(TLogLevel level, const char* file, int line, const char* function);
  ~CLogStatement();
  CLogStatement(const CLogStatement&) = delete;
  CLogStatement& operator=(const CLogStatement&) = delete;
  std::ostream& stream() { return *m_stream; }

 private:
  CMyLogger* m_logger;
  sti::CGuard<sti::CRecursiveMutex> m_guard;
  std::ostream* m_stream;
  std::ios_base::fmtflags m_flags;
  char m_fill;
};

// Turns a statement's stream expression into void, so that it can stand in
// the second branch of the level check; binds looser than <<.
struct CLogVoid {
  void operator&(std::ostream&) const {}
};

// True when a statement at this level is written (it is counted either way).
bool LogEnabled(TLogLevel level);

}  // namespace mylogger

// A statement with an explicit source position (for lines whose position is
// part of their known text). Below the threshold neither the position nor
// the streamed parts are evaluated.
#define LOG_STATEMENT(level, file, line, function)                 \
  !::mylogger::LogEnabled(level)                                   \
      ? (void)0                                                    \
      : ::mylogger::CLogVoid() &                                   \
            ::mylogger::CLogStatement((level), (file), (line), (function)).stream()

#define LOG_DEBUG LOG_STATEMENT(::mylogger::LL_DEBUG, __FILE__, __LINE__, __func__)
#define LOG_INFO LOG_STATEMENT(::mylogger::LL_INFO, __FILE__, __LINE__, __func__)
#define LOG_WARN LOG_STATEMENT(::mylogger::LL_WARN, __FILE__, __LINE__, __func__)
#define LOG_ERROR LOG_STATEMENT(::mylogger::LL_ERROR, __FILE__, __LINE__, __func__)
#define LOG_FATAL LOG_STATEMENT(::mylogger::LL_FATAL, __FILE__, __LINE__, __func__)
