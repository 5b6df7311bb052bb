// The entry point of the library's test programs: gtest's own, and with
// --each_case_alone every case in a process of its own.
#include <gtest/gtest.h>

#include "EachCaseAlone.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const int result = testsupport::RunEachCaseAlone(argc, argv); result != testsupport::kRunHere) return result;
  return testsupport::RunAllTests();
}
