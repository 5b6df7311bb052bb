// The library is built on process-wide singletons, and several cases here
// end it (Finalize) or read objects another case created under its own
// settings (the logger above all). Run as one process, each case would meet
// what the cases before it left. After every case the library is ended and
// its start-up objects are made again, so that the next case meets the
// library as it is after loading, whether it runs alone or after others.

#include <gtest/gtest.h>

#include "main/SVService.h"
#include "net/Dispatcher.h"
#include "net/Poll.h"
#include "sti/Callstack.h"
#include "sti/Signals.h"
#include "sti/Singleton.h"

namespace {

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

struct Installer {
  Installer() { ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLibraryAfterEachCase); }
};
const Installer gInstaller;

}  // namespace
