// Notices: the rendered page, expiry on the application's clock, closing,
// action links through the pop-up, "Notify.dat" against the independent
// encoder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTextBrowser>
#include <gtest/gtest.h>

#include <QTest>
#include <memory>

#include "appclock.h"
#include "goldenencoder.h"
#include "notificationform.h"
#include "notificationmanager.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "testclock.h"
#include "waituntil.h"

namespace {

const QUuid kOwner("{00112233-4455-6677-8899-aabbccddeeff}");
const QString kHead =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\"><html>\n"
    "<head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">p, li { white-space: pre-wrap; }"
    "</style></head>\n"
    "<body style=\"width: 400px; text-overflow:clip; line-break:strict;\"><div style=\"font-size:6px;\"> </div>";
const QString kTail = "</body></html>";

qint64 At(int hour, int minute, int second)
{
    return QDateTime(QDate(2026, 12, 12), QTime(hour, minute, second)).toMSecsSinceEpoch();
}

QString Notice(int id, const char* icon, const char* time, const QString& text, bool closeLink,
               const QString& actions = QString())
{
    QString html = "<div style=\"margin-left:10px; margin-right:10px;\">";
    if (closeLink)
        html += QString("<div align=\"right\"><a href=\"%1/close\" ><img src=\":/Common/Frame/Close\" /></a></div>")
                    .arg(id);
    html += QString("<table><tr><td rowspan = '2'><img src=\":/NotificationIcon/%1\" /></td>"
                    "<td style=\"color:#7989A0\">%2</td></tr><tr><td>%3</td></tr></table>")
                .arg(icon, time, text);
    if (!actions.isEmpty())
        html += "<div align=\"right\">" + actions + "</div>";
    return html + "</div><div style=\"font-size:8px;\"> </div>";
}

class NotificationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestClock::Install(At(10, 20, 30));
        // The data folder is the process's: no notices an earlier case stored.
        QFile::remove(SettingsManager::DataLocation() + "/Notify.dat");
        QFile::remove(SettingsManager::DataLocation() + "/Notify.dat.damaged");
        NotificationManager::CreatePropertyBagInstance();
        bag = NotificationManager::_PropBag;
    }
    void TearDown() override { TestClock::Uninstall(); }

    NotificationManagerPropertyBag* bag = nullptr;
};

}  // namespace

TEST_F(NotificationTest, OneNoticeHasNoCloseLink)
{
    NotificationManager::ShowNotification(QRect(), Notification::Completed, "Done<br>a.txt", 0);
    EXPECT_EQ(bag->GenerateHTML(), kHead + Notice(1, "Completed", "10:20:30", "Done<br>a.txt", false) + kTail);
    EXPECT_TRUE(bag->Form->isVisible());
    EXPECT_EQ(bag->Form->NotificationsBrowser->toPlainText().contains("a.txt"), true);
}

TEST_F(NotificationTest, NoticesRenderNewestFirstWithTheirLinks)
{
    bag->ShowNotification(QRect(), Notification::Approve, "Package", kOwner, "Approve,Reject", -1);
    TestClock::Set(At(9, 5, 7));
    bag->ShowNotification(QRect(), Notification::NotificationIcon(9), "Other", QUuid(), "Open Folder,,Approve", 0);
    const QString approveReject =
        "<a style=\"font-weight:bold; color:#009200\" href=\"1/Approve\"><img src=\":/NotificationIcon/V\" /> "
        "Approve</a>     <a style=\"font-weight:bold; color:#f94e47\" href=\"1/Reject\">"
        "<img src=\":/NotificationIcon/X\" /> Reject</a>";
    const QString others =
        "<a style=\"font-weight:bold; color:#0080f0\" href=\"2/Open Folder\">Open Folder</a>     "
        "<a style=\"font-weight:bold; color:#0080f0\" href=\"2/\"></a>     "
        "<a style=\"font-weight:bold; color:#009200\" href=\"2/Approve\"><img src=\":/NotificationIcon/V\" /> "
        "Approve</a>";
    EXPECT_EQ(bag->GenerateHTML(), kHead + Notice(2, "Information", "09:05:07", "Other", true, others) + "<hr/>" +
                                       Notice(1, "Approve", "10:20:30", "Package", true, approveReject) + kTail);
}

TEST_F(NotificationTest, IconsOutsideTheRangeShowInformation)
{
    const struct {
        int icon;
        const char* path;
    } cases[] = {{0, "Information"}, {1, "Warning"}, {2, "Error"},        {3, "Approve"},
                 {4, "Completed"},   {5, "Update"},  {6, "Information"}, {-1, "Information"}};
    for (const auto& c : cases) {
        Notification notice;
        notice.Icon = qint8(c.icon);
        EXPECT_EQ(notice.GetMSGImage(), QString(":/NotificationIcon/") + c.path) << c.icon;
    }
}

TEST_F(NotificationTest, ANoticeExpiresAfterItsLifetime)
{
    bag->ShowNotification(QRect(), Notification::Completed, "Sent", kOwner, "", 10000);
    TestClock::Advance(10000);
    bag->OnShowTimerTimeout();  // a tick at the last moment of the lifetime
    EXPECT_EQ(bag->Notifications.size(), 1);
    EXPECT_TRUE(bag->Form->isVisible());
    TestClock::Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return bag->Notifications.isEmpty(); }));
    EXPECT_FALSE(bag->Form->isVisible());

    // A lifetime beyond 16 bits is cut to the longest, not made everlasting.
    bag->ShowNotification(QRect(), Notification::Completed, "Long", kOwner, "", 70000);
    EXPECT_EQ(bag->Notifications.value(0)->LifeTime, 32767);
}

// The 50 ms expiry timer runs only while a listed notice can expire: with
// none (nothing listed, or only notices that stay), nothing is due and an
// idle program must not wake for it. It starts with the first notice that
// has a lifetime, keeps its pace for the others, and stops once the last
// of them is gone, however it went; a file that holds one starts it.
TEST_F(NotificationTest, TheExpiryTimerRunsOnlyWhileANoticeCanExpire)
{
    EXPECT_FALSE(bag->ShowTimer->isActive());
    bag->ShowNotification(QRect(), Notification::Approve, "Approve me", kOwner, "Approve,Reject", -1);
    bag->ShowNotification(QRect(), Notification::Completed, "Done", QUuid(), "", 0);
    EXPECT_FALSE(bag->ShowTimer->isActive());

    bag->ShowNotification(QRect(), Notification::Completed, "Sent", QUuid(), "", 10000);
    bag->ShowNotification(QRect(), Notification::Warning, "Full", kOwner, "", 20000);
    EXPECT_TRUE(bag->ShowTimer->isActive());
    EXPECT_EQ(bag->ShowTimer->interval(), 50);
    TestClock::Advance(10001);
    ASSERT_TRUE(WaitUntil([&] { return bag->Notifications.size() == 3; }));
    EXPECT_TRUE(bag->ShowTimer->isActive()) << "\"Full\" can still expire";
    bag->RemoveNotifications(Notification::Warning, kOwner);
    EXPECT_FALSE(bag->ShowTimer->isActive());
    EXPECT_EQ(bag->Notifications.size(), 2);

    bag->ShowNotification(QRect(), Notification::Completed, "Kept", QUuid(), "", 10000);
    ASSERT_TRUE(bag->Save());
    NotificationManagerPropertyBag again;
    EXPECT_FALSE(again.ShowTimer->isActive());
    ASSERT_TRUE(again.Load());
    EXPECT_TRUE(again.ShowTimer->isActive());
    TestClock::Advance(10001);
    ASSERT_TRUE(WaitUntil([&] { return again.Notifications.size() == 2; }));
    EXPECT_FALSE(again.ShowTimer->isActive());
}

// A lifetime runs on the monotonic clock: the wall clock set back an hour or
// ahead a day while a notice shows neither keeps it (and the timer running)
// nor ends it early.
TEST_F(NotificationTest, ALifetimeIgnoresTheWallClockMoved)
{
    for (const qint64 moved : {-3600000LL, 86400000LL}) {
        SCOPED_TRACE(moved);
        bag->ShowNotification(QRect(), Notification::Completed, "Sent", QUuid(), "", 10000);
        TestClock::Jump(TestClock::Now() + moved);
        bag->OnShowTimerTimeout();
        EXPECT_EQ(bag->Notifications.size(), 1) << "ended by the wall clock";
        TestClock::Advance(9000);
        bag->OnShowTimerTimeout();
        EXPECT_EQ(bag->Notifications.size(), 1);
        TestClock::Advance(1001);
        EXPECT_TRUE(WaitUntil([&] { return bag->Notifications.isEmpty(); }, 60000)) << "kept by the wall clock";
        EXPECT_FALSE(bag->ShowTimer->isActive());
    }
}

// A notice stored in an earlier run keeps what was left of its lifetime by
// the wall clock; one whose expiry lies further ahead than its whole
// lifetime (stored under a clock set ahead, or read under one set back) is
// due at once.
TEST_F(NotificationTest, AStoredLifetimeLeftOverOrAheadOfTheClock)
{
    const struct {
        const char* name;
        qint64 wallClockAtLoad;  // after the notice was shown
        bool staysAtLoad;
    } cases[] = {{"six seconds later", 6000, true},
                 {"set back an hour", -3600000, false},
                 {"set back by a second", -1000, false},
                 {"eleven seconds later", 11000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 shownAt = TestClock::Now();
        bag->ShowNotification(QRect(), Notification::Completed, "Sent", QUuid(), "", 10000);
        ASSERT_TRUE(bag->Save());
        bag->RemoveNotifications(Notification::Completed);
        TestClock::Jump(shownAt + c.wallClockAtLoad);
        NotificationManagerPropertyBag again;
        ASSERT_TRUE(again.Load());
        ASSERT_EQ(again.Notifications.size(), 1);
        if (c.staysAtLoad) {
            again.OnShowTimerTimeout();
            EXPECT_EQ(again.Notifications.size(), 1) << "ended before its time";
            TestClock::Advance(3999);
            again.OnShowTimerTimeout();
            EXPECT_EQ(again.Notifications.size(), 1) << "ended before its time";
            TestClock::Advance(2);
        }
        EXPECT_TRUE(WaitUntil([&] { return again.Notifications.isEmpty(); }, 60000)) << "not due";
        EXPECT_FALSE(again.ShowTimer->isActive());
    }
}

// Closing keeps the negative lifetimes only; they come back with the next
// notice.
TEST_F(NotificationTest, ClosingKeepsNegativeLifetimes)
{
    bag->ShowNotification(QRect(), Notification::Approve, "Approve me", kOwner, "Approve,Reject", -1);
    bag->ShowNotification(QRect(), Notification::Completed, "Done", QUuid(), "", 0);
    bag->ShowNotification(QRect(), Notification::Completed, "Sent", QUuid(), "", 10000);
    QSignalSpy closed(bag, &NotificationManagerPropertyBag::FormClosed);
    bag->Form->close();
    EXPECT_EQ(closed.count(), 1);
    ASSERT_EQ(bag->Notifications.size(), 1);
    EXPECT_EQ(bag->Notifications[0]->Text, "Approve me");
    EXPECT_FALSE(bag->Form->isVisible());

    bag->ShowNotification(QRect(), Notification::Update, "New version", QUuid(), "", 0);
    EXPECT_TRUE(bag->Form->isVisible());
    const QString page = bag->Form->NotificationsBrowser->toPlainText();
    EXPECT_TRUE(page.contains("Approve me"));
    EXPECT_TRUE(page.contains("New version"));
}

// Each render "takes" 40 ms on the application's monotonic clock (each read
// moves it on by 20 ms): the list is slow to render, as hundreds of notices
// are.
class SlowRenders : public NotificationTest
{
protected:
    void SetUp() override
    {
        NotificationTest::SetUp();
        AppClock::SetMonotonicSource([this] { return monotonicMs += 20; });
        renders = std::make_unique<QSignalSpy>(bag->Form->NotificationsBrowser, &QTextEdit::textChanged);
    }
    void ShowMany(int count)
    {
        for (int i = 1; i <= count; ++i)
            bag->ShowNotification(QRect(), Notification::Completed, QString("file-%1 received.").arg(i), QUuid(),
                                  "Open File", 0);
    }
    bool Shows(const QString& text) const { return bag->Form->NotificationsBrowser->toPlainText().contains(text); }

    qint64 monotonicMs = 0;
    std::unique_ptr<QSignalSpy> renders;
};

// Hundreds of downloads ending in a row: the list is rendered for the first
// notice and then once for all that came while the slow render's gap ran,
// not once per notice, and the pop-up ends up showing every one.
TEST_F(SlowRenders, ABurstOfNoticesIsRenderedOnceAfterTheFirst)
{
    ShowMany(60);
    EXPECT_EQ(renders->count(), 1);
    EXPECT_TRUE(Shows("file-1 received."));
    EXPECT_TRUE(bag->Form->isVisible());
    ASSERT_TRUE(WaitUntil([&] { return Shows("file-60 received."); }));
    EXPECT_EQ(renders->count(), 2);
    EXPECT_EQ(bag->Form->NotificationsBrowser->toPlainText().count(" received."), 60);
}

// A render measured long because the program was stopped in it (a suspend,
// SIGSTOP) holds the next notice back a second at most, not four times that.
TEST_F(SlowRenders, ARenderMeasuredLongHoldsTheNextBackBriefly)
{
    qint64 step = 60000;
    AppClock::SetMonotonicSource([&] { return monotonicMs += step; });
    ShowMany(1);
    step = 0;
    ShowMany(2);
    const QTimer* heldBack = nullptr;
    for (const QTimer* timer : bag->findChildren<QTimer*>())
        if (timer != bag->ShowTimer && timer->isActive())
            heldBack = timer;
    ASSERT_NE(heldBack, nullptr);
    EXPECT_LE(heldBack->interval(), 1000);
}

// The user's close ends the notices the user saw, and only those: one that
// came while a render was held back was never on the screen, and the render
// shows it after the close. A close with nothing unseen leaves it closed.
TEST_F(SlowRenders, AClosedPopUpShowsOnlyTheNoticesNeverSeen)
{
    const auto heldBack = [&] {
        for (const QTimer* timer : bag->findChildren<QTimer*>())
            if (timer != bag->ShowTimer && timer->isActive())
                return true;
        return false;
    };
    ShowMany(5);
    ASSERT_EQ(renders->count(), 1);
    ASSERT_TRUE(heldBack());
    bag->Form->close();
    ASSERT_EQ(bag->Notifications.size(), 4);
    ASSERT_TRUE(WaitUntil([&] { return Shows("file-5 received."); }));
    EXPECT_FALSE(Shows("file-1 received."));
    EXPECT_TRUE(Shows("file-2 received."));
    EXPECT_TRUE(bag->Form->isVisible());

    bag->Form->close();
    EXPECT_TRUE(bag->Notifications.isEmpty());
    EXPECT_FALSE(heldBack());
    EXPECT_FALSE(bag->Form->isVisible());
}

// A removal is shown at once, also while a render is held back: a notice the
// user closed, or one its owner took back, never stays on the screen to be
// clicked again.
TEST_F(SlowRenders, ARemovalIsShownAtOnce)
{
    const QUuid owner = QUuid::createUuid();
    bag->ShowNotification(QRect(), Notification::Warning, "service away", owner, "", 0);
    ShowMany(3);
    const int before = renders->count();
    bag->OnFormLinkActivated(QString("%1/close").arg(bag->Notifications[1]->ID));
    EXPECT_EQ(renders->count(), before + 1);
    EXPECT_FALSE(Shows("file-1 received."));
    bag->RemoveNotifications(Notification::Warning, owner);
    EXPECT_EQ(renders->count(), before + 2);
    EXPECT_FALSE(Shows("service away"));
    EXPECT_TRUE(Shows("file-3 received."));
}

// A click on "7/Approve" in the pop-up removes notice 7 and reports its
// owner and action once the lock is free; ids and actions the list does not
// have touch nothing.
TEST_F(NotificationTest, ActionLinks)
{
    bag->NextID = 6;
    bag->ShowNotification(QRect(), Notification::Approve, "Package", kOwner, "Approve,Reject", -1);
    bag->ShowNotification(QRect(), Notification::Completed, "Folder", QUuid(), "Open Folder", 0);
    ASSERT_EQ(bag->Notifications[0]->ID, 7);
    QList<QPair<QUuid, QString>> activated;
    bool lockFree = false;
    QObject::connect(bag, &NotificationManagerPropertyBag::ActionActivated, [&](QUuid owner, QString action) {
        lockFree = bag->Mutex.tryLock();
        if (lockFree)
            bag->Mutex.unlock();
        activated.append({owner, action});
    });

    QTextBrowser* browser = bag->Form->NotificationsBrowser;
    for (const char* ignored : {"99/Approve", "7/Open Folder", "7/Bogus", "x/close", "7", "/Approve"})
        bag->OnFormLinkActivated(ignored);
    EXPECT_TRUE(activated.isEmpty());
    EXPECT_EQ(bag->Notifications.size(), 2);

    emit browser->anchorClicked(QUrl("7/Approve"));
    ASSERT_EQ(activated.size(), 1);
    EXPECT_EQ(activated[0], qMakePair(kOwner, QString("Approve")));
    EXPECT_TRUE(lockFree);
    ASSERT_EQ(bag->Notifications.size(), 1);

    emit browser->anchorClicked(QUrl("8/Open Folder"));
    ASSERT_EQ(activated.size(), 2);
    EXPECT_EQ(activated[1], qMakePair(QUuid(), QString("Open Folder")));
    EXPECT_TRUE(bag->Notifications.isEmpty());
    EXPECT_FALSE(bag->Form->isVisible());
}

TEST_F(NotificationTest, RemovalByIconAndOwner)
{
    const QUuid other = QUuid::createUuid();
    bag->ShowNotification(QRect(), Notification::Approve, "A", kOwner, "Approve,Reject", -1);
    bag->ShowNotification(QRect(), Notification::Approve, "B", other, "Approve,Reject", -1);
    bag->ShowNotification(QRect(), Notification::Warning, "C", kOwner, "", 0);
    bag->RemoveNotifications(Notification::Approve, kOwner);
    ASSERT_EQ(bag->Notifications.size(), 2);
    EXPECT_EQ(bag->Notifications[0]->Text, "B");
    EXPECT_FALSE(bag->GenerateHTML().contains(">A<"));

    bag->Form->hide();
    bag->RemoveNotifications(Notification::Warning);
    EXPECT_EQ(bag->Notifications.size(), 1);
    EXPECT_FALSE(bag->Form->isVisible());
}

// "Notify.dat" as the independent encoder writes it; NextID survives a
// restart, a file of another format is set aside and nothing is read.
TEST_F(NotificationTest, FileEqualsTheGoldenBytesAndReloads)
{
    bag->NextID = 4;
    bag->ShowNotification(QRect(), Notification::Approve, QString::fromUtf8("Zoë sends 2 files"), kOwner,
                          "Approve,Reject", -1);
    TestClock::Set(At(11, 0, 1) + 250);
    bag->ShowNotification(QRect(), Notification::Completed, "Sent", QUuid(), "", 10000);
    ASSERT_TRUE(bag->Save());

    QFile file(bag->FileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    const QByteArray golden = GoldenBytes(QJsonObject{
        {"format", "notify"},
        {"next_id", 6},
        {"notices",
         QJsonArray{QJsonObject{{"id", 5},
                                {"time", QJsonArray{2026, 12, 12, 10, 20, 30, 0}},
                                {"lifetime", -1},
                                {"icon", 3},
                                {"text", QString::fromUtf8("Zoë sends 2 files")},
                                {"uid", kOwner.toString()},
                                {"actions", "Approve,Reject"}},
                    QJsonObject{{"id", 6},
                                {"time", QJsonArray{2026, 12, 12, 11, 0, 1, 250}},
                                {"lifetime", 10000},
                                {"icon", 4},
                                {"text", "Sent"},
                                {"uid", QUuid().toString()},
                                {"actions", ""}}}}});
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(bytes.toHex().toStdString(), golden.toHex().toStdString());

    NotificationManagerPropertyBag again;
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.NextID, 6);
    ASSERT_EQ(again.Notifications.size(), 2);
    EXPECT_EQ(again.Notifications[0]->UID, kOwner);
    EXPECT_EQ(again.Notifications[0]->LifeTime, -1);
    EXPECT_EQ(again.Notifications[1]->Time.toMSecsSinceEpoch(), At(11, 0, 1) + 250);
    EXPECT_FALSE(again.Form->isVisible());
    again.ShowNotification(QRect(), Notification::Information, "next", QUuid(), "", 0);
    EXPECT_EQ(again.Notifications.last()->ID, 7);

    QByteArray other = bytes;
    other[4 + 2 * 8 + 1] = '2';  // "Notify V2"
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(other);
    file.close();
    QFile::remove(bag->FileName() + ".damaged");
    NotificationManagerPropertyBag fresh;
    EXPECT_FALSE(fresh.Load());
    EXPECT_FALSE(QFile::exists(bag->FileName()));
    QFile aside(bag->FileName() + ".damaged");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), other);
    EXPECT_TRUE(fresh.Notifications.isEmpty());
    EXPECT_EQ(fresh.NextID, 0);
}

// Damaged "Notify.dat" files: the notices there are read up to the end
// whatever the count says, a notice cut short keeps what was read of it,
// and nothing is made up past the end. A damaged file is also copied aside.
TEST_F(NotificationTest, DamagedFilesKeepTheNoticesThere)
{
    auto notice = [](int id, const QString& text) {
        return QJsonObject{{"id", id},       {"time", QJsonArray{2026, 12, 12, 10, 0, 0, 0}},
                           {"lifetime", -1}, {"icon", 3},
                           {"text", text},   {"uid", kOwner.toString()},
                           {"actions", "Approve,Reject"}};
    };
    const QByteArray whole = GoldenBytes(
        QJsonObject{{"format", "notify"}, {"next_id", 9}, {"notices", QJsonArray{notice(7, "first"), notice(8, "second")}}});
    ASSERT_FALSE(whole.isEmpty());
    const int countAt = 4 + 2 * 9 + 8;  // after the header and NextID
    ASSERT_EQ(whole.mid(countAt, 4), QByteArray::fromHex("00000002"));
    const int secondText = whole.lastIndexOf(QByteArray("\0s\0e\0c", 6));
    ASSERT_GT(secondText, countAt);

    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList texts;
        QList<qint64> ids;
        bool damaged;
    } cases[] = {
        {"whole", whole, {"first", "second"}, {7, 8}, false},
        {"count beyond the notices", QByteArray(whole).replace(countAt, 4, QByteArray::fromHex("ffffffff")),
         {"first", "second"}, {7, 8}, true},
        {"second notice cut inside its text", whole.left(secondText + 2), {"first", ""}, {7, 8}, true},
        {"cut right after the count", whole.left(countAt + 4), {}, {}, true},
    };
    QDir().mkpath(QFileInfo(bag->FileName()).absolutePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(bag->FileName() + ".damaged");
        QFile file(bag->FileName());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        file.close();
        NotificationManagerPropertyBag loaded;
        ASSERT_TRUE(loaded.Load());
        EXPECT_EQ(loaded.NextID, 9);
        QStringList texts;
        QList<qint64> ids;
        for (const Notification* n : loaded.Notifications) {
            texts << n->Text;
            ids << n->ID;
        }
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(QFile::exists(bag->FileName() + ".damaged"), c.damaged);
    }
}
