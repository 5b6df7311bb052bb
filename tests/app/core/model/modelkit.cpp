#include "modelkit.h"
#include "qtprinters.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "cfake.h"
#include "nativemethods.h"
#include "serviceutils.h"
#include "testclock.h"
#include "transferslot.h"

void ModelTest::SetUp()
{
    m_Web = std::make_unique<WebStandin>();
    ASSERT_TRUE(m_Web->Started());
    TestClock::Install(kStartMs);
    cfake::Reset();
    // Deadlines are the process's: a case that shortened them leaves them so.
    ServiceUtils::SetDeadlines(0, 0);
}

void ModelTest::TearDown()
{
    TestClock::Uninstall();
}

int ModelTest::StatisticCount(int code, int waitMs)
{
    // The closing & keeps code 26 from matching a line with si=260&.
    const QString mark = QString("si=%1&").arg(code);
    auto count = [&] {
        int n = 0;
        for (const QString& line : m_Web->Requests())
            if (line.contains("/stats/transfer.php") && line.contains(mark))
                ++n;
        return n;
    };
    WaitUntil([&] { return count() > 0; }, waitMs);
    WaitUntil([] { return false; }, 200);
    return count();
}

TransferSlot* NewSlot(SV::TransferType type, unsigned long id, bool withPeer)
{
    auto* slot = new TransferSlot;
    slot->CreatedDateTime = kStartMs;
    slot->TransferType = type;
    slot->TransferUID = QUuid::createUuid();
    slot->ShareUID = QUuid::createUuid();
    if (withPeer) {
        slot->PeerUID = QUuid::createUuid();
        slot->PeerName = "Ann";
        slot->PeerAddress = "ann@example.org";
    }
    slot->Init();
    // The id is stored under the bytes of TransferUID, so a caller that changes TransferUID later
    // leaves it behind.
    if (id != 0) {
        if (type == SV::Download)
            cfake::SetDownloadId(NativeMethods::Bytes(slot->TransferUID), id);
        else
            cfake::SetUploadId(NativeMethods::Bytes(slot->TransferUID), id);
    }
    return slot;
}

bool SlotDriver::Step()
{
    TestClock::Advance(250);
    return slot->Update(false);
}

void SlotDriver::Run(qint64 ms)
{
    // Rounds up to whole polls: 600 makes three and moves the clock by 750 ms.
    for (qint64 done = 0; done < ms; done += 250)
        Step();
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    // An unreadable file and an empty one both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

std::string Hex(const QUuid& uid)
{
    return cfake::Hex(NativeMethods::Bytes(uid));
}

int CountCalls(const std::string& prefix)
{
    return int(cfake::CallsOf(prefix).size());
}
