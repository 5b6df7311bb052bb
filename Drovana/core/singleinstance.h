#pragma once

// The guard against a second running instance: a small shared-memory
// segment whose existence counts. It also carries the port the running
// instance's command server listens on, for a second start to hand its work
// to when the usual port is another user's. A segment left behind by an
// instance that died is cleared when no living process holds it. The key is
// per user unless DROVANA_INSTANCE_KEY names another. Owned by main for the
// whole run.

#include <QSharedMemory>
#include <QString>
#include <memory>

class SingleInstance
{
public:
    enum Result { OnlyInstance, AnotherInstanceRuns };

    explicit SingleInstance(const QString& key = DefaultKey());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Result Acquire();
    static QString DefaultKey();

    // The holder's command port, for a second start (0: none listens).
    void PublishCommandPort(quint16 port);
    // What the holder published; 0 when nothing was, or the holder is of a
    // version that publishes nothing (its segment is one byte).
    quint16 PublishedCommandPort();

private:
    std::unique_ptr<QSharedMemory> m_Segment;
};
