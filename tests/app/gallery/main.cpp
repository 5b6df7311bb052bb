// The gallery program: runs on the X server that xvfb-run started.
#include <QApplication>
#include <QCursor>
#include <QLocale>
#include <QScreen>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

#include "applicationlook.h"

namespace
{
// Each case starts with the real pointer in the screen's last corner, where
// no case puts a window. Cases hover rows with events of their own; a
// pointer left over one of their windows (QTest::mouseMove moves the real
// one) sends the server's own hover events as well, and on a loaded machine
// those can come after the case's and move or hide what it hovered.
class ParkThePointer : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override
    {
        if (QScreen* screen = QGuiApplication::primaryScreen())
            QCursor::setPos(screen, screen->geometry().bottomRight());
    }
};
}  // namespace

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
    ::testing::UnitTest::GetInstance()->listeners().Append(new ParkThePointer);
    return RUN_ALL_TESTS();
}
