// The per-case runner: every outcome of a case reaches the program's result,
// a failed case's output is shown, a skip is shown as one, no case meets
// what another left, and what a case leaves running fails it and is stopped.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
TEST(Outcome, DISABLED_HangsPastItsTime) { sleep(60); }
TEST(Outcome, DISABLED_ExitsEarly) { std::exit(0); }
TEST(Outcome, DISABLED_Skips) { GTEST_SKIP() << "nothing to run here"; }
TEST(Outcome, DISABLED_SkipsForWhatNoMachineSetUpGives) {
  GTEST_SKIP() << testsupport::kMachineSkip << "one processor";
}
TEST(Isolation, DISABLED_LeavesAMark) { gMarkLeft = true; }
TEST(Isolation, DISABLED_SeesNoMark) { EXPECT_FALSE(gMarkLeft); }

// Starts a process that sleeps for a minute, says its number and goes on:
// holding the case's output, in a session of its own, or there without the
// environment the case gave it.
enum class Away { kNot, kOwnSession, kOwnSessionAndEnvironment };
void LeaveASleeper(Away away) {
  const pid_t pid = fork();
  if (pid != 0) return;
  if (away != Away::kNot) setsid();
  std::printf("leftover %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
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
TEST(Leftover, DISABLED_EndsWithinTheGrace) {
  if (fork() == 0) {
    usleep(300 * 1000);
    _exit(0);
  }
}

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
  const std::string command = "DROVANA_NO_SKIP=0 " + environment + " '" + self + "' --gtest_also_run_disabled_tests " + arguments +
                              " > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(out)};
}

TEST(EachCaseAlone, EveryOutcomeReachesTheResultAndAFailureShowsItsOutput) {
  const SelfRun run = RunSelf("--each_case_alone=3 --each_case_time_out=2 --gtest_filter='Outcome.*'");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_Passes passed")) << run.output;
  // A case that ends its process early with status 0 passes, as it does alone.
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_ExitsEarly passed")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_Fails FAILED \\(exit status 1")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "the failing case's own line")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_Crashes FAILED \\(killed by signal [0-9]+")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_HangsPastItsTime ran out of its 2 s")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_HangsPastItsTime FAILED \\(killed by signal 9")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Outcome\\.DISABLED_Skips SKIPPED \\([0-9.]+ s\\): nothing to run here"))
      << run.output;
  EXPECT_TRUE(testsupport::search(run.output,
                                  "7 cases, each in a process of its own, 3 at once: 2 passed, 2 skipped, 3 failed"))
      << run.output;
  // Only a failed case's output is shown.
  EXPECT_EQ(run.output.find("as it should"), run.output.rfind("as it should")) << run.output;
  EXPECT_EQ(run.output.find("DISABLED_Passes\n[       OK ]"), std::string::npos) << run.output;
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

std::vector<pid_t> LeftoverPids(const std::string& output) {
  std::vector<pid_t> pids;
  for (size_t at = output.find("leftover "); at != std::string::npos; at = output.find("leftover ", at + 1))
    pids.push_back(static_cast<pid_t>(std::atol(output.c_str() + at + 9)));
  return pids;
}

TEST(EachCaseAlone, WhatACaseLeavesRunningFailsItAndIsStopped) {
  const SelfRun run = RunSelf("--each_case_alone=2 --each_case_time_out=3 --gtest_filter='Leftover.*'");
  EXPECT_EQ(run.status, 1) << run.output;
  // Whatever group, session and environment it went to.
  for (const char* name : {"HoldsTheOutput", "InASessionOfItsOwn", "WithoutTheCasesEnvironment"})
    EXPECT_TRUE(testsupport::search(run.output, std::string("Leftover\\.DISABLED_") + name +
                                                    " FAILED \\(exit status 0, [0-9.]+ s; left running, now "
                                                    "stopped: [0-9]+ [a-z_]+\\)"))
        << name << "\n" << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "InASessionOfItsOwnWhileItsCaseRunsOutOfTime FAILED \\(killed by signal 9"))
      << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "Leftover\\.DISABLED_EndsWithinTheGrace passed")) << run.output;
  EXPECT_TRUE(testsupport::search(run.output, "5 cases, each in a process of its own, 2 at once: 1 passed, 0 skipped, 4 failed"))
      << run.output;
  const std::vector<pid_t> pids = LeftoverPids(run.output);
  EXPECT_EQ(pids.size(), 4u) << run.output;
  for (const pid_t pid : pids) EXPECT_NE(kill(pid, 0), 0) << pid << " still runs";
}

}  // namespace
