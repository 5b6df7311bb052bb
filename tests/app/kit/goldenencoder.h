#pragma once

// Runs the independent Python encoder of the version-12 stream format
// (qdatastream12.py) on a description and returns the file's bytes.

#include <QByteArray>
#include <QJsonObject>

QByteArray GoldenBytes(const QJsonObject& description);
// The same bytes written to the file at path, for a file of many megabytes:
// passed as text through a pipe, each of its hundreds of pipe-fulls waits
// for both processes to be scheduled, minutes on a loaded machine. True
// when written.
bool WriteGoldenFile(const QJsonObject& description, const QString& path);

// The description of a sound History.dat entry, the i-th of a file: a sent
// or received (by i) whole file `name` of 1000 * (i + 1) bytes, created at
// createdMs, with fresh ids.
QJsonObject HistoryEntryDescription(int i, const QString& name, qint64 createdMs);
