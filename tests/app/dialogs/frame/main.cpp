// Test main of the frameless window kit: a QApplication on an offscreen
// screen of 1440 x 878 (the size the placement rules are checked on), with
// the application's pictures and fonts, then every test case. Built with
// DROVANA_TEST_SECOND_SCREEN, a second screen of 1280 x 1024 lies right of it.
// With --each_case_alone, each case in a process of its own.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <unistd.h>

#include "EachCaseAlone.h"
#include "applicationlook.h"

int main(int argc, char* argv[])
{
    ::testing::InitGoogleTest(&argc, argv);
    if (const int result = testsupport::RunEachCaseAlone(argc, argv); result != testsupport::kRunHere)
        return result;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    QString screenConfig;
    if (platform.isEmpty() || platform == "offscreen") {
        // One file per process: test cases run side by side in this folder.
        const QString config = QDir::current().absoluteFilePath(
            QString("screen-1440x878-%1.json").arg(::getpid()));
        QFile file(config);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
#ifdef DROVANA_TEST_SECOND_SCREEN
            // A taller monitor right of the primary one; named so that the
            // 1440 x 878 screen stays the primary one.
            file.write(R"({"screens":[{"name":"test","x":0,"y":0,"width":1440,"height":878,"logicalDpi":96},)"
                       R"({"name":"test2","x":1440,"y":0,"width":1280,"height":1024,"logicalDpi":96}]})");
#else
            file.write(R"({"screens":[{"name":"test","x":0,"y":0,"width":1440,"height":878,"logicalDpi":96}]})");
#endif
            file.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toLocal8Bit());
            screenConfig = config;
        } else {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    }
    QApplication app(argc, argv);
    if (!screenConfig.isEmpty())
        QFile::remove(screenConfig);  // read once, when the platform started
    InitApplicationLook();
    return testsupport::RunAllTests();
}
