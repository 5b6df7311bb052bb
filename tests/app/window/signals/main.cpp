// Test main of the signal tests: per-test folders, then the application's
// own application object (offscreen unless the environment says otherwise),
// then every test case (with --each_case_alone, each in a process of its own).
#include <gtest/gtest.h>

#include "EachCaseAlone.h"
#include "myapplication.h"
#include "testenvironment.h"

int main(int argc, char* argv[])
{
    testing::InitGoogleTest(&argc, argv);
    if (const int result = testsupport::RunEachCaseAlone(argc, argv); result != testsupport::kRunHere)
        return result;
    TestEnvironment::Prepare();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    MYApplication app(argc, argv);
    return testsupport::RunAllTests();
}
