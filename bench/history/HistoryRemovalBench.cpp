// One record removed from a long history, as the history page removes it:
// loads a copy of the History.dat given, then removes records one at a time
// from the middle, first the way the page used to (the whole file written
// again on the window thread), then through the journal (one record
// appended by the data files' writer). Prints the load's time and, per way,
// the median and the longest time the window thread spent per removal, and
// for the journal the time until the record is on the disk.
//
//     bench_history_removal History.dat [removals]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "historyentry.h"
#include "historyentrymanager.h"

namespace {

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s History.dat [removals]\n", argv[0]);
        return 2;
    }
    QTemporaryDir home;
    // The data folder the program would make, kept in the temporary folder.
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int removals = argc > 2 ? std::atoi(argv[2]) : 20;
    const QString path = home.path() + "/History.dat";
    if (!QFile::copy(QString::fromLocal8Bit(argv[1]), path)) {
        std::fprintf(stderr, "cannot copy %s\n", argv[1]);
        return 1;
    }
    HistoryEntryManager manager(path);
    QElapsedTimer timer;
    timer.start();
    manager.Load();
    std::printf("%lld records loaded in %.0f ms\n", qlonglong(manager.HistoryEntries.size()),
                timer.nsecsElapsed() / 1e6);
    std::vector<double> whole;
    std::vector<double> journal;
    std::vector<double> onDisk;
    for (int i = 0; i < 2 * removals && manager.HistoryEntries.size() > 1; ++i) {
        HistoryEntry* entry = manager.HistoryEntries[manager.HistoryEntries.size() / 2];
        timer.restart();
        manager.RemoveHistoryEntry(entry);
        delete entry;
        if (i < removals) {
            manager.Store();
            whole.push_back(timer.nsecsElapsed() / 1e6);
        } else {
            manager.CommitChangesInBackground([](bool) {});
            journal.push_back(timer.nsecsElapsed() / 1e6);
            manager.FinishBackgroundCommits();
            onDisk.push_back(timer.nsecsElapsed() / 1e6);
        }
    }
    std::printf("whole file: median %.2f ms, longest %.2f ms of window time\n", Median(whole),
                whole.empty() ? 0 : *std::max_element(whole.begin(), whole.end()));
    std::printf("journal:    median %.2f ms, longest %.2f ms of window time; on disk after %.2f ms (median)\n",
                Median(journal), journal.empty() ? 0 : *std::max_element(journal.begin(), journal.end()),
                Median(onDisk));
    manager.Store();
    qDeleteAll(manager.HistoryEntries);
    return 0;
}
