// The per-case runner: every outcome of a case reaches the program's result,
// a failed case's output is shown, and no case meets what another left.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"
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
TEST(Isolation, DISABLED_LeavesAMark) { gMarkLeft = true; }
TEST(Isolation, DISABLED_SeesNoMark) { EXPECT_FALSE(gMarkLeft); }

struct SelfRun {
  int status;
  std::string output;
};

SelfRun RunSelf(const std::string& arguments) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {-1, ""};
  self[length] = '\0';
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/out.txt";
  const std::string command = std::string("'") + self + "' --gtest_also_run_disabled_tests " + arguments +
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
  EXPECT_TRUE(testsupport::search(run.output, "5 cases, each in a process of its own, 3 at once: 2 passed, 3 failed"))
      << run.output;
  // Only a failed case's output is shown.
  EXPECT_EQ(run.output.find("as it should"), run.output.rfind("as it should")) << run.output;
  EXPECT_EQ(run.output.find("DISABLED_Passes\n[       OK ]"), std::string::npos) << run.output;
}

TEST(EachCaseAlone, PassingCasesPassAndNoCaseMeetsWhatAnotherLeft) {
  // One at a time, so that the mark is left before it is looked for.
  const SelfRun alone = RunSelf("--each_case_alone=1 --gtest_filter='Outcome.DISABLED_Passes:Isolation.*'");
  EXPECT_EQ(alone.status, 0) << alone.output;
  EXPECT_TRUE(testsupport::search(alone.output, "3 cases, each in a process of its own, 1 at once: 3 passed, 0 failed"))
      << alone.output;
  // In one process the second case meets the mark: the check above can fail.
  const SelfRun together = RunSelf("--gtest_filter='Isolation.*'");
  EXPECT_EQ(together.status, 1) << together.output;
}

}  // namespace
