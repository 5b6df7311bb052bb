#include "goldenencoder.h"

#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

QByteArray GoldenBytes(const QJsonObject& description)
{
    QProcess python;
    python.start(DROVANA_PYTHON, {QString(DROVANA_SOURCE_DIR) + "/tests/app/kit/qdatastream12.py"});
    python.write(QJsonDocument(description).toJson());
    python.closeWriteChannel();
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return QByteArray();
    return QByteArray::fromHex(python.readAllStandardOutput().trimmed());
}

QJsonObject HistoryEntryDescription(int i, const QString& name, qint64 createdMs)
{
    return QJsonObject{{"created", double(createdMs)},
                       {"transfer_created", 40 + i},
                       {"transfer", QUuid::createUuid().toString()},
                       {"type", i % 2},
                       {"name", name},
                       {"size", 1000 * (i + 1)},
                       {"transferred", 1000 * (i + 1)},
                       {"share", QUuid::createUuid().toString()},
                       {"url", ""},
                       {"peer", QUuid::createUuid().toString()},
                       {"peer_name", "Ann"},
                       {"peer_address", "ann@example.org"},
                       {"file_count", 1},
                       {"file_path", "/dl/" + name},
                       {"status", 0}};
}
