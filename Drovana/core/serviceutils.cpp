#include "serviceutils.h"

#include <limits>

#include <QCoreApplication>
#include <QCursor>
#include <QDebug>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include "appclock.h"
#include "cappedreply.h"
#include "commandintake.h"
#include "machelper.h"
#include "settingsfile.h"
#include "settingsmanager.h"
#include "sv.h"

namespace {

qint64 requestSyncDeadlineMs = ServiceUtils::kSyncDeadlineMs;
qint64 requestAsyncDeadlineMs = ServiceUtils::kAsyncDeadlineMs;

// Sets the busy cursor for the life of a synchronous request.
class BusyCursor
{
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::BusyCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
};

QString Decimal(long long value)
{
    return QString::number(value);
}

}  // namespace

QString ServiceUtils::Host(HostKind kind)
{
    static const char* const names[] = {"MAIN", "SITE", "LINK", "STATS", "UPDATE"};
    static const char* const keys[] = {"Main", "Site", "Link", "Stats", "Update"};
    static const char* const builtIn[] = {"www.drovana.com", "drovana.com", "link.drovana.com",
                                          "stats.drovana.com", "update.drovana.com"};
    const QByteArray fromEnvironment = qgetenv(QByteArray("DROVANA_HOST_") + names[kind]);
    if (!fromEnvironment.isEmpty())
        return QString::fromLatin1(fromEnvironment);
    return SettingsFile::Read()->value(QString("Hosts/") + keys[kind], QString(builtIn[kind])).toString();
}

QUrl ServiceUtils::MakeUrl(HostKind kind, const QString& path, const QList<QPair<QString, QString>>& query)
{
    QByteArray text = "http://" + Host(kind).toLatin1() + path.toLatin1();
    for (int i = 0; i < query.size(); ++i) {
        text += (i == 0 ? "?" : "&") + query[i].first.toLatin1() + "=" + QUrl::toPercentEncoding(query[i].second);
    }
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

QNetworkAccessManager* ServiceUtils::NetManager()
{
    static QNetworkAccessManager* manager = [] {
        auto* made = new CappedNetworkManager;
        made->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        return made;
    }();
    return manager;
}

qint64 ServiceUtils::SyncDeadlineMs()
{
    return requestSyncDeadlineMs;
}

qint64 ServiceUtils::AsyncDeadlineMs()
{
    return requestAsyncDeadlineMs;
}

void ServiceUtils::SetDeadlines(qint64 syncMs, qint64 asyncMs)
{
    requestSyncDeadlineMs = syncMs > 0 ? syncMs : kSyncDeadlineMs;
    requestAsyncDeadlineMs = asyncMs > 0 ? asyncMs : kAsyncDeadlineMs;
}

QString ServiceUtils::GetStatisticsUID(const QUuid& uid)
{
    return uid.toString(QUuid::WithoutBraces);
}

void ServiceUtils::LimitReply(QNetworkReply* reply, qint64 maxBytes)
{
    // Qt stops reading from the network while about this much waits unread:
    // room for the largest body and a margin, since it stops short of the
    // mark, and a body that stopped below the cap would never end.
    reply->setReadBufferSize(maxBytes + qMax<qint64>(maxBytes, 256 * 1024));
    auto check = [reply, maxBytes] {
        // No reader takes a body before its end: what waits unread is all
        // that arrived. The progress signal is thinned out by Qt, so the
        // arrivals themselves are watched.
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        const bool tooLarge =
            reply->bytesAvailable() > maxBytes || (announced.isValid() && announced.toLongLong() > maxBytes);
        if (tooLarge && !TooLarge(reply)) {
            qWarning() << "<LimitReply> Reply larger than" << maxBytes << "bytes cut off:" << reply->url().toString();
            reply->setProperty(CappedReply::kTooLargeProperty, true);
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check);
    QObject::connect(reply, &QIODevice::readyRead, reply, check);
}

bool ServiceUtils::TooLarge(const QNetworkReply* reply)
{
    return reply->property(CappedReply::kTooLargeProperty).toBool();
}

bool ServiceUtils::Completed(const QNetworkReply* reply)
{
    // A whole reply ends with the error of its status (none below 400);
    // any other error means it was cut short or never came.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->isFinished() && status > 0 && !TooLarge(reply) &&
           reply->error() == CappedReply::ErrorOfStatus(status);
}

QNetworkReply* ServiceUtils::CappedGet(QNetworkAccessManager* manager, QNetworkRequest request, qint64 maxBytes,
                                       qint64 deadlineMs)
{
    request.setAttribute(CappedNetworkManager::kCapAttribute, maxBytes);
    request.setAttribute(CappedNetworkManager::kDeadlineAttribute, deadlineMs);
    QNetworkReply* reply = manager->get(request);
    if (qobject_cast<CappedReply*>(reply) != nullptr)
        return reply;  // its own deadline and limits
    LimitReply(reply, maxBytes);
    // Qt's own reply restarts its transfer time-out at every byte: the
    // deadline is kept here, over all of it.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, deadlineMs] {
        if (reply->isFinished())
            return;
        qDebug() << "<CappedGet> No whole reply within" << deadlineMs << "ms:" << reply->url().toString();
        reply->abort();
    });
    deadline->start(int(qBound(qint64(1), deadlineMs, qint64(std::numeric_limits<int>::max()))));
    return reply;
}

QByteArray ServiceUtils::GetDataFromURLCore(const QUrl& url, int* status, qint64 maxBytes)
{
    const qint64 deadlineMs = SyncDeadlineMs();
    QNetworkReply* reply = CappedGet(NetManager(), QNetworkRequest(url), maxBytes, deadlineMs);
    // On the monotonic clock: a wall clock set back cannot stretch the wait.
    const qint64 start = AppClock::MonotonicMs();
    // Events run here, but no command work: it would run inside whatever
    // waits for this answer.
    const CommandIntake::NestedWait nested;
    // Wakes the wait below even when nothing else happens.
    QTimer tick;
    tick.start(20);
    while (reply->isRunning()) {
        // Once the program quits nobody waits for the answer any more.
        if (AppClock::MonotonicMs() - start > deadlineMs || SettingsManager::PropBag()->Quitting) {
            reply->abort();
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // Part of a reply is no answer: a body cut short would pass for a whole
    // one of status 200.
    const bool whole = Completed(reply);
    QByteArray data;
    if (whole && reply->bytesAvailable() > 0)
        data = reply->readAll();
    if (status != nullptr)
        *status = whole ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    reply->deleteLater();
    return data;
}

QByteArray ServiceUtils::GetDataFromURL(const QUrl& url, int* status, qint64 maxBytes)
{
    BusyCursor busy;
    return GetDataFromURLCore(url, status, maxBytes);
}

QNetworkReply* ServiceUtils::SendNetworkGetRequest(const QUrl& url, qint64 maxBytes)
{
    return CappedGet(NetManager(), QNetworkRequest(url), maxBytes, AsyncDeadlineMs());
}

void ServiceUtils::FireAndForget(const QUrl& url)
{
    QNetworkReply* reply = SendNetworkGetRequest(url);
    // What the end lets leave (LetStatisticsLeave); a lookup is not waited for.
    reply->setProperty("drovanaFireAndForget", true);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

QString ServiceUtils::LinkStringToURL(const QString& linkString, const QUuid& shareUid)
{
    // The link string comes percent-encoded already; the ids are plain.
    const QByteArray text = "http://" + Host(LinkHost).toLatin1() + "/linker.php?" + linkString.toUtf8() +
                            "&sguid=" + GetStatisticsUID(SettingsManager::MyGUID()).toLatin1() +
                            "&tguid=" + GetStatisticsUID(shareUid).toLatin1();
    const QUrl url = QUrl::fromEncoded(text, QUrl::TolerantMode);
    qDebug() << "<LinkStringToURL>:" << url.toString();
    int status = 0;
    const QString reply = QString::fromUtf8(GetDataFromURL(url, &status));
    // Only a plain id of a successful answer goes into a link.
    static const QRegularExpression shortId("^[A-Za-z0-9_-]+$");
    if (status != 200 || reply.isEmpty() || reply.contains("error", Qt::CaseInsensitive) ||
        !shortId.match(reply).hasMatch())
        return QString();
    return "http://" + Host(MainHost) + "/fl.php?ID=" + reply;
}

QString ServiceUtils::LinkId(const QString& link)
{
    const int at = link.indexOf("?ID=", 0, Qt::CaseInsensitive);
    if (at < 0)
        return QString();
    QString id = link.mid(at + 4);
    if (id.endsWith('#'))
        id.chop(1);
    return id;
}

QUrl ServiceUtils::LookupUrl(const QString& link, bool contact)
{
    if (contact ? link.contains("Name=", Qt::CaseInsensitive) : !link.contains("?ID=", Qt::CaseInsensitive))
        return QUrl();
    const QString id = LinkId(link);
    return contact ? MakeUrl(MainHost, "/app/unContact.php", {{"ID", id}})
                   : MakeUrl(LinkHost, "/unlinker.php", {{"ID", id}});
}

QNetworkReply* ServiceUtils::StartLookup(const QUrl& url)
{
    qDebug() << "<StartLookup>" << url.toString();
    return CappedGet(NetManager(), QNetworkRequest(url), kTextReplyBytes, SyncDeadlineMs());
}

ServiceUtils::LinkLookup ServiceUtils::LookupOf(QNetworkReply* reply)
{
    // Part of a reply is no answer: a body cut short would pass for a whole
    // one of status 200.
    const bool whole = Completed(reply);
    const QByteArray body = whole && reply->bytesAvailable() > 0 ? reply->readAll() : QByteArray();
    const int status = whole ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    LinkLookup lookup;
    lookup.Reached = Answered(status, body);
    if (lookup.Reached)
        lookup.Text = QString::fromUtf8(body);
    return lookup;
}

bool ServiceUtils::Answered(int status, const QByteArray& body)
{
    // A link or a contact string begins with its first key; a login page, a
    // proxy's page or a bare "OK" does not, nor does a redirect to one. An
    // empty text is the service's "none" for an id it does not know.
    static const QRegularExpression firstItem("^[A-Za-z]+=");
    const QByteArray text = body.trimmed();
    switch (status) {
    case 200:
        return text.isEmpty() || firstItem.match(QString::fromUtf8(text)).hasMatch();
    case 404:
        return text.isEmpty();
    // The request itself refused, wherever it went: the link as it is can
    // never be looked up, and no later try does better.
    case 400:
    case 414:
        return true;
    default:
        return false;
    }
}

quint64 ServiceUtils::SendUserStatistics()
{
    const QUrl url = MakeUrl(MainHost, "/stats/newUser.php",
                             {{"ec", SettingsManager::MyEmail()},
                              {"cn", SettingsManager::MyName()},
                              {"guid", GetStatisticsUID(SettingsManager::MyGUID())},
                              {"ver", QCoreApplication::applicationVersion()},
                              {"os", "2"}});
    qDebug() << "!!! SendUserStatistics: " << url.toString();
    const QByteArray reply = GetDataFromURL(url);
    qDebug() << "!!! SendUserStatistics: " << reply;
    if (reply.isEmpty())
        return 0;
    bool ok = false;
    const quint64 sid = QString::fromUtf8(reply).toULongLong(&ok);
    return ok ? sid : 0;
}

bool ServiceUtils::CheckForUpdate(bool autoCheckOff)
{
    const QUrl url = MakeUrl(UpdateHost, "/update.php",
                             {{"ver", QCoreApplication::applicationVersion()},
                              {"bit", MacHelper::isAppRunningIn64Bit() ? "64" : "32"},
                              {"guid", GetStatisticsUID(SettingsManager::MyGUID())}});
    qDebug() << "<CheckForUpdate>: " << url.toString();
    QByteArray reply = GetDataFromURLCore(url);
    const int zero = reply.indexOf('\0');
    if (zero >= 0)
        reply.truncate(zero);
    const QString text = QString::fromLatin1(reply);
    qDebug() << "<CheckForUpdate>: Done" << text;
    if (text.isEmpty())
        return false;
    const QStringList parts = text.split('-');
    int state = parts.value(0).toInt();
    const int negative = parts.size() > 1 ? parts[1].toInt() : 0;
    const int interval = parts.size() > 2 ? parts[2].toInt() : 60;
    if (negative != 0)
        state = -state;
    qDebug() << "CheckForUpdate> State:" << state;
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    bag->UpdateCheckInterval = interval;
    SettingsManager::SetUpdateCheckTime(AppClock::Now());
    if (state == 0) {
        SV::DeleteDir(SettingsManager::DataLocation() + "/Update");
        bag->UpdateState = 0;
    } else if (state > 0 && autoCheckOff) {
        if (bag->UpdateState < 0)
            bag->UpdateState = 0;
    } else {
        bag->UpdateState = state;
    }
    return true;
}

void ServiceUtils::LetStatisticsLeave(int limitMs)
{
    const auto onTheirWay = [] {
        for (QNetworkReply* reply : NetManager()->findChildren<QNetworkReply*>())
            if (reply->isRunning() && reply->property("drovanaFireAndForget").toBool())
                return true;
        return false;
    };
    // The wait sleeps until something happens (a reply ends) or the time is
    // up: a slow server must not keep a core busy while the program ends.
    // A precise timer: the moment is never cut short (a coarse one may fire
    // a twentieth early).
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    limit.start(limitMs);
    while (limit.isActive() && onTheirWay())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
}

void ServiceUtils::SendGUIStatistics(int code)
{
    FireAndForget(MakeUrl(MainHost, "/stats/btn.php",
                          {{"d", GetStatisticsUID(SettingsManager::MyGUID())}, {"bi", Decimal(code)}}));
}

void ServiceUtils::SendClientStatistics(int code)
{
    FireAndForget(MakeUrl(MainHost, "/stats/status.php",
                          {{"d", GetStatisticsUID(SettingsManager::MyGUID())}, {"si", Decimal(code)}}));
}

void ServiceUtils::SendTransferStatusStatistics(const QUuid& transferUid, int code)
{
    FireAndForget(MakeUrl(MainHost, "/stats/transfer.php",
                          {{"d", GetStatisticsUID(SettingsManager::MyGUID())},
                           {"si", Decimal(code)},
                           {"to", GetStatisticsUID(transferUid)}}));
}

void ServiceUtils::SendShareStatistics(const QUuid& uid, int type)
{
    FireAndForget(MakeUrl(StatsHost, "/sibling.php",
                          {{"cguid", GetStatisticsUID(SettingsManager::MyGUID())},
                           {"pguid", GetStatisticsUID(uid)},
                           {"type", Decimal(type)}}));
}

void ServiceUtils::SendTrafficStatistics(unsigned long long s, unsigned long long r, const QDateTime& time)
{
    FireAndForget(MakeUrl(MainHost, "/stats/traffic.php",
                          {{"d", GetStatisticsUID(SettingsManager::MyGUID())},
                           {"s", QString::number(s)},
                           {"r", QString::number(r)},
                           {"t", time.toString("hh-mm-dd-MM-yy")}}));
}

void ServiceUtils::SendSettingsStatistics(int code, const QString& value)
{
    FireAndForget(MakeUrl(MainHost, "/stats/setting.php",
                          {{"d", GetStatisticsUID(SettingsManager::MyGUID())}, {"pi", Decimal(code)}, {"pv", value}}));
}

void ServiceUtils::SendNotSendWithSarvelStatistics(int fileCount, int recipientCount, long long size, int pluginId)
{
    FireAndForget(MakeUrl(MainHost, "/stats/notSvTransfer.php",
                          {{"d", GetStatisticsUID(SettingsManager::MyGUID())},
                           {"fc", Decimal(fileCount)},
                           {"tc", Decimal(recipientCount)},
                           {"ts", Decimal(size)},
                           {"pi", Decimal(pluginId)}}));
}

bool UpdateCheckSchedule::Due(const QDateTime& checked, int intervalMinutes) const
{
    if (m_waitMs > 0)
        return AppClock::MonotonicMs() >= m_retryAtMs;
    if (!checked.isValid())
        return true;
    // An interval of 0 (a third part that is no number) would ask every
    // tick: the first retry's wait is the least.
    const qint64 since = checked.secsTo(AppClock::Now());
    return since < 0 || since * 1000 >= qMax(kFirstRetryMs, qint64(intervalMinutes) * 60 * 1000);
}

void UpdateCheckSchedule::Answered()
{
    m_waitMs = 0;
    m_retryAtMs = 0;
}

void UpdateCheckSchedule::Failed(int intervalMinutes)
{
    const qint64 longest = qMax(kFirstRetryMs, qint64(intervalMinutes) * 60 * 1000);
    m_waitMs = m_waitMs == 0 ? kFirstRetryMs : qMin(longest, m_waitMs * 2);
    m_retryAtMs = AppClock::MonotonicMs() + m_waitMs;
    qDebug() << "<CheckForUpdate>: no answer; next try in" << m_waitMs / 1000 << "s";
}
