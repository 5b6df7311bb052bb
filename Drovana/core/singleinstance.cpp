#include "singleinstance.h"

#include <QDebug>
#include <QtEndian>
#include <cstring>
#include <unistd.h>

namespace
{

// Byte 0 is the guard's own; the command port follows, in network order.
constexpr int kPortOffset = 1;
constexpr int kSegmentSize = kPortOffset + int(sizeof(quint16));

}  // namespace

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
    if (m_Segment->create(kSegmentSize, QSharedMemory::ReadWrite)) {
        qDebug() << "Single Instance create 1 OK";
        return OnlyInstance;
    }
    qDebug() << "Single Instance create 1 FAILED";
    // Removes the segment of an instance that died, when nobody holds it.
    m_Segment->attach(QSharedMemory::ReadWrite);
    m_Segment->detach();
    if (m_Segment->create(kSegmentSize, QSharedMemory::ReadWrite)) {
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

void SingleInstance::PublishCommandPort(quint16 port)
{
    // Only a segment this guard made is ours to write.
    if (!m_Segment->isAttached() || m_Segment->size() < kSegmentSize)
        return;
    const quint16 wire = qToBigEndian(port);
    m_Segment->lock();
    std::memcpy(static_cast<char*>(m_Segment->data()) + kPortOffset, &wire, sizeof wire);
    m_Segment->unlock();
}

quint16 SingleInstance::PublishedCommandPort()
{
    QSharedMemory segment(m_Segment->key());
    if (!segment.attach(QSharedMemory::ReadOnly))
        return 0;
    quint16 wire = 0;
    if (segment.size() >= kSegmentSize) {
        segment.lock();
        std::memcpy(&wire, static_cast<const char*>(segment.constData()) + kPortOffset, sizeof wire);
        segment.unlock();
    }
    segment.detach();
    return qFromBigEndian(wire);
}
