#include "singleinstance.h"

#include <QDebug>
#include <unistd.h>

SingleInstance::SingleInstance(const QString& key) : m_Segment(std::make_unique<QSharedMemory>(key)) {}

// Destroying the segment object detaches it, so the next start can create it.
SingleInstance::~SingleInstance() = default;

QString SingleInstance::DefaultKey()
{
    const QString fromEnvironment = qEnvironmentVariable("DROVANA_INSTANCE_KEY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // One instance per user: another user's running copy is not ours.
    return QString("DrovanaSingleInstance-%1").arg(quint64(::getuid()));
}

SingleInstance::Result SingleInstance::Acquire()
{
    if (m_Segment->create(1, QSharedMemory::ReadWrite)) {
        qDebug() << "Single Instance create 1 OK";
        return OnlyInstance;
    }
    qDebug() << "Single Instance create 1 FAILED";
    // Removes the segment of an instance that died, when nobody holds it.
    m_Segment->attach(QSharedMemory::ReadWrite);
    m_Segment->detach();
    if (m_Segment->create(1, QSharedMemory::ReadWrite)) {
        qDebug() << "Single Instance create 2 OK";
        return OnlyInstance;
    }
    if (m_Segment->error() == QSharedMemory::PermissionDenied) {
        qWarning() << "Single Instance create 2 Permission Denied!!!";
        return OnlyInstance;
    }
    qDebug() << "Single Instance create 2 FAILED";
    return AnotherInstanceRuns;
}
