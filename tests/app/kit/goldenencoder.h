#pragma once

// Runs the independent Python encoder of the version-12 stream format
// (qdatastream12.py) on a description and returns the file's bytes.

#include <QByteArray>
#include <QJsonObject>

QByteArray GoldenBytes(const QJsonObject& description);
