// The gallery program: runs on the X server that xvfb-run started.
#include <QApplication>
#include <QLocale>
#include <gtest/gtest.h>

#include "applicationlook.h"

int main(int argc, char* argv[])
{
    // Listing the cases needs no server.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The pictures show what a user in the United States sees, whatever the
    // machine's locale (the ctest also sets LANG and LC_ALL to match).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    InitApplicationLook();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
