#include "goldenencoder.h"

#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

namespace {

// Below the tests' own time limit (600 s), so that a stuck encoder is
// reported as one.
constexpr int kGoldenEncoderWaitMs = 540000;

}  // namespace

QByteArray GoldenBytes(const QJsonObject& description)
{
    QProcess python;
    python.start(DROVANA_PYTHON, {QString(DROVANA_SOURCE_DIR) + "/tests/app/kit/qdatastream12.py"});
    python.write(QJsonDocument(description).toJson());
    python.closeWriteChannel();
    // As long as the test may run: on a loaded machine a large file's
    // encoding alone has taken most of a minute.
    if (!python.waitForFinished(kGoldenEncoderWaitMs) || python.exitCode() != 0)
        return QByteArray();
    return QByteArray::fromHex(python.readAllStandardOutput().trimmed());
}

bool WriteGoldenFile(const QJsonObject& description, const QString& path)
{
    QProcess python;
    python.start(DROVANA_PYTHON, {QString(DROVANA_SOURCE_DIR) + "/tests/app/kit/qdatastream12.py", "--to", path});
    python.write(QJsonDocument(description).toJson());
    python.closeWriteChannel();
    return python.waitForFinished(kGoldenEncoderWaitMs) && python.exitStatus() == QProcess::NormalExit &&
           python.exitCode() == 0;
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
