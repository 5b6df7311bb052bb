#include "EachCaseAlone.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// As long as ctest gave one case.
constexpr auto kCaseTimeOut = std::chrono::seconds(600);

// gtest's filter: patterns separated by ':', those after a '-' excluded;
// '*' and '?' match any characters, '/' included.
bool MatchesAny(const std::string& name, const std::string& patterns) {
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(':', start);
    if (end == std::string::npos) end = patterns.size();
    const std::string pattern = patterns.substr(start, end - start);
    if (!pattern.empty() && fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool Selected(const std::string& name, const std::string& filter) {
  const size_t dash = filter.find('-');
  const std::string positive = dash == std::string::npos ? filter : filter.substr(0, dash);
  const std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
  return MatchesAny(name, positive.empty() ? "*" : positive) && !MatchesAny(name, negative);
}

std::vector<std::string> SelectedCases() {
  const std::string filter = GTEST_FLAG_GET(filter);
  const bool disabledToo = GTEST_FLAG_GET(also_run_disabled_tests);
  std::vector<std::string> names;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      const std::string name = std::string(suite.name()) + "." + info.name();
      const bool disabled = std::strncmp(suite.name(), "DISABLED_", 9) == 0 ||
                            std::strncmp(info.name(), "DISABLED_", 9) == 0;
      if ((!disabled || disabledToo) && Selected(name, filter)) names.push_back(name);
    }
  }
  return names;
}

// How long the processes a case left behind get to end on their own once
// it has ended (a child told to stop but not waited for).
constexpr auto kLeftoverGrace = std::chrono::seconds(2);

// In a child made for one case: where RunAllTests notes a skip for the runner.
FILE* gSkips = nullptr;

// --skipped_exit_status: RunAllTests's status when every case it ran skipped
// and no skip is a fault (ctest's SKIP_RETURN_CODE); 0 when not asked.
int gSkippedStatus = 0;

struct Running {
  std::string name;
  FILE* output;
  FILE* skips;   // what the case skipped, from RunAllTests
  FILE* report;  // from its keeper: how the case ended, what it left
  Clock::time_point started;
  Clock::time_point stopped{};  // when it was told to stop; none yet
};

// "<pid> (<name>) <state> <parent> <group> <session> <terminal>
// <terminal's group> <flags> ...", of a process or of one of its threads:
// the name may hold spaces, parentheses and line ends, so the file is read
// whole and the name ends at its last ')'.
bool ReadStat(const std::string& path, std::string& name, char& state, pid_t& parent, unsigned long& flags,
              pid_t* group = nullptr) {
  // Read by the system's calls: a process that ends while its file is read
  // fails the read (ESRCH), which a stream's buffer would throw.
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[512];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
  close(fd);
  if (got < 0) return false;
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  long long groupRead, session, terminal, terminalGroup;
  if (!(rest >> state >> parent >> groupRead >> session >> terminal >> terminalGroup >> flags)) return false;
  if (group) *group = static_cast<pid_t>(groupRead);
  return true;
}

// What becomes of one thread: it runs on; it is ending (ended, exiting with
// PF_EXITING in its flags, or gone); or it is killed (SIGKILL pending, or on
// its way out by a signal, PF_SIGNALED), as a case is when its keeper ends
// (PR_SET_PDEATHSIG).
enum class Fate { kRunsOn, kEnding, kKilled };

Fate FateOf(const std::string& task) {
  constexpr unsigned long kExiting = 0x4, kSignaled = 0x400;
  std::string name;
  char state = 0;
  pid_t parent = 0;
  unsigned long flags = 0;
  if (!ReadStat(task + "/stat", name, state, parent, flags)) return Fate::kEnding;
  if (flags & kSignaled) return Fate::kKilled;
  if (state == 'Z' || state == 'X' || (flags & kExiting)) return Fate::kEnding;
  std::ifstream status(task + "/status");
  std::string line;
  bool read = false;
  while (std::getline(status, line)) {
    if (line.compare(0, 7, "ShdPnd:") != 0 && line.compare(0, 7, "SigPnd:") != 0) continue;
    read = true;
    const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
    if (pending & (1ull << (SIGKILL - 1))) return Fate::kKilled;
  }
  return read ? Fate::kRunsOn : Fate::kEnding;
}

// Whether a process runs on: one of its threads does, and none is killed.
// Its main thread alone does not tell: it may have ended (pthread_exit)
// while others run on, and the process then shows that thread's state, a
// zombie on its way out. A kill, or an exit of the whole process, marks
// every thread at once, and each takes it as it next runs: one thread
// marked tells for the others, which may have taken it a moment before.
// A process on its way out is seen alive for a while on a loaded
// processor; it is not left running.
bool RunsOn(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return false;
  bool runsOn = false, killed = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const Fate fate = FateOf(tasks + "/" + entry->d_name);
    runsOn = runsOn || fate == Fate::kRunsOn;
    killed = killed || fate == Fate::kKilled;
  }
  closedir(dir);
  return runsOn && !killed;
}

// Every process below `ancestor`, with its name, by process: whether it
// runs on; and the process groups that hold only processes below it.
struct Below {
  std::string name;
  bool runsOn;
};
struct Tree {
  std::map<pid_t, Below> processes;
  std::set<pid_t> groups;
};
Tree LookBelow(pid_t ancestor) {
  struct Process {
    pid_t parent;
    pid_t group;
    std::string name;
  };
  std::map<pid_t, Process> processes;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      std::string name;
      char state = 0;
      pid_t parent = 0, group = 0;
      unsigned long flags = 0;
      if (pid > 0 && ReadStat("/proc/" + std::to_string(pid) + "/stat", name, state, parent, flags, &group))
        processes[pid] = Process{parent, group, name};
    }
    closedir(proc);
  }
  // A process on its way out is not counted, but what it started is: until
  // it has ended they are still its children.
  Tree tree;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, process] : processes)
      if ((process.parent == ancestor || tree.processes.count(process.parent)) && !tree.processes.count(pid)) {
        tree.processes[pid] = Below{process.name, RunsOn(pid)};
        tree.groups.insert(process.group);
        grew = true;
      }
  }
  for (const auto& [pid, process] : processes)
    if (!tree.processes.count(pid)) tree.groups.erase(process.group);
  return tree;
}

// Sends a signal to every process below this one, and to each group that
// holds only such processes: a process that forks as its group is signalled
// takes its new child with it.
void SignalBelow(const Tree& tree, int signal) {
  for (const pid_t group : tree.groups) kill(-group, signal);
  for (const auto& [pid, below] : tree.processes) kill(pid, signal);
}

// A process's name may hold any byte but '\0' and '/': the report is one
// line, and a line end or another control byte in a name is shown escaped.
std::string Shown(const std::string& name) {
  std::string shown;
  for (const char c : name) {
    if (c == '\n') {
      shown += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string Describe(const std::map<pid_t, std::string>& processes) {
  std::string text;
  for (const auto& [pid, name] : processes)
    text += (text.empty() ? "" : ", ") + std::to_string(pid) + " " + Shown(name);
  return text;
}

// Halts every process below this one (SIGSTOP), looking again until a look
// finds none it had not halted: a halted process starts nothing, and one
// that forks anew all the time is caught in a state a look can read. Then
// names those that run on (a halted one does). Only a keeper halts, and
// StopEverythingBelow follows at once: the keeper holds off the end its
// runner's end sends it (SIGTERM) until that has killed them.
std::map<pid_t, std::string> Descendants() {
  std::set<pid_t> halted;
  for (bool found = true; found;) {
    const Tree tree = LookBelow(getpid());
    found = false;
    for (const auto& [pid, below] : tree.processes) found = halted.insert(pid).second || found;
    if (found) SignalBelow(tree, SIGSTOP);
  }
  std::map<pid_t, std::string> runOn;
  for (const auto& [pid, below] : LookBelow(getpid()).processes)
    if (below.runsOn) runOn.emplace(pid, below.name);
  return runOn;
}

// How long the kills of StopEverythingBelow get to take effect, and how
// long a keeper told to stop gets for it and its report.
constexpr auto kStopTime = std::chrono::seconds(10);
constexpr auto kKeeperStopTime = kStopTime * 3;

// Kills every process below this one and reaps them: as a subreaper it
// gets the children of each that ends first. Each look kills all it finds,
// and a killed process starts nothing: the looks end. Nothing is halted on
// the way, which would outlast this process were it ended before its kill.
// With `named`, each process that ran on when first found goes to `left`.
// One that a kill does not end in time (frozen, or held in the kernel) is
// never waited for without end: it is added to `left`, marked so.
void StopEverythingBelow(std::map<pid_t, std::string>& left, bool named) {
  const auto deadline = Clock::now() + kStopTime;
  // Most kills take effect at once; the rest are looked at less and less
  // often, as each look reads every process of the machine.
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    const Tree tree = LookBelow(getpid());
    if (named)
      for (const auto& [pid, below] : tree.processes)
        if (below.runsOn) left.emplace(pid, below.name);
    SignalBelow(tree, SIGKILL);
    pid_t ended;
    while ((ended = waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (ended < 0 && errno == ECHILD) return;
    if (Clock::now() >= deadline) break;
    const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
    nanosleep(&wait, nullptr);
    pause = std::min(pause * 2, std::chrono::milliseconds(320));
  }
  for (const auto& [pid, below] : LookBelow(getpid()).processes) left[pid] = below.name + " (could not be stopped)";
}

// The process between the runner and one case, its parent: a subreaper, so
// that whatever the case leaves running comes to it when its parent ends,
// wherever it moved (a group or session of its own). It reaps the case,
// gives what the case left a short grace to end, then stops the rest, and
// reports to the runner. SIGTERM from the runner stops the case and
// everything it started. Ends without going back to main.
[[noreturn]] void KeepCase(pid_t casePid, const sigset_t& waitedFor, FILE* report) {
  int caseStatus = -1;
  bool timedOut = false;
  std::map<pid_t, std::string> left;
  Clock::time_point graceEnds{};
  for (;;) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != casePid) continue;
      caseStatus = status;
      graceEnds = Clock::now() + kLeftoverGrace;
    }
    if (pid < 0 && errno == ECHILD) break;
    if (caseStatus != -1 && !timedOut && Clock::now() >= graceEnds) {
      left = Descendants();
      StopEverythingBelow(left, false);
      break;
    }
    const timespec pause{0, 50 * 1000 * 1000};
    if (sigtimedwait(&waitedFor, nullptr, &pause) == SIGTERM) {
      timedOut = true;
      // A case that had ended was held past its time by what it left.
      if (caseStatus != -1) left = Descendants();
      StopEverythingBelow(left, false);
      if (caseStatus == -1) caseStatus = SIGKILL;  // as waitpid tells a kill
    }
  }
  std::fprintf(report, "%d\n%s", caseStatus, Describe(left).c_str());
  std::fflush(report);
  _exit(0);
}

std::string ReadAll(FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

void PrintOutput(FILE* output) {
  std::rewind(output);
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, output)) > 0) std::fwrite(buffer, 1, n, stdout);
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Takes --<name> or --<name>=<value> out of the arguments: -1 when absent,
// 1 without a value.
long long TakeFlag(int& argc, char** argv, const char* name) {
  const std::string flag = std::string("--") + name;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strncmp(argument, flag.c_str(), flag.size()) != 0) continue;
    const char end = argument[flag.size()];
    if (end != '\0' && end != '=') continue;
    const long long value = end == '=' ? std::atoll(argument + flag.size() + 1) : 1;
    for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return value;
  }
  return -1;
}

// A case's process is a fork of the runner, and every function of a shared
// library it calls is looked up by name at its first call, in each case's
// process anew (some 5% of an application program's cases). The runner binds
// them all once, before the first fork: it starts itself again with
// LD_BIND_NOW, then takes that out of the environment, so that the programs
// the cases start bind as they would anyway.
constexpr const char kBoundMark[] = "DROVANA_CASE_RUNNER_BOUND";

void BindSharedFunctionsOnce() {
  if (const char* mark = std::getenv(kBoundMark)) {
    if (std::strcmp(mark, "1") == 0) unsetenv("LD_BIND_NOW");
    unsetenv(kBoundMark);
    return;
  }
  const char* bindNow = std::getenv("LD_BIND_NOW");
  if (bindNow != nullptr && *bindNow != '\0') return;  // bound already, and left so
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<char*> arguments;
  for (size_t start = 0; start < commandLine.size();) {
    arguments.push_back(&commandLine[start]);
    const size_t end = commandLine.find('\0', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (arguments.empty()) return;
  arguments.push_back(nullptr);
  setenv("LD_BIND_NOW", "1", 1);
  setenv(kBoundMark, "1", 1);
  std::fflush(stdout);
  std::fflush(stderr);
  execv("/proc/self/exe", arguments.data());
  // Not started again: the cases look their functions up themselves.
  unsetenv("LD_BIND_NOW");
  unsetenv(kBoundMark);
}

}  // namespace

bool IsMachineSkip(const std::string& why) {
  const size_t prefix = sizeof kMachineSkip - 1;
  return why.compare(0, prefix, kMachineSkip) == 0 &&
         why.find_first_not_of(" \t\n", prefix) != std::string::npos;
}

bool SkipsFail() {
  const char* value = std::getenv("DROVANA_NO_SKIP");
  return value && std::strcmp(value, "1") == 0;
}

int RunAllTests() {
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (unit.skipped_test_count() == 0) return result;
  std::string skips, unrunnable;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      if (!info.result()->Skipped()) continue;
      std::string why;
      for (int p = 0; p < info.result()->total_part_count(); ++p) {
        const testing::TestPartResult& part = info.result()->GetTestPartResult(p);
        if (part.skipped()) why = part.message();
      }
      const std::string line =
          std::string(suite.name()) + "." + info.name() + ": " + (why.empty() ? "no reason given" : why) + "\n";
      skips += line;
      if (!IsMachineSkip(why)) unrunnable += line;
    }
  }
  if (gSkips) {
    std::fputs(skips.c_str(), gSkips);
    std::fflush(gSkips);
  }
  if (SkipsFail() && !unrunnable.empty()) {
    std::printf("DROVANA_NO_SKIP=1: this machine is to run every case, and these skipped:\n%s", unrunnable.c_str());
    return 1;
  }
  if (result == 0 && gSkippedStatus != 0 && unit.successful_test_count() == 0) return gSkippedStatus;
  return result;
}

int RunEachCaseAlone(int& argc, char** argv) {
  const long long atOnce = TakeFlag(argc, argv, "each_case_alone");
  const long long timeOutSeconds = TakeFlag(argc, argv, "each_case_time_out");
  const long long skippedStatus = TakeFlag(argc, argv, "skipped_exit_status");
  if (skippedStatus > 0 && skippedStatus < 256) gSkippedStatus = static_cast<int>(skippedStatus);
  if (atOnce <= 0) return kRunHere;
  BindSharedFunctionsOnce();
  const auto caseTimeOut = timeOutSeconds > 0 ? std::chrono::seconds(timeOutSeconds) : kCaseTimeOut;

  const std::vector<std::string> cases = SelectedCases();
  // SIGCHLD is waited for, not handled (and a keeper's SIGTERM); each case
  // gets the mask back.
  sigset_t childEnded, previousMask;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childEnded, &previousMask);
  sigset_t keeperWaitsFor = childEnded;
  sigaddset(&keeperWaitsFor, SIGTERM);
  const pid_t runner = getpid();
  // What outlives a keeper that ended without its report comes here.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::map<pid_t, Running> running;  // by keeper
  std::vector<std::string> failed;
  size_t next = 0;
  int passed = 0, skipped = 0;
  const auto started = Clock::now();
  while (next < cases.size() || !running.empty()) {
    while (next < cases.size() && static_cast<long long>(running.size()) < atOnce) {
      const std::string& name = cases[next++];
      FILE* output = std::tmpfile();
      FILE* skips = std::tmpfile();
      FILE* report = std::tmpfile();
      if (!output || !skips || !report) {
        std::perror("tmpfile");
        return 2;
      }
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t keeper = fork();
      if (keeper < 0) {
        std::perror("fork");
        return 2;
      }
      if (keeper == 0) {
        // Its own group with the case, and gone with the runner, however
        // that ends: told as the runner tells a case's time out, it stops
        // the case and everything it started first.
        setpgid(0, 0);
        sigprocmask(SIG_BLOCK, &keeperWaitsFor, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != runner) _exit(3);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (auto& [other, run] : running) {
          std::fclose(run.output);
          std::fclose(run.skips);
          std::fclose(run.report);
        }
        const pid_t keeperPid = getpid();
        const pid_t casePid = fork();
        if (casePid < 0) _exit(3);
        // The case in a group of its own (set on both sides, whichever runs
        // first): a case that signals its own group leaves its keeper to
        // stop and report what it started.
        if (casePid > 0) {
          setpgid(casePid, casePid);
          KeepCase(casePid, keeperWaitsFor, report);
        }
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != keeperPid) _exit(3);
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        dup2(fileno(output), STDOUT_FILENO);
        dup2(fileno(output), STDERR_FILENO);
        std::fclose(output);
        std::fclose(report);
        gSkips = skips;
        gSkippedStatus = 0;  // the runner tells skips by their report
        GTEST_FLAG_SET(filter, name);
        // Back to main, which runs the one case and ends as the program alone
        // would have: exit handlers and the sanitizers' leak check run.
        return kRunHere;
      }
      setpgid(keeper, keeper);
      running[keeper] = Running{name, output, skips, report, Clock::now()};
    }

    const timespec pause{0, 200 * 1000 * 1000};
    sigtimedwait(&childEnded, nullptr, &pause);
    int keeperStatus = 0;
    pid_t keeper;
    rusage usage{};
    while ((keeper = wait4(-1, &keeperStatus, WNOHANG, &usage)) > 0) {
      auto it = running.find(keeper);
      if (it == running.end()) continue;
      const Running& run = it->second;
      const double seconds = std::chrono::duration<double>(Clock::now() - run.started).count();
      // The case's and everything it started, reaped by the keeper.
      const double processor = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      const std::string skips = ReadAll(run.skips);
      std::istringstream report(ReadAll(run.report));
      int status = -1;
      std::string left;
      if (!(report >> status)) status = keeperStatus;  // the keeper did not report
      report >> std::ws;
      std::getline(report, left);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && left.empty() && skips.empty()) {
        ++passed;
        std::printf("[ alone ] %s passed (%.2f s, processor %.2f s)\n", run.name.c_str(), seconds, processor);
      } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && left.empty()) {
        ++skipped;
        std::printf("[ alone ] %s SKIPPED (%.2f s): %s", run.name.c_str(), seconds,
                    skips.substr(skips.find(": ") + 2).c_str());
      } else {
        failed.push_back(run.name);
        std::printf("[ alone ] %s FAILED (%s, %.2f s%s%s); its output:\n", run.name.c_str(), Describe(status).c_str(),
                    seconds, left.empty() ? "" : "; left running, now stopped: ", left.c_str());
        PrintOutput(run.output);
        std::printf("[ alone ] end of %s\n", run.name.c_str());
      }
      std::fflush(stdout);
      std::fclose(run.output);
      std::fclose(run.skips);
      std::fclose(run.report);
      running.erase(it);
    }
    const auto now = Clock::now();
    for (auto& [keeper, run] : running) {
      if (run.stopped == Clock::time_point{} && now - run.started > caseTimeOut) {
        std::printf("[ alone ] %s ran out of its %lld s; stopping it with every process it started\n",
                    run.name.c_str(), static_cast<long long>(caseTimeOut.count()));
        kill(keeper, SIGTERM);
        run.stopped = now;
      } else if (run.stopped != Clock::time_point{} && now - run.stopped > kKeeperStopTime) {
        // A keeper that does not end when told is ended: the case fails
        // without its report, and what was below it comes to the runner.
        std::printf("[ alone ] %s: its keeper did not end when told; killing it\n", run.name.c_str());
        kill(keeper, SIGKILL);
        run.stopped = Clock::time_point::max();
      }
    }
  }
  // A keeper ends only after what its case left; anything still below the
  // runner outlived a keeper that was itself ended. It fails the run.
  std::map<pid_t, std::string> orphans;
  StopEverythingBelow(orphans, true);
  if (!orphans.empty())
    std::printf("[ alone ] left running past the end of its case's keeper, now stopped: %s\n",
                Describe(orphans).c_str());
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);

  const double total = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("[ alone ] %zu cases, each in a process of its own, %lld at once: %d passed, %d skipped, %zu failed "
              "(%.1f s)\n",
              cases.size(), atOnce, passed, skipped, failed.size(), total);
  for (const std::string& name : failed) std::printf("[ alone ] FAILED %s\n", name.c_str());
  return failed.empty() && orphans.empty() ? 0 : 1;
}

}  // namespace testsupport
