// One save of the settings store, as the window thread makes it at every
// link received or share made (the shares' counters): loads the settings
// of a fresh user whose store lies in a folder of its own below the given
// one (on the disk to be measured; not a memory file system, where a sync
// costs nothing), then saves them again and again with one counter raised
// each time, or, with "unchanged", with nothing changed after a first save.
// Prints the median and the longest time per save.
//
//     bench_settings_save FOLDER [saves] [unchanged]
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "settingsmanager.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [saves]\n", argv[0]);
        return 2;
    }
    QTemporaryDir home(QString::fromLocal8Bit(argv[1]) + "/settings-bench-XXXXXX");
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", argv[1]);
        return 1;
    }
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Varnholt");
    QApplication::setApplicationName("Drovana");
    const int saves = argc > 2 ? std::atoi(argv[2]) : 50;
    const bool unchanged = argc > 3 && QByteArray(argv[3]) == "unchanged";
    SettingsManager::CreateSettingsBagInstance();
    SettingsManager::Load();
    if (unchanged && !SettingsManager::Save()) {
        std::fprintf(stderr, "a save failed\n");
        return 1;
    }
    std::vector<double> times;
    QElapsedTimer timer;
    for (int i = 0; i < saves; ++i) {
        if (!unchanged)
            ++SettingsManager::PropBag()->InboundSharesCount;
        timer.start();
        if (!SettingsManager::Save()) {
            std::fprintf(stderr, "a save failed\n");
            return 1;
        }
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("%d %s saves: median %.2f ms, longest %.2f ms\n", saves, unchanged ? "unchanged" : "changed", times[times.size() / 2], times.back());
    return 0;
}
