/*
 * Drives the logger from its settings file to its output: a case writes logger.cfg into a scratch
 * working directory, lets a logger read it, then checks the accessors or the text left in a file
 * or on a captured stream. The configuration cases build loggers on the stack, so one test can run
 * through many settings. The later cases mostly log through the LOG_ macros, which share one
 * instance, so the settings must be in place before the first such statement. Rolling depends on
 * how many statements that instance has counted, so adding or removing a LOG_ line in those cases
 * shifts the expected file contents.
 */
#include "sti/Logger.h"

#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/PosixRegex.h"
#include "RuntimeTestSupport.h"
#include "main/SVService.h"
#include "sti/Time.h"

namespace {

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::readLines;
using testsupport::TempDir;
using testsupport::writeFile;

// Each case runs in a working directory of its own, where "logger.cfg" is
// written before the logger is created.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir.enter(); }
  // Replaces the settings as a whole. Loops call this again for the next row, and since the first
  // key wins, text left over from the row before would hide the new values.
  void configure(const std::string& text) { writeFile(m_dir.file("logger.cfg"), text); }
  std::string path(const std::string& name) const { return m_dir.file(name); }

  // The framework builds a new fixture object per test, so cases do not share this directory.
  // Loops within one case do, and must clear or outlive what earlier rounds left there.
  TempDir m_dir;
};

// --- configuration ------------------------------------------------------------------

struct ConfigCase {
  const char* name;
  // Null means that no settings file exists at all, which is not the same as an empty one.
  const char* cfg;
  // Levels run from 0 for ILEGAL to 6 for NONE; 4, the default, is ERROR.
  int threshold;
  // 0 is standard error, 1 standard output (the default) and 2 the log file.
  int outputType;
  const char* fileName;
  // Parsed in the style of strtol with base 0: "0x10" gives 16, "010" gives 8, and text without
  // leading digits gives 0. Negative numbers are kept as they are.
  int maxLines;
  // The rows 0, -1 and 12 fall back to the default of 2 while 9 is accepted, so a value out of
  // range is replaced by the default and not clamped to the nearest limit.
  int maxFiles;
};

// A row shows one parsing rule, and its untouched columns hold the defaults, so a setting that
// spills into another one fails too. An empty value does not use up the first-key rule:
// "LogLevel=" followed by "LogLevel=FATAL" ends at 5.
TEST_F(LoggerTest, ConfigurationKeysAndDefaults) {
  const ConfigCase cases[] = {
      {"no file", nullptr, 4, 1, "drovana.log", 100000, 2},
      {"debug to stderr", "LogLevel=DEBUG\nLogType=STDERR\n", 1, 0, "drovana.log", 100000, 2},
      {"INFO", "LogLevel=INFO\n", 2, 1, "drovana.log", 100000, 2},
      {"WARN with a blank after", "LogLevel=WARN \n", 3, 1, "drovana.log", 100000, 2},
      {"any case", "LogLevel=debug\nLogType=file\n", 1, 2, "drovana.log", 100000, 2},
      {"keys in any case", "loglevel=DEBUG\nLOGTYPE=StdErr\n", 1, 0, "drovana.log", 100000, 2},
      {"an unknown level leaves the default", "LogLevel=loud\n", 4, 1, "drovana.log", 100000, 2},
      {"first key wins", "LogLevel=FATAL\nLogLevel=DEBUG\n", 5, 1, "drovana.log", 100000, 2},
      {"blanks around", " \tLogType = STDERR \t\r\n", 4, 0, "drovana.log", 100000, 2},
      {"CR LF lines", "LogLevel=FATAL\r\nMaxLines=12\r\n", 5, 1, "drovana.log", 12, 2},
      {"comment", "#LogLevel=DEBUG\n", 4, 1, "drovana.log", 100000, 2},
      {"blank before # is a key", " #LogLevel=DEBUG\nLogLevel=FATAL\n", 5, 1, "drovana.log",
       100000, 2},
      {"a key alone, then a blank as separator", "LogLevel\nLogLevel DEBUG\n", 1, 1, "drovana.log", 100000, 2},
      {"colon and blank", "LogLevel: warn\n", 3, 1, "drovana.log", 100000, 2},
      {"colon alone", "LogType:STDERR\n", 4, 0, "drovana.log", 100000, 2},
      {"blanks as separator", "\tLogLevel \t FATAL\r\n", 5, 1, "drovana.log", 100000, 2},
      {"byte-order mark", "\xEF\xBB\xBFLogLevel=DEBUG\nMaxLines=7\n", 1, 1, "drovana.log", 7, 2},
      {"byte-order mark and blank", "\xEF\xBB\xBF LogLevel warn\n", 3, 1, "drovana.log", 100000, 2},
      {"a mark further on is no mark", "LogType=FILE\n\xEF\xBB\xBFLogLevel=DEBUG\n", 4, 2, "drovana.log",
       100000, 2},
      {"leading equals sign", "=DEBUG\n", 4, 1, "drovana.log", 100000, 2},
      {"empty value skipped", "LogLevel=\nLogLevel=FATAL\n", 5, 1, "drovana.log", 100000, 2},
      {"value keeps further =", "FileName=a=b.log\n", 4, 1, "a=b.log", 100000, 2},
      {"ILEGAL passes all", "LogLevel=ILEGAL\n", 0, 1, "drovana.log", 100000, 2},
      {"NONE", "LogLevel=NONE\n", 6, 1, "drovana.log", 100000, 2},
      {"hex lines", "MaxLines=0x10\n", 4, 1, "drovana.log", 16, 2},
      {"octal lines", "MaxLines=010\n", 4, 1, "drovana.log", 8, 2},
      {"letters read as 0", "MaxLines=abc\n", 4, 1, "drovana.log", 0, 2},
      {"digits then junk", "MaxLines=  -42xyz\n", 4, 1, "drovana.log", -42, 2},
      {"MaxFiles 0", "MaxFiles=0\n", 4, 1, "drovana.log", 100000, 2},
      {"MaxFiles -1", "MaxFiles=-1\n", 4, 1, "drovana.log", 100000, 2},
      {"MaxFiles 12", "MaxFiles=12\n", 4, 1, "drovana.log", 100000, 2},
      {"MaxFiles 9", "MaxFiles=9\n", 4, 1, "drovana.log", 100000, 9},
      {"last line without LF", "LogType=STDERR", 4, 0, "drovana.log", 100000, 2},
      {"other keys ignored", "Colour=blue\nLogType=STDERR\n", 4, 0, "drovana.log", 100000, 2},
  };
  for (const ConfigCase& c : cases) {
    // Takes away the previous row's file, so that a row with a null cfg really runs without one
    // wherever it stands in the table.
    std::remove(path("logger.cfg").c_str());
    if (c.cfg) configure(c.cfg);
    // Built anew per row, because the settings are read when a logger is created.
    mylogger::CMyLogger logger;
    EXPECT_EQ(logger.threshold(), c.threshold) << c.name;
    EXPECT_EQ(logger.outputType(), c.outputType) << c.name;
    EXPECT_EQ(logger.fileName(), c.fileName) << c.name;
    EXPECT_EQ(logger.maxLines(), c.maxLines) << c.name;
    EXPECT_EQ(logger.maxFiles(), c.maxFiles) << c.name;
  }
}

TEST_F(LoggerTest, EveryLevelNameTakesEffect) {
  // Each name as the line head prints it, written bare or with blanks
  // around: the threshold is that level, and exactly the statements at it
  // or above are written.
  const char* const names[] = {"ILEGAL", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"};
  // The last form has no line end, and the third ends in CR LF after a tab before the value.
  const char* const forms[] = {"LogLevel=%s\n", "LogLevel = %s \n", "LogLevel=\t%s\r\n", "LogLevel=%s"};
  for (int level = mylogger::LL_ILEGAL; level <= mylogger::LL_NONE; ++level) {
    for (const char* form : forms) {
      char line[64];
      std::snprintf(line, sizeof line, form, names[level]);
      SCOPED_TRACE(line);
      // Adds a line end where the form has none. Without it the two settings would run together as
      // "LogLevel=INFOLogType=FILE" and neither would be read as meant.
      configure(std::string(line) + (line[std::strlen(line) - 1] == '\n' ? "" : "\n") + "LogType=FILE\n");
      std::string expected;
      {
        // A logger starting in FILE mode shifts the file of the previous round to ".1", so
        // drovana.log holds just the statements of this round.
        mylogger::CMyLogger logger;
        EXPECT_EQ(logger.threshold(), level);
        // INFO and WARN carry a trailing blank, which makes them as wide as DEBUG, ERROR and FATAL
        // and keeps the columns of the log aligned.
        EXPECT_STREQ(logger.LogLevel(level), level == mylogger::LL_INFO   ? "INFO "
                                             : level == mylogger::LL_WARN ? "WARN "
                                                                          : names[level])
            << "the line head keeps its width";
        for (int statement = mylogger::LL_DEBUG; statement <= mylogger::LL_FATAL; ++statement) {
          // Print hands back a stream that the rest of the chain goes on writing to, so the lock
          // has to be held until the line is finished, not just during the call.
          sti::CGuard<sti::CRecursiveMutex> guard(logger.GetLock());
          logger.Print(static_cast<mylogger::TLogLevel>(statement), "f", 1, "g") << "at " << statement << std::endl;
          // With level 3 this collects "at 3", "at 4" and "at 5"; with level 6 it stays empty,
          // since FATAL is 5.
          if (statement >= level) expected += "at " + std::to_string(statement) + "\n";
        }
      }
      std::string written;
      // Cuts off the line head. The search finds the bracket that closes the head, and adding 2
      // skips that bracket and the blank, leaving "at 3" for example.
      for (const std::string& text : readLines(path("drovana.log"))) written += text.substr(text.find("] at ") + 2) + "\n";
      EXPECT_EQ(written, expected);
    }
  }
}

// Synonyms fold into the seven levels without regard to case: "notice" counts as INFO and
// "critical" as FATAL. A single digit from the level range stands for itself.
TEST_F(LoggerTest, EverySpellingOfALevelTakesEffect) {
  // What people write for a level, as other programs' settings taught them.
  const struct {
    const char* value;
    int threshold;
  } cases[] = {
      {"warn", 3},        {"Warn", 3},   {"WARNING", 3},   {"warning", 3}, {"info", 2},     {"Info", 2},
      {"INFORMATION", 2}, {"notice", 2}, {"debug", 1},     {"trace", 1},   {"verbose", 1},  {"err", 4},
      {"error", 4},       {"fatal", 5},  {"critical", 5},  {"none", 6},    {"off", 6},      {"ilegal", 0},
      {"illegal", 0},     {"all", 0},    {"0", 0},         {"1", 1},       {"3", 3},        {"6", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    configure(std::string("LogLevel=") + c.value + "\nLogType=FILE\n");
    {
      mylogger::CMyLogger logger;
      EXPECT_EQ(logger.threshold(), c.threshold);
    }
    // No statement is logged here, so text in the file could come just from a notice about the
    // settings.
    EXPECT_EQ(readFile(path("drovana.log")), "") << "nothing said about a known spelling";
  }
}

// The faulty setting is skipped and the rest still applies, so a row gives both the notice and the
// threshold that results. A misspelt "LogLevle=FATAL" leaves the DEBUG set two lines earlier in
// force.
TEST_F(LoggerTest, WhatCannotBeUsedIsSaidOnce) {
  const struct {
    const char* cfg;
    const char* said;  // in the one line about the file
    int threshold;
  } cases[] = {
      {"LogLevel=loud\nLogType=FILE\n", "LogLevel \"loud\" is none of ILEGAL, DEBUG, INFO, WARN, ERROR, FATAL, NONE",
       mylogger::LL_ERROR},
      {"LogLevel=7\nLogType=FILE\n", "LogLevel \"7\" is none of", mylogger::LL_ERROR},
      {"LogLevel=-1\nLogType=FILE\n", "LogLevel \"-1\" is none of", mylogger::LL_ERROR},
      {"LogLevel=DEBUG\nLogType=FILE\nLogLevle=FATAL\n", "line 3: no setting is called \"LogLevle\"",
       mylogger::LL_DEBUG},
      {"LogLevel=WARN\nLogType=FILE\nloglevel=DEBUG\n", "line 3: loglevel again; line 1 counts", mylogger::LL_WARN},
      {"LogLevel=\nLogType=FILE\n", "line 1: LogLevel has an empty value; write it as LogLevel=VALUE",
       mylogger::LL_ERROR},
      {"LogLevel:\nLogType=FILE\n", "line 1: LogLevel has an empty value", mylogger::LL_ERROR},
      {"LogType=FILE\nLogLevel\n", "line 2: LogLevel has no value", mylogger::LL_ERROR},
      {"=DEBUG\nLogType=FILE\n", "line 1: \"=DEBUG\" names no setting", mylogger::LL_ERROR},
      // A mark that is not at the start of the file stays part of the key,
      // and is shown.
      {"LogType=FILE\n\xEF\xBB\xBFLogLevel=DEBUG\n", "line 2: no setting is called \"\\xEF\\xBB\\xBFLogLevel\"",
       mylogger::LL_ERROR},
      {"LogType=FILE\nLog\xC2\xA0Level=DEBUG\n", "line 2: no setting is called \"Log\\xC2\\xA0Level\"",
       mylogger::LL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    configure(c.cfg);
    {
      mylogger::CMyLogger logger;
      EXPECT_EQ(logger.threshold(), c.threshold);
      // Several statements, so that a notice repeated per statement would show up in the line
      // count. They are at ERROR, which passes the threshold of every row.
      for (int i = 0; i < 3; ++i) {
        sti::CGuard<sti::CRecursiveMutex> guard(logger.GetLock());
        logger.Print(mylogger::LL_ERROR, "f", 1, "g") << "a statement" << std::endl;
      }
    }
    const std::vector<std::string> lines = readLines(path("drovana.log"));
    // One notice and the three statements.
    ASSERT_EQ(lines.size(), 4u);
    // The notice is a WARN line and comes first, although most rows leave the threshold at ERROR:
    // it is not held back by the level it reports on. NONE does silence it, as checked further
    // down.
    EXPECT_EQ(lines[0].rfind("WARN [", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("logger.cfg line"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find("] a statement"), std::string::npos);
  }
  // A line of 300,000 bytes, and control bytes in a key or a value: each
  // notice is one short line, the text cut and its control bytes written out.
  const std::string huge(300000, 'k');
  const struct {
    std::string cfg;
    const char* said;
  } hostile[] = {
      {"LogType=FILE\n" + huge + "\n", "line 2: kkkk"},
      {"LogType=FILE\n=" + huge + "\n", "line 2: \"=kkkk"},
      {"LogType=FILE\nLogLevel=" + huge + "\n", "LogLevel \"kkkk"},
      {"LogType=FILE\nLogLevel=DE\rBUG\n", "LogLevel \"DE\\x0DBUG\" is none of"},
      {"LogType=FILE\n\x01LogLevel\n", "line 2: \\x01LogLevel has no value; write it as \\x01LogLevel=VALUE"},
  };
  for (const auto& c : hostile) {
    // Shortens the trace, or a failure would print the whole 300,000 bytes.
    SCOPED_TRACE(c.cfg.substr(0, 40));
    configure(c.cfg);
    { mylogger::CMyLogger logger; }
    const std::string text = readFile(path("drovana.log"));
    const std::vector<std::string> lines = readLines(path("drovana.log"));
    // Nothing is logged in these rows, so the notice must be the single line. A control byte
    // copied out raw could have split it.
    ASSERT_EQ(lines.size(), 1u) << text.substr(0, 400);
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    EXPECT_LT(lines[0].size(), 400u) << lines[0].substr(0, 400);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Picks the rows built from the long string. Their notice ends with the full length of what
    // was cut: 300000, or 300001 where the equals sign is part of the quoted text, hence the
    // search for the common digits "300".
    if (c.cfg.size() > huge.size())
      EXPECT_NE(lines[0].find("... (300"), std::string::npos) << lines[0];
  }

  // A file of 100,000 junk lines: the first few said, then how many more.
  {
    std::string junk = "LogType=FILE\n";
    for (int i = 0; i < 100000; ++i) junk += "junk" + std::to_string(i) + "\n";
    configure(junk);
    { mylogger::CMyLogger logger; }
    const std::vector<std::string> lines = readLines(path("drovana.log"));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_NE(lines[0].find("line 2: junk0 has no value"), std::string::npos) << lines[0];
    EXPECT_NE(lines[10].find("logger.cfg and 99990 more"), std::string::npos) << lines[10];
  }

  // Output switched off: nothing, not even that.
  configure("LogLevel=NONE\nLogType=FILE\nColour=blue\n");
  { mylogger::CMyLogger logger; }
  EXPECT_EQ(readFile(path("drovana.log")), "");
  // On standard output as well, where the log goes by default.
  configure("LogLevel=Loud\n");
  ::testing::internal::CaptureStdout();
  { mylogger::CMyLogger logger; }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("LogLevel \"Loud\" is none of"), std::string::npos) << out;
}

TEST_F(LoggerTest, ConfigFromTheApplicationDataFolder) {
  TempDir appData;
  // The file exists before the folder is made known, so the first logger below shows that the
  // folder is not looked at until it has been set.
  writeFile(appData.file("logger.cfg"), "LogLevel=FATAL\nLogType=STDERR\n");
  {
    mylogger::CMyLogger beforeSet;  // folder still empty: defaults
    EXPECT_EQ(beforeSet.threshold(), 4);
  }
  SMSetAppDataDir(appData.path().c_str());
  {
    mylogger::CMyLogger logger;
    EXPECT_EQ(logger.threshold(), 5);
    EXPECT_EQ(logger.outputType(), 0);
  }
  // The working directory wins when it has a file.
  configure("LogLevel=DEBUG\n");
  mylogger::CMyLogger logger;
  EXPECT_EQ(logger.threshold(), 1);
  // Standard output is the default, while the other file asks for standard error. The file in the
  // working directory therefore replaces that one as a whole; the two are not merged key by key.
  EXPECT_EQ(logger.outputType(), 1);
}

// --- lines ------------------------------------------------------------------------------

// 5 March 2012, 14:07:09 UTC.
unsigned long long fixedMicros() { return 1330956429ull * 1000000ull + 250000ull; }
const STI_OS::ClockSource kFixedClock = {&fixedMicros, nullptr};

TEST_F(LoggerTest, ExactLineFormat) {
  // The expected text holds a fixed hour, so the zone is pinned, and tzset makes the C library
  // take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  // Must come before the first statement, as the time is stamped when a line is written. It is
  // taken out again after the last one, so that later cases do not run on the fixed time.
  STI_OS::setClockSource(&kFixedClock);
  configure("LogLevel=DEBUG\nLogType=FILE\n");
  // Holds the number of the line right below. The five statements must stay directly under it on
  // consecutive lines, since the expected text counts up from here; even a comment between them
  // breaks the test.
  const int line = __LINE__ + 1;
  LOG_DEBUG << "value " << 42;
  LOG_INFO << "info";
  LOG_WARN << "warn";
  LOG_ERROR << "error";
  LOG_FATAL << "fatal";
  STI_OS::setClockSource(nullptr);
  // The source path is part of the expected text, so moving or renaming this source means changing
  // it here as well.
  const std::string head = "[05/03/2012.14:07:09] [tests/runtime/LoggerTest.cpp:";
  std::ostringstream expected;
  expected << "DEBUG" << head << line << "][TestBody] value 42\n"
           << "INFO " << head << line + 1 << "][TestBody] info\n"
           << "WARN " << head << line + 2 << "][TestBody] warn\n"
           << "ERROR" << head << line + 3 << "][TestBody] error\n"
           << "FATAL" << head << line + 4 << "][TestBody] fatal\n";
  EXPECT_EQ(readFile(path("drovana.log")), expected.str());
}

// No settings are written, so the defaults apply: threshold ERROR and standard output.
TEST_F(LoggerTest, DefaultsWriteErrorAndFatalToStandardOutput) {
  ::testing::internal::CaptureStdout();
  LOG_DEBUG << "hidden debug";
  LOG_INFO << "hidden info";
  LOG_WARN << "hidden warn";
  LOG_ERROR << "shown error";
  LOG_FATAL << "shown fatal";
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  // The clock is the real one here, so the time is checked by its shape. The pattern covers the
  // whole output, which rules out extra text before, between or after the two lines.
  testsupport::WholeRegex lines(
      "ERROR\\[[0-9][0-9]/[0-9][0-9]/[0-9]{4}\\.[0-9][0-9]:[0-9][0-9]:[0-9][0-9]] \\[[^]]*LoggerTest\\.cpp:[0-9]+]"
      "\\[TestBody] shown error\n"
      "FATAL\\[[^]]*] \\[[^]]*]\\[TestBody] shown fatal\n");
  EXPECT_TRUE(lines.match(out)) << out;
  EXPECT_FALSE(fileExists(path("drovana.log")));
}

TEST_F(LoggerTest, FunctionNameIsBare) {
  configure("LogLevel=DEBUG\nLogType=FILE\n");
  // A member function, to show that the head carries the plain name without class, return type or
  // parameters.
  struct Local {
    static void HandleInput() { LOG_INFO << "from a member"; }
  };
  Local::HandleInput();
  EXPECT_NE(readFile(path("drovana.log")).find("][HandleInput] from a member\n"),
            std::string::npos);
}

TEST_F(LoggerTest, FormatFlagsDoNotLeakIntoLaterLines) {
  configure("LogLevel=DEBUG\nLogType=FILE\n");
  // std::hex and std::setfill stay set on a stream until changed, unlike std::setw, which ends
  // with the next output. If both statements shared that state, the second would print "00ff" as
  // well.
  LOG_DEBUG << std::hex << std::setfill('0') << std::setw(4) << 255;
  LOG_DEBUG << std::setw(4) << 255;
  std::vector<std::string> lines = readLines(path("drovana.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] 00ff"), std::string::npos) << lines[0];
  // Two blanks: one separates the head from the message, the other pads 255 to a width of 4.
  EXPECT_NE(lines[1].find("]  255"), std::string::npos) << lines[1];
}

// --- rolling ------------------------------------------------------------------------------

std::vector<std::string> messages(const std::string& file) {
  std::vector<std::string> result;
  for (const std::string& line : readLines(file)) result.push_back(line.substr(line.rfind(' ') + 1));
  return result;
}

TEST_F(LoggerTest, RollsEveryMaxLinesStatementsKeepingMaxFiles) {
  writeFile(path("drovana.log"), "previous run\n");
  configure("LogLevel=DEBUG\nLogType=FILE\nMaxLines=3\nMaxFiles=2\n");
  LOG_DEBUG << "m1";
  // Start in FILE mode shifted the previous log to ".1".
  EXPECT_EQ(readFile(path("drovana.log.1")), "previous run\n");
  // m3 rolls and leaves m1 and m2 in ".1"; m6 and m9 roll again. By then the older files have
  // moved past ".2" and are gone, the previous run first and then m1 and m2. MaxFiles counts the
  // numbered files, so the current one comes on top.
  for (int i = 2; i <= 9; ++i) LOG_DEBUG << "m" << i;
  // The first file takes MaxLines - 1 statements, each later one MaxLines;
  // the statement that rolls opens the new file.
  EXPECT_EQ(messages(path("drovana.log")), (std::vector<std::string>{"m9"}));
  EXPECT_EQ(messages(path("drovana.log.1")), (std::vector<std::string>{"m6", "m7", "m8"}));
  EXPECT_EQ(messages(path("drovana.log.2")), (std::vector<std::string>{"m3", "m4", "m5"}));
  EXPECT_FALSE(fileExists(path("drovana.log.3")));
}

// A link planted at the log file's name, before the start or while the
// program runs (the roll opens the name again): the logger writes nothing
// through it, says so once on standard error, and the program goes on
// without its log file.
struct PlantedLinkCase {
  const char* name;
  bool beforeTheStart;
};

class PlantedLink : public LoggerTest, public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(PlantedLink, IsNotWrittenThrough) {
  TempDir elsewhere;
  // This file is not created, so the link dangles. A logger that followed it would bring the file
  // into being, which the check on the target detects.
  const std::string target = elsewhere.file("someone-elses-file");
  auto plant = [&] {
    // symlink fails if the name is taken, so a log file that is already there has to go first.
    std::remove(path("drovana.log").c_str());
    ASSERT_EQ(0, symlink(target.c_str(), path("drovana.log").c_str()));
  };
  configure("LogLevel=DEBUG\nLogType=FILE\nMaxLines=3\nMaxFiles=2\n");
  testing::internal::CaptureStderr();
  if (GetParam().beforeTheStart) plant();
  LOG_DEBUG << "m1";
  // The first statement must reach a real file before the link is planted, or both variants would
  // test the opening at the start.
  if (!GetParam().beforeTheStart) {
    EXPECT_EQ(messages(path("drovana.log")), (std::vector<std::string>{"m1"}));
    plant();
  }
  // With MaxLines at 3, m3 is the statement that rolls and opens the name again. m4 and m5 follow
  // to show that the refusal is not reported a second time.
  for (int i = 2; i <= 5; ++i) LOG_DEBUG << "m" << i;
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fileExists(target)) << readFile(target);
  EXPECT_NE(said.find("the log file \"drovana.log\" was not opened (it is a symbolic link); no log file is written"),
            std::string::npos)
      << said;
  // Searches again from one character past the first hit, so a second complaint would be found.
  EXPECT_EQ(said.find("was not opened", said.find("was not opened") + 1), std::string::npos) << said;
  char linked[4096] = {0};
  // readlink succeeds on a symbolic link and fails on a regular file, so this also shows that the
  // roll did not rename or replace the link.
  EXPECT_GT(readlink(path("drovana.log").c_str(), linked, sizeof(linked) - 1), 0) << "the link is left as it was";
}

INSTANTIATE_TEST_SUITE_P(LogFile, PlantedLink,
                         ::testing::Values(PlantedLinkCase{"BeforeTheStart", true},
                                           PlantedLinkCase{"BeforeARoll", false}),
                         [](const ::testing::TestParamInfo<PlantedLinkCase>& info) {
                           // Becomes the last part of the test's name, so it must be unique and
                           // made of letters and digits.
                           return std::string(info.param.name);
                         });

// A message part that counts how often a statement formatted it.
struct CountedPart {
  const char* text;
  int evaluated = 0;
  // Being a call, it runs just when its operand in the << chain is evaluated, which makes the
  // evaluation visible.
  const char* operator()() {
    ++evaluated;
    return text;
  }
};

TEST_F(LoggerTest, SuppressedStatementsEvaluateNothingYetCount) {
  configure("LogType=STDERR\n");
  CountedPart part{"part"};
  mylogger::CMyLogger* logger = mylogger::CMyLogger::Singleton::Instance();
  // The instance is shared with the macros, so the counts below are compared with this starting
  // value instead of with 0.
  const int before = logger->statementCount();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) LOG_DEBUG << part();
  LOG_WARN << part();
  EXPECT_EQ(part.evaluated, 0);
  // Five DEBUG and one WARN statement, all below the default threshold of ERROR.
  EXPECT_EQ(logger->statementCount(), before + 6);
  LOG_ERROR << part();
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(part.evaluated, 1);
  EXPECT_EQ(logger->statementCount(), before + 7);
  EXPECT_NE(written.find("] part\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("DEBUG"), std::string::npos) << written;
}

TEST_F(LoggerTest, SuppressedStatementsCountTowardsRolling) {
  configure("LogType=FILE\nMaxLines=10\n");
  CountedPart part{"dropped"};
  // Nine statements are what the first file takes with MaxLines at 10, so nothing has rolled yet,
  // and no ".1" came from the start because there was no earlier log.
  for (int i = 0; i < 9; ++i) LOG_DEBUG << part();
  EXPECT_EQ(part.evaluated, 0);
  EXPECT_FALSE(fileExists(path("drovana.log.1")));
  // The tenth statement rolls although it is suppressed itself. Both files end up empty, so the
  // counter and not the number of written lines decides.
  LOG_DEBUG << "dropped";
  EXPECT_TRUE(fileExists(path("drovana.log.1")));
  EXPECT_EQ(readFile(path("drovana.log")), "");
  EXPECT_EQ(readFile(path("drovana.log.1")), "");
}

TEST_F(LoggerTest, ZeroMaxLinesKeepsOneLinePerFile) {
  configure("LogLevel=DEBUG\nLogType=FILE\nMaxLines=0\nMaxFiles=2\n");
  // With a limit of 0 the counter is at its limit on each statement, so m5, m4 and m3 end up in a
  // file of their own and the two oldest have been dropped.
  for (int i = 1; i <= 5; ++i) LOG_DEBUG << "m" << i;
  EXPECT_EQ(messages(path("drovana.log")), (std::vector<std::string>{"m5"}));
  EXPECT_EQ(messages(path("drovana.log.1")), (std::vector<std::string>{"m4"}));
  EXPECT_EQ(messages(path("drovana.log.2")), (std::vector<std::string>{"m3"}));
  EXPECT_FALSE(fileExists(path("drovana.log.3")));
}

TEST_F(LoggerTest, LevelNoneStillCreatesAndRollsTheFile) {
  writeFile(path("own.log"), "old\n");
  configure("LogLevel=NONE\nLogType=FILE\nFileName=own.log\nMaxLines=2\n");
  // Creates the shared logger, and with it the file, which moves the old text to ".1".
  LOG_FATAL << "not written";
  EXPECT_EQ(readFile(path("own.log")), "");
  EXPECT_EQ(readFile(path("own.log.1")), "old\n");
  // MaxLines is 2, so the first file took one statement. The empty file moves to ".1" and the old
  // text on to ".2".
  LOG_FATAL << "not written";  // second statement rolls
  EXPECT_EQ(readFile(path("own.log.1")), "");
  EXPECT_EQ(readFile(path("own.log.2")), "old\n");
}

TEST_F(LoggerTest, MissingRolledFileStopsTheShift) {
  writeFile(path("drovana.log"), "current\n");
  writeFile(path("drovana.log.2"), "second\n");
  configure("LogLevel=DEBUG\nLogType=FILE\n");
  // The first statement starts the logger and triggers the shift. As there is no ".1" to move up,
  // ".2" keeps its text instead of being overwritten, and the current file fills the gap.
  LOG_DEBUG << "x";
  EXPECT_EQ(readFile(path("drovana.log.1")), "current\n");
  EXPECT_EQ(readFile(path("drovana.log.2")), "second\n");
}

TEST_F(LoggerTest, TeardownSilencesTheFile) {
  configure("LogLevel=DEBUG\nLogType=FILE\n");
  LOG_DEBUG << "before";
  Finalize();
  // An exact comparison, so Finalize may neither add a line to the file nor shift it to ".1".
  EXPECT_EQ(messages(path("drovana.log")), (std::vector<std::string>{"before"}));
}

// --- concurrency ------------------------------------------------------------------------

TEST_F(LoggerTest, LinesOfThreadsNeverMix) {
  configure("LogLevel=DEBUG\nLogType=FILE\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures t by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOG_DEBUG << "thread " << t << " line " << i << " end";
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = readLines(path("drovana.log"));
  // 4 threads with 200 lines each, far below the default MaxLines of 100000, so no roll spreads
  // them over several files.
  ASSERT_EQ(lines.size(), 800u);
  // The statement sits in a lambda, whose function name is "operator()".
  testsupport::WholeRegex whole("DEBUG\\[[^]]+] \\[[^]]+]\\[operator\\(\\)] thread [0-9] line [0-9]+ end");
  for (const std::string& line : lines) EXPECT_TRUE(whole.match(line)) << line;
}

// The program around the library prints to the same standard output from
// threads of its own; a log line must reach it whole, or the program's
// lines and the log's are cut into each other.
TEST_F(LoggerTest, StandardOutputLinesStayWholeBesideTheProgramsOwn) {
  constexpr int kLines = 2000;
  ::testing::internal::CaptureStdout();
  // Holds the program's thread back until the logging loop is about to start, so that the two
  // loops overlap and do not run one after the other.
  std::atomic<bool> go{false};
  std::thread program([&go] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kLines; ++i) {
      // The line goes out in a single fputs call, which locks the stream for its duration. A cut
      // line can then be put down to the way the logger writes.
      std::fputs(("program line " + std::to_string(i) + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  });
  go = true;
  // Built from several parts on purpose: a logger that passed them on one by one would let program
  // lines in between.
  for (int i = 0; i < kLines; ++i) LOG_ERROR << "log " << "line " << i << " in " << "parts";
  program.join();
  std::istringstream out(::testing::internal::GetCapturedStdout());
  testsupport::WholeRegex logLine("ERROR\\[[^]]+] \\[[^]]+]\\[TestBody] log line [0-9]+ in parts");
  testsupport::WholeRegex programLine("program line [0-9]+");
  int logLines = 0, programLines = 0;
  for (std::string line; std::getline(out, line);) {
    if (logLine.match(line))
      ++logLines;
    else if (programLine.match(line))
      ++programLines;
    else
      ADD_FAILURE() << "cut line: " << line;
  }
  // The counts catch lines that were lost altogether, which the pattern check alone would miss.
  EXPECT_EQ(logLines, kLines);
  EXPECT_EQ(programLines, kLines);
}

TEST_F(LoggerTest, NestedStatementOnTheSameThreadDoesNotBlock) {
  configure("LogLevel=DEBUG\nLogType=FILE\n");
  auto inner = [] {
    LOG_DEBUG << "inner";
    return 7;
  };
  // The operand is evaluated in the middle of the outer statement, so the inner one needs the
  // logger while the outer is unfinished. With a lock that the same thread could not take twice,
  // this would hang.
  LOG_DEBUG << "outer " << inner();
  std::string text = readFile(path("drovana.log"));
  // Looks for both texts without regard to their order, so the test does not fix which of the two
  // lines comes first.
  EXPECT_NE(text.find("inner"), std::string::npos);
  EXPECT_NE(text.find("7\n"), std::string::npos);
}

}  // namespace
