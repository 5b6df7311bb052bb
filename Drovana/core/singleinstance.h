#pragma once

// The guard against a second running instance: a one-byte shared-memory
// segment whose existence alone counts. A segment left behind by an instance
// that died is cleared when no living process holds it. The key is per user
// unless DROVANA_INSTANCE_KEY names another. Owned by main for the whole run.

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

private:
    std::unique_ptr<QSharedMemory> m_Segment;
};
