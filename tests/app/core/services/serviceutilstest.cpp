// The web services against the stand-in on 127.0.0.1: request lines as the
// server receives them, how replies are read, the 5000 ms limit.
#include <functional>

#include <time.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include "appclock.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "testclock.h"
#include "waituntil.h"
#include "qtprinters.h"
#include "webstandin.h"
#include "lookupwait.h"

namespace {

const QUuid kRequestId("{00112233-4455-6677-8899-aabbccddeeff}");
const QString kIdText = "00112233-4455-6677-8899-aabbccddeeff";

class ServiceUtilsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(web.Started());
        // Deadlines are the process's: a case that shortened them leaves them so.
        ServiceUtils::SetDeadlines(0, 0);
        // Loaded settings report their changes (a case before may have
        // turned that off).
        SettingsManager::PropBag()->Loaded = true;
        // A new id for every case: one the process already has is no change,
        // and nothing would be reported.
        SettingsManager::SetMyGUID(QUuid::createUuid());
        me = ServiceUtils::GetStatisticsUID(SettingsManager::MyGUID());
        // The id change itself is reported; the cases start after it.
        ASSERT_TRUE(web.WaitForRequests(1));
        web.ClearRequests();
    }

    WebStandin web;
    QString me;
};

}  // namespace

TEST(ServiceUtilsIds, StatisticsUid)
{
    EXPECT_EQ(ServiceUtils::GetStatisticsUID(QUuid()), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(ServiceUtils::GetStatisticsUID(kRequestId), kIdText);
}

TEST(ServiceUtilsIds, LinkIds)
{
    EXPECT_EQ(ServiceUtils::LinkId("http://h/fl.php?id=xyz#"), "xyz");
    EXPECT_EQ(ServiceUtils::LinkId("http://h/fl.php?ID=abc"), "abc");
    EXPECT_EQ(ServiceUtils::LinkId("http://h/Contact/?Id={1}?ID=2"), "{1}?ID=2");
    EXPECT_EQ(ServiceUtils::LinkId("http://h/fl.php?X=abc"), "");
}

// Every request of the service client as the server's request line; values
// are percent-encoded, so "A&B #1+" arrives whole.
TEST_F(ServiceUtilsTest, RequestLines)
{
    const QString odd = "A&B #1+";
    SettingsManager::PropBag()->MyContact.UserName = odd;
    SettingsManager::PropBag()->MyContact.UserEmail = "a@b.c";
    const QString version = QCoreApplication::applicationVersion();

    ServiceUtils::SendGUIStatistics(913);
    ServiceUtils::SendClientStatistics(10);
    ServiceUtils::SendTransferStatusStatistics(kRequestId, 258);
    ServiceUtils::SendShareStatistics(kRequestId, 1);
    ServiceUtils::SendTrafficStatistics(5, 18446744073709551615ULL, QDateTime(QDate(2026, 3, 4), QTime(9, 7)));
    ServiceUtils::SendSettingsStatistics(1, odd);
    ServiceUtils::SendNotSendWithSarvelStatistics(2, 3, -1234567890123LL, 7);
    ASSERT_TRUE(web.WaitForRequests(7));
    ServiceUtils::SendUserStatistics();
    ServiceUtils::LinkStringToURL("pg=x%20y&fn=a", kRequestId);
    LookUpAndWait("http://h/fl.php?ID=xyz#");
    // A link without an id carries its text: nothing is asked.
    EXPECT_TRUE(ServiceUtils::LookupUrl("http://h/fl.php", false).isEmpty());
    LookUpAndWait("http://site/Contact/?ID={abc}", true);
    ServiceUtils::CheckForUpdate(false);

    QStringList expected = {
        "/stats/btn.php?d=" + me + "&bi=913",
        "/stats/status.php?d=" + me + "&si=10",
        "/stats/transfer.php?d=" + me + "&si=258&to=" + kIdText,
        "/sibling.php?cguid=" + me + "&pguid=" + kIdText + "&type=1",
        "/stats/traffic.php?d=" + me + "&s=5&r=18446744073709551615&t=09-07-04-03-26",
        "/stats/setting.php?d=" + me + "&pi=1&pv=A%26B%20%231%2B",
        "/stats/notSvTransfer.php?d=" + me + "&fc=2&tc=3&ts=-1234567890123&pi=7",
    };
    QStringList fired = web.Requests().mid(0, 7);
    fired.sort();
    expected.sort();
    QStringList lines;
    for (const QString& path : expected)
        lines << "GET " + path + " HTTP/1.1";
    EXPECT_EQ(fired, lines);

    const QStringList synchronous = web.Requests().mid(7);
    EXPECT_EQ(synchronous,
              (QStringList{
                  "GET /stats/newUser.php?ec=a%40b.c&cn=A%26B%20%231%2B&guid=" + me + "&ver=" + version +
                      "&os=2 HTTP/1.1",
                  "GET /linker.php?pg=x%20y&fn=a&sguid=" + me + "&tguid=" + kIdText + " HTTP/1.1",
                  "GET /unlinker.php?ID=xyz HTTP/1.1",
                  "GET /app/unContact.php?ID=%7Babc%7D HTTP/1.1",
                  "GET /update.php?ver=" + version + "&bit=64&guid=" + me + " HTTP/1.1",
              }));
    const QUrlQuery query(web.Requests().filter("setting.php").value(0).section(' ', 1, 1).section('?', 1));
    EXPECT_EQ(query.queryItemValue("pv", QUrl::FullyDecoded), odd);
}

TEST_F(ServiceUtilsTest, ShortLinks)
{
    const struct {
        int status;
        const char* body;
        QString expected;
    } cases[] = {
        {200, "abc", "http://" + web.HostPort() + "/fl.php?ID=abc"},
        {200, "A-b_9", "http://" + web.HostPort() + "/fl.php?ID=A-b_9"},
        {200, "Error", ""},
        {200, "no ERROR here", ""},
        {200, "", ""},
        {500, "abc", ""},
        {200, "<a href=x>", ""},
        {200, "abc&x=1", ""},
    };
    for (const auto& c : cases) {
        web.Reply("/linker.php", c.status, c.body);
        EXPECT_EQ(ServiceUtils::LinkStringToURL("pg=1", kRequestId), c.expected) << c.body;
    }
    web.Reply("/unlinker.php", 200, QString::fromUtf8("pg=é"));
    EXPECT_EQ(LookUpAndWait("x?ID=1").Text, QString::fromUtf8("pg=é"));
    web.Reply("/app/unContact.php", 404, "");
    const ServiceUtils::LinkLookup unknown = LookUpAndWait("x?ID=1", true);
    EXPECT_TRUE(unknown.Reached);
    EXPECT_EQ(unknown.Text, "");
}

TEST_F(ServiceUtilsTest, SignUpReplies)
{
    const struct {
        const char* body;
        quint64 sid;
    } cases[] = {{"12345", 12345}, {"18446744073709551615", 18446744073709551615ULL}, {"12a", 0}, {"", 0}, {"-1", 0}};
    for (const auto& c : cases) {
        web.Reply("/stats/newUser.php", 200, c.body);
        EXPECT_EQ(ServiceUtils::SendUserStatistics(), c.sid) << c.body;
    }
}

TEST_F(ServiceUtilsTest, UpdateReplies)
{
    TestClock::Install(1700000000000LL);
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    const struct {
        const char* body;
        bool autoCheckOff;
        int storedState;
        int state;
        int interval;
    } cases[] = {
        {"5-1-30", false, 0, -5, 30},  {"3", false, 0, 3, 60},        {"4-0-60", true, -2, 0, 60},
        {"4-0-60", true, 0, 0, 60},    {"4-0-60", true, 2, 2, 60},    {"7-0-x", false, 0, 7, 0},
        {"x-1", false, 9, 0, 60},      {"0-0-1440", false, 3, 0, 1440},
    };
    int step = 0;
    for (const auto& c : cases) {
        TestClock::Advance(1000);
        bag->UpdateState = c.storedState;
        bag->UpdateCheckInterval = -1;
        web.Reply("/update.php", 200, c.body);
        ServiceUtils::CheckForUpdate(c.autoCheckOff);
        EXPECT_EQ(bag->UpdateState, c.state) << c.body;
        EXPECT_EQ(bag->UpdateCheckInterval, c.interval) << c.body;
        EXPECT_EQ(SettingsManager::UpdateCheckTime().toMSecsSinceEpoch(), TestClock::Now()) << c.body;
        ++step;
    }

    // Up to date removes downloaded installers; an empty reply changes nothing.
    const QString update = SettingsManager::DataLocation() + "/Update";
    QDir().mkpath(update);
    QFile(update + "/setup.bin").open(QIODevice::WriteOnly);
    web.Reply("/update.php", 200, "0-0-1440");
    ServiceUtils::CheckForUpdate(false);
    EXPECT_FALSE(QDir(update).exists());

    const QDateTime checked = SettingsManager::UpdateCheckTime();
    bag->UpdateState = 4;
    bag->UpdateCheckInterval = 99;
    TestClock::Advance(1000);
    web.Reply("/update.php", 200, "");
    ServiceUtils::CheckForUpdate(false);
    EXPECT_EQ(bag->UpdateState, 4);
    EXPECT_EQ(bag->UpdateCheckInterval, 99);
    EXPECT_EQ(SettingsManager::UpdateCheckTime(), checked);
    TestClock::Uninstall();
}

// A server that never answers: the empty result after 5000 ms of the
// application's clock, while timers keep firing under the busy cursor.
TEST_F(ServiceUtilsTest, SilentServerGivesUpAfterFiveSeconds)
{
    TestClock::Install(1000000);
    web.Silent("/linker.php");
    web.Silent("/update.php");
    int ticks = 0;
    bool busy = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        busy = busy || (QApplication::overrideCursor() != nullptr &&
                        QApplication::overrideCursor()->shape() == Qt::BusyCursor);
        TestClock::Advance(250);
    });
    timer.start(5);
    EXPECT_EQ(ServiceUtils::LinkStringToURL("pg=1", kRequestId), "");
    EXPECT_GE(TestClock::Now() - 1000000, 5000);
    EXPECT_LE(TestClock::Now() - 1000000, 5500);
    EXPECT_GE(ticks, 20);
    EXPECT_TRUE(busy);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // The update check waits the same way but leaves the cursor alone.
    busy = false;
    SettingsManager::PropBag()->UpdateState = 6;
    ServiceUtils::CheckForUpdate(false);
    EXPECT_FALSE(busy);
    EXPECT_EQ(SettingsManager::PropBag()->UpdateState, 6);
    TestClock::Uninstall();
}

namespace {

// The processor time this thread has used, in milliseconds: the web
// requests are read on it.
double ThreadProcessorMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

int RepliesRunning()
{
    int count = 0;
    for (QNetworkReply* reply : ServiceUtils::NetManager()->findChildren<QNetworkReply*>())
        count += reply->isRunning() ? 1 : 0;
    return count;
}

}  // namespace

// Statistics whose server never answers are let go at the background
// deadline: no request of the shared manager stays open for ever. The
// synchronous requests give up at theirs.
TEST_F(ServiceUtilsTest, FiredRequestsEndAtTheirDeadline)
{
    ServiceUtils::SetDeadlines(500, 500);
    web.Silent("/stats/btn.php");
    web.Silent("/unlinker.php");
    ServiceUtils::SendGUIStatistics(913);
    ASSERT_TRUE(web.WaitForRequests(1));
    // Generous: the deadline on a loaded machine.
    EXPECT_TRUE(WaitUntil([&] { return RepliesRunning() == 0; }, 15000));
    // A link's lookup ends at the synchronous deadline, without an answer.
    EXPECT_FALSE(LookUpAndWait("x?ID=1").Reached);
    EXPECT_EQ(RepliesRunning(), 0);
}

// At the end the statistics on their way get a moment to leave: the wait
// ends as soon as they are through, and while a server is slow it sleeps
// (polling would keep a core busy for the whole moment).
TEST_F(ServiceUtilsTest, TheEndWaitsForStatisticsAsleep)
{
    web.Reply("/stats/btn.php", 200, "", 300);
    ServiceUtils::SendGUIStatistics(913);
    QElapsedTimer wall;
    wall.start();
    ServiceUtils::LetStatisticsLeave(60000);
    EXPECT_EQ(RepliesRunning(), 0);
    EXPECT_LT(wall.elapsed(), 60000);

    web.Silent("/stats/btn.php");
    ServiceUtils::SendGUIStatistics(914);
    ASSERT_TRUE(web.WaitForRequests(2));
    wall.restart();
    const double before = ThreadProcessorMs();
    ServiceUtils::LetStatisticsLeave(800);
    const double used = ThreadProcessorMs() - before;
    EXPECT_GE(wall.elapsed(), 800);
    EXPECT_EQ(RepliesRunning(), 1);
    // Asleep it takes a few milliseconds; spinning took most of the 800.
    EXPECT_LT(used, 200.0) << "processor ms over an 800 ms wait";
    for (QNetworkReply* reply : ServiceUtils::NetManager()->findChildren<QNetworkReply*>())
        reply->abort();
}

// A link's lookup still out at the end is not waited for: the link stays
// held for the next start, and a quit is not held up by a service that
// holds its lookups.
TEST_F(ServiceUtilsTest, TheEndDoesNotWaitForALookup)
{
    ServiceUtils::SetDeadlines(60000, 60000);
    web.Silent("/unlinker.php");
    QNetworkReply* lookup = ServiceUtils::StartLookup(QUrl("http://" + web.HostPort() + "/unlinker.php?ID=1"));
    ASSERT_TRUE(web.WaitForRequests(1));
    QElapsedTimer wall;
    wall.start();
    ServiceUtils::LetStatisticsLeave(30000);
    EXPECT_LT(wall.elapsed(), 30000);
    EXPECT_TRUE(lookup->isRunning());
    lookup->abort();
    lookup->deleteLater();
}

// A reply cut short is no answer: neither a part of a link string nor the
// "1" of a user number "12345".
TEST_F(ServiceUtilsTest, RepliesCutShortAreNoAnswer)
{
    web.ReplyCutShort("/unlinker.php", 200, "pg=x", 100);
    const ServiceUtils::LinkLookup cut = LookUpAndWait("x?ID=1");
    EXPECT_FALSE(cut.Reached);
    EXPECT_EQ(cut.Text, "");
    web.ReplyCutShort("/stats/newUser.php", 200, "1", 5);
    EXPECT_EQ(ServiceUtils::SendUserStatistics(), 0u);
    web.ReplyCutShort("/linker.php", 200, "ab", 3);
    EXPECT_EQ(ServiceUtils::LinkStringToURL("pg=1", kRequestId), "");
    int status = -1;
    EXPECT_EQ(ServiceUtils::GetDataFromURLCore(QUrl("http://" + web.HostPort() + "/unlinker.php"), &status), "");
    EXPECT_EQ(status, 0);
}

// Redirects are not followed: the redirect answer itself is the reply,
// which is no answer of the service.
TEST_F(ServiceUtilsTest, RedirectsAreNotFollowed)
{
    web.Reply("/unlinker.php", 302, "moved");
    const ServiceUtils::LinkLookup moved = LookUpAndWait("x?ID=1");
    EXPECT_FALSE(moved.Reached);
    EXPECT_EQ(moved.Text, "");
    EXPECT_EQ(web.Requests().size(), 1);
}

// Only the service's own answer says anything of a link or a contact: its
// string, an empty text for an id it does not know, or a refusal of the
// request itself (a link no try can look up). What a captive portal,
// a proxy or a server in trouble sends in its place is no answer, whatever
// its status; the lookup is tried again later.
TEST_F(ServiceUtilsTest, OnlyTheServicesOwnAnswerCountsAsAnswered)
{
    // A login page on the same host: a redirect followed would show there.
    const QJsonObject toLogin{{"Location", "http://" + web.HostPort() + "/login"}};
    const struct {
        const char* name;
        int status;
        QByteArray body;
        QJsonObject headers;
        bool answered;
    } cases[] = {
        {"a link string", 200, "pp=AAAA&pg=AAAA&fg=BBBB", {}, true},
        {"a contact string", 200, "ID={1}&Name=Eve Ann&Email=eve@example.org", {}, true},
        {"a string that names no package", 200, "fn=a.txt", {}, true},
        {"an id it does not know", 404, "", {}, true},
        {"a redirect to a login page", 302, "", toLogin, false},
        {"a redirect with a body", 302, "pg=x", toLogin, false},
        {"a temporary redirect", 307, "", toLogin, false},
        {"a login page", 200, "<!DOCTYPE html><html><form action=login>", {}, false},
        {"a page of plain text", 200, "Please sign in to the network first. id=1", {}, false},
        {"a bare word", 200, "OK", {}, false},
        {"an empty text for an id it does not know", 200, "", {}, true},
        {"a string after a blank line", 200, "\npg=x", {}, true},
        {"a proxy's page not found", 404, "<html>Not Found</html>", {}, false},
        {"a proxy that refuses", 403, "", {}, false},
        {"a proxy that wants a sign-in", 407, "", {}, false},
        {"a link the service cannot read", 400, "<html>Bad Request</html>", {}, true},
        {"a link too long to look up", 414, "<html>URI Too Long</html>", {}, true},
        {"no content", 204, "", {}, false},
        {"a server in trouble", 503, "pg=x&fg=y", {}, false},
        {"too many requests", 429, "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* path : {"/unlinker.php", "/app/unContact.php"}) {
            web.ReplyBytes(path, c.status, c.body, c.headers);
            const ServiceUtils::LinkLookup lookup = LookUpAndWait("x?ID=1", QString(path) != "/unlinker.php");
            const bool reached = lookup.Reached;
            const QString text = lookup.Text;
            EXPECT_EQ(reached, c.answered) << path;
            if (c.answered)
                EXPECT_EQ(text.toUtf8(), c.body) << path;
        }
    }
    // Neither lookup followed a redirect.
    EXPECT_TRUE(web.Requests().filter("/login").isEmpty()) << web.Requests().join("\n").toStdString();
}

// No reply is kept bigger than its answer needs: a longer one, announced or
// streamed, is cut off (the server sees the client hang up) and counts as no
// answer; a reply of the largest size taken is taken whole. A number or a
// short id may have 4 KiB, a link or contact string 64 KiB.
TEST_F(ServiceUtilsTest, RepliesLargerThanTheirAnswerAreCutOff)
{
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    const struct {
        const char* path;
        const char* body;  // repeated
        std::function<bool()> noAnswer;
    } cases[] = {
        {"/unlinker.php", "pg=x&", [] { return !LookUpAndWait("x?ID=1").Reached; }},
        {"/app/unContact.php", "Name=x&", [] { return !LookUpAndWait("x?ID=1", true).Reached; }},
        {"/linker.php", "abc", [] { return ServiceUtils::LinkStringToURL("pg=1", kRequestId).isEmpty(); }},
        {"/stats/newUser.php", "1", [] { return ServiceUtils::SendUserStatistics() == 0; }},
        {"/update.php", "5-0-30", [bag] {
             bag->UpdateState = 0;
             bag->UpdateCheckInterval = 99;
             ServiceUtils::CheckForUpdate(false);
             return bag->UpdateState == 0 && bag->UpdateCheckInterval == 99;
         }},
    };
    constexpr qint64 kBodyBytes = 16 * 1024 * 1024;
    for (const auto& c : cases) {
        for (bool withLength : {true, false}) {
            SCOPED_TRACE(std::string(c.path) + (withLength ? " announced" : " streamed"));
            const int before = web.Sent(c.path).size();
            web.ReplyRepeated(c.path, 200, c.body, kBodyBytes / qstrlen(c.body), withLength);
            EXPECT_TRUE(c.noAnswer());
            ASSERT_TRUE(WaitUntil([&] { return web.Sent(c.path).size() > before; }, 20000));
            EXPECT_TRUE(web.Sent(c.path).last().endsWith(" cut")) << web.Sent(c.path).last().toStdString();
        }
    }

    // Answers of the largest size taken.
    const QString link = "pg=" + QString(64 * 1024 - 3, 'x');
    web.ReplyRepeated("/unlinker.php", 200, link, 1, false);
    EXPECT_EQ(LookUpAndWait("x?ID=1").Text, link);
    const QString id = QString(4 * 1024, 'a');
    web.Reply("/linker.php", 200, id);
    EXPECT_EQ(ServiceUtils::LinkStringToURL("pg=1", kRequestId), "http://" + web.HostPort() + "/fl.php?ID=" + id);
}
