#pragma once

// Converts the older version's "Status.dat" once: one transfer file per
// upload and download, one share file per share; the old file goes only
// after it was read whole and everything was written. GUI thread.

#include <QList>
#include <QMap>
#include <QString>

#include "packagedata.h"

namespace Converter {

class Converter
{
public:
    void Exec(const QString& dataDir, const QString& statusFile);
    bool Parse(const QString& statusFile);
    // False when a file could not be written.
    bool Convert(const QString& dataDir);
    void Remove(const QString& statusFile);

    QString Version;
    QMap<int, int> Map;
    QList<PackageData> Uploads;
    QList<PackageData> Downloads;
    QList<PackageData> Pendings;
};

}  // namespace Converter
