// The gallery program: runs on the X server that xvfb-run started.
#include <QApplication>
#include <QLocale>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

#include "applicationlook.h"

int main(int argc, char* argv[])
{
    // Without a display the program still lists its cases and its help.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Listing the cases or asking for help runs none.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        for (const char* flag : {"--gtest_list_tests", "--help", "-h", "-?", "--gtest_help"})
            listing = listing || std::strcmp(argv[i], flag) == 0;
    QApplication app(argc, argv);
    // What the cases check (shadows, window sizes, a grab of the screen) is
    // what an X server shows; another platform would fail them for its own
    // reasons, so the program says where to run it instead.
    if (!listing && QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr,
                     "The gallery runs on an X server, not on the \"%s\" platform:\n"
                     "  QT_QPA_PLATFORM=xcb xvfb-run -a -s \"-screen 0 1440x878x24\" %s\n"
                     "(or: ctest -R '^gallery$')\n",
                     qPrintable(QGuiApplication::platformName()), argv[0]);
        return 1;
    }
    // The pictures show what a user in the United States sees, whatever the
    // machine's locale (the ctest also sets LANG and LC_ALL to match).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    InitApplicationLook();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
