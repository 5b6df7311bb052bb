#include "goldenencoder.h"

#include <QJsonDocument>
#include <QProcess>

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
