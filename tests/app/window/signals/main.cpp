// Test main of the signal tests: per-test folders, then the application's
// own application object (offscreen unless the environment says otherwise),
// then every test case.
#include <gtest/gtest.h>

#include "myapplication.h"
#include "testenvironment.h"

int main(int argc, char* argv[])
{
    testing::InitGoogleTest(&argc, argv);
    TestEnvironment::Prepare();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    MYApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
