#pragma once

// What the application's fuzz targets share: the application object on the
// offscreen platform, made once, with the application tests' folders of this
// process (the data files go there) and every web service on a closed port
// of the loopback; after each input the work it left for the event loop is
// done and the objects it gave up are deleted.

#include <cstdint>
#include <string>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QEvent>
#include <QString>

#include "settingsmanager.h"
#include "testenvironment.h"

namespace fuzz {

inline void StartApplication()
{
    if (QCoreApplication::instance() != nullptr)
        return;
    TestEnvironment::Prepare();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Port 9 of the loopback: nothing listens, every request fails at once.
    for (const char* kind : {"MAIN", "SITE", "LINK", "STATS", "UPDATE"})
        qputenv((std::string("DROVANA_HOST_") + kind).c_str(), "127.0.0.1:9");
    static int argc = 1;
    static char name[] = "drovana-fuzz";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    QApplication::setOrganizationName("Varnholt");
    QApplication::setApplicationName("Drovana");
    QApplication::setApplicationVersion(DROVANA_VERSION_TEXT);
    QDir().mkpath(SettingsManager::DataLocation());
}

// Lets the event loop do what an input left for it, and deletes the
// objects given up with deleteLater().
inline void Settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The input without its first byte, which chose the parser.
inline QByteArray Rest(const uint8_t* data, size_t size)
{
    return size > 1 ? QByteArray(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1)) : QByteArray();
}

}  // namespace fuzz
