// The per-case runner: every outcome of a case reaches the program's result,
// a failed case's output is shown, a skip is shown as one, no case meets
// what another left, and what a case leaves running fails it and is stopped.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "EachCaseAlone.h"
#include "PosixRegex.h"

namespace {

// The runner's subjects: disabled, so that they run only when asked for.
bool gMarkLeft = false;

TEST(Outcome, DISABLED_Passes) { SUCCEED(); }
TEST(Outcome, DISABLED_Fails) {
  std::puts("the failing case's own line");
  FAIL() << "as it should";
}
// Under the sanitizers the crash ends in their own abort.
TEST(Outcome, DISABLED_Crashes) { raise(SIGSEGV); }
TEST(Hang, DISABLED_PastItsTime) { sleep(60); }
TEST(Outcome, DISABLED_ExitsEarly) { std::exit(0); }
TEST(Outcome, DISABLED_Skips) { GTEST_SKIP() << "nothing to run here"; }
TEST(Outcome, DISABLED_SkipsForWhatNoMachineSetUpGives) {
  GTEST_SKIP() << testsupport::kMachineSkip << "one processor";
}
// The machine's words count only at the start of a reason, and only with
// what the machine lacks after them.
TEST(SkipReason, DISABLED_MachineLacksAProcessor) { GTEST_SKIP() << testsupport::kMachineSkip << "one processor"; }
TEST(SkipReason, DISABLED_MachineWordsLater) {
  GTEST_SKIP() << "needs root; " << testsupport::kMachineSkip << "one processor";
}
TEST(SkipReason, DISABLED_MachineWordsAlone) { GTEST_SKIP() << testsupport::kMachineSkip << " "; }
TEST(Isolation, DISABLED_LeavesAMark) { gMarkLeft = true; }
TEST(Isolation, DISABLED_SeesNoMark) { EXPECT_FALSE(gMarkLeft); }

// Starts a process that sleeps for a minute, says its number and goes on:
// holding the case's output, in a session of its own, or there without the
// environment the case gave it; named `name` when given.
// Once its number is out, it writes a byte to `told` (when given), and
// adds its number to the file DROVANA_TEST_LEFTOVERS names (when set).
enum class Away { kNot, kOwnSession, kOwnSessionAndEnvironment };
void LeaveASleeper(Away away, int told = -1, const char* name = nullptr) {
  const pid_t pid = fork();
  if (pid != 0) return;
  if (away != Away::kNot) setsid();
  if (name) prctl(PR_SET_NAME, name);
  std::printf("leftover %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  if (const char* numbers = std::getenv("DROVANA_TEST_LEFTOVERS"))
    std::ofstream(numbers, std::ios::app) << getpid() << std::endl;
  if (told >= 0 && write(told, "x", 1) != 1) _exit(1);
  if (away == Away::kOwnSessionAndEnvironment) {
    char* const arguments[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    char* const noEnvironment[] = {nullptr};
    execve("/bin/sleep", arguments, noEnvironment);
  }
  sleep(60);
  _exit(0);
}

TEST(Leftover, DISABLED_HoldsTheOutput) { LeaveASleeper(Away::kNot); }
TEST(Leftover, DISABLED_InASessionOfItsOwn) {
  // Started by a child that ends: it comes to the runner as an orphan.
  const pid_t child = fork();
  if (child == 0) {
    LeaveASleeper(Away::kOwnSession);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}
TEST(Leftover, DISABLED_InASessionOfItsOwnWhileItsCaseRunsOutOfTime) {
  LeaveASleeper(Away::kOwnSession);
  sleep(60);
}
TEST(Leftover, DISABLED_WithoutTheCasesEnvironment) { LeaveASleeper(Away::kOwnSessionAndEnvironment); }
// Its name, as /proc shows it, spans two lines.
TEST(Leftover, DISABLED_NamedOverTwoLines) { LeaveASleeper(Away::kOwnSession, -1, "left\nover"); }
// Starts a daemon: in a session of its own, its parent gone, its number
// out.
void StartADaemon() {
  int told[2];
  if (pipe(told) != 0) _exit(1);
  const pid_t child = fork();
  if (child == 0) {
    LeaveASleeper(Away::kOwnSession, told[1]);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  char byte;
  if (read(told[0], &byte, 1) != 1) _exit(1);
}
// Then kills its own process group, itself included.
TEST(GroupKill, DISABLED_StartsADaemonAndKillsItsOwnGroup) {
  StartADaemon();
  kill(0, SIGKILL);
}
// Then kills its keeper.
TEST(KeeperKill, DISABLED_StartsADaemonAndKillsItsKeeper) {
  StartADaemon();
  kill(getppid(), SIGKILL);
  pause();
}
// Then waits, for the runner to be ended from outside.
TEST(RunnerEnd, DISABLED_StartsADaemonAndWaits) {
  StartADaemon();
  sleep(60);
}
TEST(Leftover, DISABLED_EndsWithinTheGrace) {
  if (fork() == 0) {
    usleep(300 * 1000);
    _exit(0);
  }
}

// Ends the calling thread while a second one sleeps for a minute: the
// process then shows its main thread's state, ended (Z) and exiting. Asked
// with --gtest_catch_exceptions=0, or gtest's catch would stop the unwinding.
[[noreturn]] void EndThisThreadWhileAnotherSleeps() {
  pthread_t sleeper;
  if (pthread_create(
          &sleeper, nullptr,
          [](void*) -> void* {
            sleep(60);
            _exit(0);
          },
          nullptr) != 0)
    _exit(1);
  pthread_exit(nullptr);
}
TEST(EndedMainThread, DISABLED_LeavesAProcessWhoseMainThreadEnded) {
  if (fork() != 0) return;
  std::printf("leftover %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  EndThisThreadWhileAnotherSleeps();
}
TEST(EndedMainThread, DISABLED_EndsItsOwnMainThread) { EndThisThreadWhileAnotherSleeps(); }

// Leaves a chain in a session of its own that forks anew all the time: each
// process starts the next after a millisecond and ends, so that at a look
// one may be on its way out and the next not yet born. It ends itself after
// a minute or 20,000 processes, whichever comes first.
TEST(Restless, DISABLED_LeavesAChainThatForksAnew) {
  if (fork() != 0) return;
  setsid();
  std::printf("chain in session %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  const time_t end = time(nullptr) + 60;
  for (int generation = 0; generation < 20000 && time(nullptr) < end; ++generation) {
    usleep(1000);
    if (fork() != 0) _exit(0);
  }
  _exit(0);
}

// Leaves a sleeper frozen in the cgroup named by DROVANA_TEST_FREEZER, of
// the first cgroup version (its freezer) or the second (cgroup.freeze).
// Nothing it is sent takes effect until it is thawed, but that a kill ends
// it at once in the second. Killed first, the kill waits there too, in the
// first.
// A cgroup's file as read now; empty where the read fails (the first
// version's freezer.state may fail a read while a process moves in).
std::string ReadNow(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[256];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

void LeaveAFrozenSleeper(bool killed) {
  const char* cgroup = std::getenv("DROVANA_TEST_FREEZER");
  ASSERT_NE(cgroup, nullptr);
  const std::string path = cgroup;
  const bool second = access((path + "/cgroup.freeze").c_str(), F_OK) == 0;
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    char byte;
    if (read(told[0], &byte, 1) != 1) _exit(1);
    sleep(60);
    _exit(0);
  }
  std::printf("leftover %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  if (second) {
    std::ofstream(path + "/cgroup.procs") << pid << std::endl;
    std::ofstream(path + "/cgroup.freeze") << 1 << std::endl;
    while (ReadNow(path + "/cgroup.events").find("frozen 1") == std::string::npos) usleep(10 * 1000);
  } else {
    std::ofstream(path + "/tasks") << pid << std::endl;
    std::ofstream(path + "/freezer.state") << "FROZEN" << std::endl;
    while (ReadNow(path + "/freezer.state").compare(0, 6, "FROZEN") != 0) usleep(10 * 1000);
  }
  ASSERT_EQ(write(told[1], "x", 1), 1);
  if (killed) kill(pid, SIGKILL);
}
TEST(Frozen, DISABLED_LeavesAFrozenProcess) { LeaveAFrozenSleeper(false); }
TEST(Frozen, DISABLED_LeavesAFrozenProcessAlreadyKilled) { LeaveAFrozenSleeper(true); }

struct SelfRun {
  int status;
  std::string output;
};

SelfRun RunSelf(const std::string& arguments, const std::string& environment = "") {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {-1, ""};
  self[length] = '\0';
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/out.txt";
  // Skips pass unless a case asks otherwise, whatever this run was given.
  // The subjects leak nothing the leak check would tell (this program's own
  // run is checked): it is most of the processor time of their many short
  // processes under the sanitizers.
  const std::string command = "DROVANA_NO_SKIP=0 ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" " + environment +
                              " '" + self + "' --gtest_also_run_disabled_tests " + arguments + " > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(out)};
}

// The time-out is tested on the one case that hangs: the others get the
// room a loaded machine and a sanitized build need.
TEST(EachCaseAlone, EveryOutcomeReachesTheResultAndAFailureShowsItsOutput) {
  const SelfRun run = RunSelf("--each_case_alone=3 --gtest_filter='Outcome.*'");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_Passes passed")) << run.output;
  // A case that ends its process early with status 0 passes, as it does alone.
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_ExitsEarly passed")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_Fails FAILED \\(exit status 1")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "the failing case's own line")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_Crashes FAILED \\(killed by signal [0-9]+")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_Skips SKIPPED \\([0-9.]+ s\\): nothing to run here"))
      << run.output;
  EXPECT_TRUE(testsupport::search(run.output,
                                  "6 cases, each in a process of its own, 3 at once: 2 passed, 2 skipped, 2 failed"))
      << run.output;
  // Only a failed case's output is shown.
  EXPECT_EQ(run.output.find("as it should"), run.output.rfind("as it should")) << run.output;
  EXPECT_EQ(run.output.find("DISABLED_Passes\n[       OK ]"), std::string::npos) << run.output;

  const SelfRun hang = RunSelf("--each_case_alone=1 --each_case_time_out=2 --gtest_filter='Hang.*'");
  EXPECT_EQ(hang.status, 1) << hang.output;
  EXPECT_TRUE(testsupport::search(hang.output, "Hang\\.DISABLED_PastItsTime ran out of its 2 s")) << hang.output;
  EXPECT_TRUE(testsupport::search(hang.output, "Hang\\.DISABLED_PastItsTime FAILED \\(killed by signal 9")) << hang.output;
}

TEST(EachCaseAlone, PassingCasesPassAndNoCaseMeetsWhatAnotherLeft) {
  // One at a time, so that the mark is left before it is looked for.
  const SelfRun alone = RunSelf("--each_case_alone=1 --gtest_filter='Outcome.DISABLED_Passes:Isolation.*'");
  EXPECT_EQ(alone.status, 0) << alone.output;
  EXPECT_TRUE(testsupport::search(alone.output,
                                  "3 cases, each in a process of its own, 1 at once: 3 passed, 0 skipped, 0 failed"))
      << alone.output;
  // In one process the second case meets the mark: the check above can fail.
  const SelfRun together = RunSelf("--gtest_filter='Isolation.*'");
  EXPECT_EQ(together.status, 1) << together.output;
}

// Where the machine is to run every case, a skip fails, alone or not.
TEST(EachCaseAlone, ASkipFailsWhereEveryCaseIsToRun) {
  for (const char* runner : {"--each_case_alone=1", ""}) {
    const std::string filter = std::string(runner) + " --gtest_filter='Outcome.DISABLED_Skips'";
    EXPECT_EQ(RunSelf(filter).status, 0) << runner;
    const SelfRun strict = RunSelf(filter, "DROVANA_NO_SKIP=1");
    EXPECT_EQ(strict.status, 1) << runner << strict.output;
    EXPECT_TRUE(testsupport::search(strict.output, "Outcome\\.DISABLED_Skips: nothing to run here")) << strict.output;
    // What no set-up gives the machine (too few processors) is shown, but
    // fails nothing.
    const SelfRun machine =
        RunSelf(std::string(runner) + " --gtest_filter='Outcome.DISABLED_SkipsForWhatNoMachineSetUpGives'",
                "DROVANA_NO_SKIP=1");
    EXPECT_EQ(machine.status, 0) << runner << machine.output;
    EXPECT_TRUE(testsupport::search(machine.output, "one processor")) << machine.output;
  }
}

// A reason counts as the machine's only when it begins with its words and
// names what it lacks; asked for a status of skips, a run of skips alone
// ends with it, unless one of them is a fault. Alone, by gtest's runner,
// and with the status asked for, as the discovered entries ask.
TEST(EachCaseAlone, OnlyAReasonThatBeginsWithTheMachinesWordsIsNoFault) {
  struct Case {
    const char* name;
    bool fault;
  };
  const Case cases[] = {{"MachineLacksAProcessor", false}, {"MachineWordsLater", true}, {"MachineWordsAlone", true}};
  for (const Case& c : cases) {
    const std::string filter = std::string(" --gtest_filter='SkipReason.DISABLED_") + c.name + "'";
    for (const char* runner : {"--each_case_alone=1", "", "--skipped_exit_status=77"}) {
      const bool statusAsked = std::string(runner).find("skipped") != std::string::npos;
      const SelfRun strict = RunSelf(runner + filter, "DROVANA_NO_SKIP=1");
      EXPECT_EQ(strict.status, c.fault ? 1 : statusAsked ? 77 : 0) << c.name << " " << runner << strict.output;
      const SelfRun lenient = RunSelf(runner + filter);
      EXPECT_EQ(lenient.status, statusAsked ? 77 : 0) << c.name << " " << runner << lenient.output;
    }
  }
}

// The status of skips is for a run that only skipped: one that also passed
// or failed a case ends as before.
TEST(EachCaseAlone, TheStatusOfSkipsIsForARunThatOnlySkipped) {
  const std::string asked = "--skipped_exit_status=77 --gtest_filter=";
  EXPECT_EQ(RunSelf(asked + "'Outcome.DISABLED_Passes'").status, 0);
  EXPECT_EQ(RunSelf(asked + "'Outcome.DISABLED_Passes:Outcome.DISABLED_Skips'").status, 0);
  EXPECT_EQ(RunSelf(asked + "'Outcome.DISABLED_Fails:Outcome.DISABLED_Skips'").status, 1);
  EXPECT_EQ(RunSelf(asked + "'Outcome.DISABLED_Skips'").status, 77);
  // The case runner tells skips itself: its own status stays 0 or 1.
  EXPECT_EQ(RunSelf("--each_case_alone=1 " + asked + "'Outcome.DISABLED_Skips'").status, 0);
}

std::vector<pid_t> LeftoverPids(const std::string& output) {
  std::vector<pid_t> pids;
  for (size_t at = output.find("leftover "); at != std::string::npos; at = output.find("leftover ", at + 1))
    pids.push_back(static_cast<pid_t>(std::atol(output.c_str() + at + 9)));
  return pids;
}

// The run names `count` processes it found left running, and each is
// stopped by now (one that still runs fails the case, and is killed here).
void ExpectLeftoversStopped(const std::string& output, size_t count) {
  const std::vector<pid_t> pids = LeftoverPids(output);
  EXPECT_EQ(pids.size(), count) << output;
  for (const pid_t pid : pids) {
    EXPECT_NE(kill(pid, 0), 0) << pid << " still runs";
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
}

TEST(EachCaseAlone, WhatACaseLeavesRunningFailsItAndIsStopped) {
  const SelfRun run = RunSelf("--each_case_alone=3 --gtest_filter='Leftover.*-*RunsOutOfTime'");
  EXPECT_EQ(run.status, 1) << run.output;
  // Whatever group, session, environment and name it went to; a line end
  // in a name is shown escaped.
  struct Left {
    const char* name;
    const char* shown;
  };
  for (const Left& left : {Left{"HoldsTheOutput", "[a-z_]+"}, Left{"InASessionOfItsOwn", "[a-z_]+"},
                           Left{"WithoutTheCasesEnvironment", "[a-z_]+"}, Left{"NamedOverTwoLines", "left\\\\nover"}})
    EXPECT_TRUE(testsupport::search(run.output, std::string("Leftover\\.DISABLED_") + left.name +
                                                    " FAILED \\(exit status 0, [0-9.]+ s; left running, now "
                                                    "stopped: [0-9]+ " + left.shown + "\\)"))
        << left.name << "\n" << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Leftover\\.DISABLED_EndsWithinTheGrace passed")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "5 cases, each in a process of its own, 3 at once: 1 passed, 0 skipped, 4 failed"))
      << run.output;
  ExpectLeftoversStopped(run.output, 4);
  // A case held past its time: what it left is stopped with it.
  const SelfRun late = RunSelf("--each_case_alone=1 --each_case_time_out=2 --gtest_filter='Leftover.*RunsOutOfTime'");
  EXPECT_EQ(late.status, 1) << late.output;
  EXPECT_TRUE(testsupport::search(late.output, "InASessionOfItsOwnWhileItsCaseRunsOutOfTime FAILED \\(killed by signal 9"))
      << late.output;
  ExpectLeftoversStopped(late.output, 1);
}

// A case that kills its own process group does not take its keeper with
// it: the daemon it started is found, fails it and is stopped.
TEST(EachCaseAlone, ACaseThatKillsItsOwnGroupLeavesItsKeeperToStopWhatItStarted) {
  const SelfRun run = RunSelf("--each_case_alone=1 --gtest_filter='GroupKill.*'");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "GroupKill\\.DISABLED_StartsADaemonAndKillsItsOwnGroup FAILED \\(killed by "
                                              "signal 9, [0-9.]+ s; left running, now stopped: [0-9]+ [a-z_]+\\)"))
      << run.output;
  ExpectLeftoversStopped(run.output, 1);
}

// What outlives a keeper that was itself killed comes to the runner, fails
// the run and is stopped.
TEST(EachCaseAlone, WhatOutlivesAKilledKeeperFailsTheRunAndIsStopped) {
  const SelfRun run = RunSelf("--each_case_alone=1 --gtest_filter='KeeperKill.*'");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "KeeperKill\\.DISABLED_StartsADaemonAndKillsItsKeeper FAILED \\(killed by "
                                              "signal 9"))
      << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "left running past the end of its case's keeper, now stopped: [0-9]+ "
                                              "[a-z_]+\n"))
      << run.output;
  ExpectLeftoversStopped(run.output, 1);
}

// The state /proc gives a process ('T' halted, 'Z' ended), or 'X' when it is gone.
char StateOf(pid_t pid) {
  const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}

// A runner ended from outside (a time limit's signal, or a kill) while a
// case runs: each case's keeper, told so, stops everything the case started
// before it ends, wherever that went; nothing is left running, or halted.
TEST(EachCaseAlone, ARunnerEndedFromOutsideStopsWhatItsCasesStarted) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    testsupport::TempDir dir;
    const std::string numbers = dir.file("leftovers");
    const pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      const int out = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(127);
      setenv("DROVANA_TEST_LEFTOVERS", numbers.c_str(), 1);
      execl(self, self, "--gtest_also_run_disabled_tests", "--each_case_alone=1",
            "--gtest_filter=RunnerEnd.*", static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_t daemon = 0;
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((std::istringstream(testsupport::readFile(numbers)) >> daemon).fail() &&
           std::chrono::steady_clock::now() < ceiling)
      usleep(10 * 1000);
    kill(runner, signal);
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    ASSERT_GT(daemon, 0) << testsupport::readFile(dir.file("out.txt"));
    // Ended: gone, or a zombie wherever it went to be reaped; well before
    // its minute's sleep would end it.
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char state = StateOf(daemon);
    while (state != 'X' && state != 'Z' && std::chrono::steady_clock::now() < ended) {
      usleep(10 * 1000);
      state = StateOf(daemon);
    }
    EXPECT_TRUE(state == 'X' || state == 'Z') << daemon << " is in state " << state;
    if (state != 'X' && state != 'Z') kill(daemon, SIGKILL);
  }
}

// A process whose main thread has ended runs on in its other threads: left
// by a case, it fails it and is stopped; the case's own, it runs out of the
// case's time and is stopped then, not at the end of its minute.
TEST(EachCaseAlone, AProcessWhoseMainThreadEndedIsFoundAndStopped) {
  const SelfRun left = RunSelf(
      "--gtest_catch_exceptions=0 --each_case_alone=1 --gtest_filter='EndedMainThread.*LeavesAProcessWhoseMainThreadEnded'");
  EXPECT_EQ(left.status, 1) << left.output;
  EXPECT_TRUE(testsupport::search(left.output, "EndedMainThread\\.DISABLED_LeavesAProcessWhoseMainThreadEnded FAILED \\(exit "
                                               "status 0, [0-9.]+ s; left running, now stopped: [0-9]+ [a-z_]+\\)"))
      << left.output;
  ExpectLeftoversStopped(left.output, 1);
  const SelfRun run = RunSelf(
      "--gtest_catch_exceptions=0 --each_case_alone=1 --each_case_time_out=4 --gtest_filter='EndedMainThread.*EndsItsOwnMainThread'");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "EndedMainThread\\.DISABLED_EndsItsOwnMainThread ran out of its 4 s"))
      << run.output;
  std::vector<std::string> stopped;
  ASSERT_TRUE(testsupport::search(run.output,
                                  "EndedMainThread\\.DISABLED_EndsItsOwnMainThread FAILED \\(killed by signal 9, ([0-9]+)",
                                  &stopped))
      << run.output;
  // Its other thread would have ended it at 60 s.
  EXPECT_LT(std::atoi(stopped[1].c_str()), 30) << run.output;
}

// A chain that forks anew as it is looked at and stopped is found, fails
// its case and is stopped whole.
TEST(EachCaseAlone, AChainThatForksAnewIsFoundAndStopped) {
  const SelfRun run = RunSelf("--each_case_alone=1 --gtest_filter='Restless.*'");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Restless\\.DISABLED_LeavesAChainThatForksAnew FAILED \\(exit status 0, "
                                              "[0-9.]+ s; left running, now stopped: [0-9]+ [a-z_]+"))
      << run.output;
  std::vector<std::string> session;
  ASSERT_TRUE(testsupport::search(run.output, "chain in session ([0-9]+)", &session)) << run.output;
  // Nothing of its session runs on (the chain would end itself in a minute).
  const std::string command = "ps -eo sid= | grep -qx ' *" + session[1] + "'";
  EXPECT_NE(std::system(command.c_str()), 0) << "the chain still runs";
  std::system(("pkill -KILL -s " + session[1]).c_str());
}

// Where this process may make a cgroup of the second version, one below
// its own in the unified hierarchy; empty where it may not.
std::string SecondVersionCgroupRoot() {
  std::istringstream mounts(testsupport::readFile("/proc/self/mounts"));
  std::string device, point, type, rest, mounted;
  while (mounts >> device >> point >> type && std::getline(mounts, rest))
    if (type == "cgroup2") mounted = point;
  std::istringstream groups(testsupport::readFile("/proc/self/cgroup"));
  std::string own, line;
  while (std::getline(groups, line))
    if (line.compare(0, 3, "0::") == 0) own = line.substr(3);
  const std::string root = mounted + (own == "/" ? "" : own);
  if (mounted.empty() || own.empty() || access((root + "/cgroup.procs").c_str(), W_OK) != 0) return "";
  return root;
}

// A process frozen in its cgroup, killed already or not, takes nothing it is
// sent until it is thawed, but that in the second cgroup version a kill ends
// it. Left by a case, it fails its case within the case's time, named; one
// that a kill cannot end is named so, and the runner does not wait for it
// without end. With each version this machine has.
TEST(EachCaseAlone, AFrozenProcessFailsItsCaseInTime) {
  struct Freezer {
    std::string root;
    const char* thawFile;
    const char* thawed;
    bool killEnds;
  };
  std::vector<Freezer> freezers;
  if (geteuid() == 0 && access("/sys/fs/cgroup/freezer/tasks", W_OK) == 0)
    freezers.push_back({"/sys/fs/cgroup/freezer", "freezer.state", "THAWED", false});
  if (const std::string root = SecondVersionCgroupRoot(); !root.empty())
    freezers.push_back({root, "cgroup.freeze", "0", true});
  if (freezers.empty())
    GTEST_SKIP() << testsupport::kMachineSkip << "no cgroup freezer (v1 or v2) to freeze a process in";
  for (const Freezer& freezer : freezers) {
    SCOPED_TRACE(freezer.root);
    const std::string cgroup = freezer.root + "/drovana-each-case-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(cgroup.c_str(), 0755), 0) << cgroup;
    // Held by the run at worst until the outer time-out, then thawed here.
    const SelfRun run = RunSelf("--each_case_alone=2 --each_case_time_out=60 --gtest_filter='Frozen.*'",
                                "DROVANA_TEST_FREEZER=" + cgroup + " timeout -s KILL 100");
    std::ofstream(cgroup + "/" + freezer.thawFile) << freezer.thawed << std::endl;
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string unkillable = freezer.killEnds ? "" : " \\(could not be stopped\\)";
    EXPECT_TRUE(testsupport::search(run.output, "Frozen\\.DISABLED_LeavesAFrozenProcess FAILED \\(exit status 0, "
                                                "[0-9.]+ s; left running, now stopped: [0-9]+ [a-z_]+" +
                                                    unkillable + "\\)"))
        << run.output;
    // Killed before the case ended, it ends at once or is never waited for.
    EXPECT_TRUE(testsupport::search(run.output, freezer.killEnds
                                                    ? "Frozen\\.DISABLED_LeavesAFrozenProcessAlreadyKilled passed"
                                                    : "Frozen\\.DISABLED_LeavesAFrozenProcessAlreadyKilled FAILED "
                                                      "\\(exit status 0, [0-9.]+ s; left running, now stopped: "
                                                      "[0-9]+ [a-z_]+ \\(could not be stopped\\)\\)"))
        << run.output;
    // Thawed, each ends by the kill it was sent.
    for (const pid_t pid : LeftoverPids(run.output))
      for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) usleep(10 * 1000);
    ExpectLeftoversStopped(run.output, freezer.killEnds ? 1 : 2);
    for (int i = 0; i < 500 && rmdir(cgroup.c_str()) != 0 && errno == EBUSY; ++i) usleep(10 * 1000);
  }
}

}  // namespace
