#include "EachCaseAlone.h"

#include <fnmatch.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

struct Running {
  std::string name;
  FILE* output;
  Clock::time_point started;
  bool stopped = false;
};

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

}  // namespace

int RunEachCaseAlone(int& argc, char** argv) {
  const long long atOnce = TakeFlag(argc, argv, "each_case_alone");
  const long long timeOutSeconds = TakeFlag(argc, argv, "each_case_time_out");
  if (atOnce <= 0) return kRunHere;
  const auto caseTimeOut = timeOutSeconds > 0 ? std::chrono::seconds(timeOutSeconds) : kCaseTimeOut;

  const std::vector<std::string> cases = SelectedCases();
  // SIGCHLD is waited for, not handled; each child gets the mask back.
  sigset_t childEnded, previousMask;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childEnded, &previousMask);
  const pid_t runner = getpid();

  std::map<pid_t, Running> running;
  std::vector<std::string> failed;
  size_t next = 0;
  int passed = 0;
  const auto started = Clock::now();
  while (next < cases.size() || !running.empty()) {
    while (next < cases.size() && static_cast<long long>(running.size()) < atOnce) {
      const std::string& name = cases[next++];
      FILE* output = std::tmpfile();
      if (!output) {
        std::perror("tmpfile");
        return 2;
      }
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t pid = fork();
      if (pid < 0) {
        std::perror("fork");
        return 2;
      }
      if (pid == 0) {
        // Its own group, so that a case that runs too long goes with every
        // process it started; and gone with the runner.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != runner) _exit(3);
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        dup2(fileno(output), STDOUT_FILENO);
        dup2(fileno(output), STDERR_FILENO);
        std::fclose(output);
        for (auto& [child, run] : running) std::fclose(run.output);
        GTEST_FLAG_SET(filter, name);
        // Back to main, which runs the one case and ends as the program alone
        // would have: exit handlers and the sanitizers' leak check run.
        return kRunHere;
      }
      setpgid(pid, pid);
      running[pid] = Running{name, output, Clock::now()};
    }

    const timespec pause{0, 200 * 1000 * 1000};
    sigtimedwait(&childEnded, nullptr, &pause);
    int status = 0;
    pid_t pid;
    rusage usage{};
    while ((pid = wait4(-1, &status, WNOHANG, &usage)) > 0) {
      auto it = running.find(pid);
      if (it == running.end()) continue;
      const double seconds = std::chrono::duration<double>(Clock::now() - it->second.started).count();
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++passed;
        const double processor = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        std::printf("[ alone ] %s passed (%.2f s, processor %.2f s)\n", it->second.name.c_str(), seconds,
                    processor);
      } else {
        failed.push_back(it->second.name);
        std::printf("[ alone ] %s FAILED (%s, %.2f s); its output:\n", it->second.name.c_str(),
                    Describe(status).c_str(), seconds);
        PrintOutput(it->second.output);
        std::printf("[ alone ] end of %s\n", it->second.name.c_str());
      }
      std::fflush(stdout);
      std::fclose(it->second.output);
      running.erase(it);
    }
    const auto now = Clock::now();
    for (auto& [child, run] : running) {
      if (!run.stopped && now - run.started > caseTimeOut) {
        std::printf("[ alone ] %s ran out of its %lld s; stopping it\n", run.name.c_str(),
                    static_cast<long long>(caseTimeOut.count()));
        kill(-child, SIGKILL);
        run.stopped = true;
      }
    }
  }
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);

  const double total = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("[ alone ] %zu cases, each in a process of its own, %lld at once: %d passed, %zu failed (%.1f s)\n",
              cases.size(), atOnce, passed, failed.size(), total);
  for (const std::string& name : failed) std::printf("[ alone ] FAILED %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}

}  // namespace testsupport
