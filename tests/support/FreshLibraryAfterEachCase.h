#pragma once

// The library is built on process-wide singletons, and cases end it
// (Finalize) or read objects another case created under its own settings
// (the logger, the settings store with the environment it read). Run as
// one process, each case would meet what the cases before it left.
// Included by a test program, this ends the library after every case and
// makes its start-up objects again, so that the next case meets the
// library as it is after loading, whether it runs alone or after others.

#include <gtest/gtest.h>

#include "main/SVService.h"
#include "net/Dispatcher.h"
#include "net/Poll.h"
#include "sti/Callstack.h"
#include "sti/Signals.h"
#include "sti/Singleton.h"

namespace testsupport {

class FreshLibraryAfterEachCase : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    Finalize();
    // What the start-up makes when the library is loaded; it runs once per
    // process and cannot be asked again.
    sti::CCallstack::Init();
    STI_OS::internal::CSignalsSingleton::Instance();
    STI_OS::internal::RealPollerSingleton::Instance();
    sti::DispatcherShutdownHelperSingleton::Instance();
  }
};

struct FreshLibraryInstaller {
  FreshLibraryInstaller() { ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLibraryAfterEachCase); }
};
inline const FreshLibraryInstaller gFreshLibraryInstaller;

}  // namespace testsupport
