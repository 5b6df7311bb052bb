// What the start-up tests share: a user's HOME for the application built over
// the recording fake, and a small file to share.
#pragma once

#include <QFile>
#include <QString>

#include "testenvironment.h"
#include "userhome.h"

// A start or an end of the program on a loaded machine (or under a
// sanitizer) may take long.
constexpr int kStartMs = 60000;

// One user's HOME for the application built over the recording fake.
class Home : public UserHome
{
public:
    Home(const QString& name, quint16 port, const QString& key)
        : UserHome(TestEnvironment::Root() + "/" + name, DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp", port,
                   key)
    {
    }
};

inline QString MakeReport(const QString& folder)
{
    const QString path = folder + "/report.pdf";
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("0123456789");
    return path;
}
