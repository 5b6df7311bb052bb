#pragma once

// What the model tests share: a fixture with the web stand-in (every
// statistic stays on loopback), the hand-moved clock and a clean fake; a
// slot driver that steps the clock by 250 ms and polls as the supervision
// does; file helpers.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "sv.h"
#include "waituntil.h"
#include "webstandin.h"

class TransferSlot;

constexpr qint64 kStartMs = 1700000000000;

class ModelTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The statistics of that code the stand-in received (waits for the
    // first, then a moment for any late one).
    int StatisticCount(int code, int waitMs = 60000);
    std::unique_ptr<WebStandin> m_Web;
};

// A slot with fresh ids, run-time set-up done; a library id when id != 0.
TransferSlot* NewSlot(SV::TransferType type, unsigned long id = 0, bool withPeer = true);

struct SlotDriver {
    TransferSlot* slot;
    // One poll 250 ms after the last one.
    bool Step();
    // Polls until the time has moved that far.
    void Run(qint64 ms);
};

QByteArray ReadAll(const QString& path);
bool WriteAll(const QString& path, const QByteArray& data);
std::string Hex(const QUuid& uid);
int CountCalls(const std::string& prefix);
