// The tests' free-port picks: a port picked by one test process is not
// picked again by another while the first may still be starting the program
// that listens on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/PortOutsideEphemeralRange.h"

namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(PortPicks, APickedPortIsNotPickedAgainAndOldClaimsGo) {
  const unsigned short port = testsupport::portOutsideEphemeralRange();
  if (port == 0) GTEST_SKIP() << "this machine: no room below the ephemeral range here";
  // Free, but claimed: another process asking now gets another port.
  EXPECT_FALSE(testsupport::claimPick(port));

  // A claim of the period before still holds; one older than that is gone
  // at the next pick, and its port can be claimed again.
  const unsigned short other = testsupport::portOutsideEphemeralRange();
  ASSERT_NE(other, 0);
  ASSERT_NE(other, port);
  const long now = testsupport::claimPeriod();
  const auto claim = [&](long period) { return testsupport::claimPath(other, period); };
  ASSERT_EQ(0, ::unlink(claim(now).c_str()));
  std::ofstream(claim(now - 1)).put('x');
  EXPECT_FALSE(testsupport::claimPick(other));
  ASSERT_EQ(0, ::rename(claim(now - 1).c_str(), claim(now - 2).c_str()));
  EXPECT_TRUE(testsupport::claimPick(other));
  EXPECT_FALSE(exists(claim(now - 2)));
  EXPECT_TRUE(exists(claim(now)));
}

}  // namespace
