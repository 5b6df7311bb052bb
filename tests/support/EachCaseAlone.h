#pragma once

// Runs every selected case of a test program in a process of its own, as
// ctest does with one entry per case, but each process is forked from this
// one before any case ran instead of started afresh. A case still meets the
// program as it is after loading, and nothing another case left behind; the
// start of a new program (the loader, the libraries' relocations, static
// initialisation) and ctest's bookkeeping per entry are paid once. On a
// loaded machine those cost more than most cases themselves.
//
// Asked with --each_case_alone[=<cases at once>]; a case is stopped after
// --each_case_time_out=<seconds> (600 unless given). The program must not
// have started a thread before it is asked. Each case's output is kept and
// printed when the case fails. A skipped case is shown and counted as
// skipped. A case fails when it leaves a process running (after two
// seconds' grace), which is then stopped; one that runs out of its time is
// stopped with every process it started, wherever they moved to.

#include <string>

namespace testsupport {

// RunEachCaseAlone's answer to a process that is to run its cases itself.
constexpr int kRunHere = -1;

// Call from main after testing::InitGoogleTest, and on kRunHere go on with
// the program's own run (RunAllTests). Without --each_case_alone that is
// the program itself; with it, it is a child made for one case, its filter
// set to that case, and the program (the runner) gets 0 when every case
// passed, 1 otherwise.
int RunEachCaseAlone(int& argc, char** argv);

// RUN_ALL_TESTS, and 1 where a case skipped and the environment has
// DROVANA_NO_SKIP=1: on a machine that can run every case (CI's), a skip
// is a fault. Alone, a skip goes to the runner. Asked with
// --skipped_exit_status=<n> (taken out by RunEachCaseAlone), a run whose
// every case skipped, and none as a fault, ends with n: ctest's entry of
// one case then shows the skip by its status, never by its output, which
// holds a skip's line also when the run failed.
int RunAllTests();

// Begins the reason of a skip for what no set-up of a machine gives it (too
// few processors, a kernel or file system feature, a sanitizer's build),
// and the rest names what this machine lacks: such a skip is shown and
// counted, but fails no run, DROVANA_NO_SKIP or not. The words count only
// at the start. A skip for what CI sets up (root, setpriv, mounts, an
// installed program) names no such reason; nor does one for a failure of
// the code under test, which is a fault, never a reason to skip.
constexpr char kMachineSkip[] = "this machine: ";

// Whether a skip's reason is one of kMachineSkip's.
bool IsMachineSkip(const std::string& why);

}  // namespace testsupport
