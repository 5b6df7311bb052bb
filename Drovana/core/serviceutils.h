#pragma once

// Client of the web services: short links, contact links, sign-up, the
// update check and the usage statistics. Every request is a plain HTTP GET on
// one shared network manager; synchronous requests wait at most 5000 ms
// while the event loop keeps running. Every request has an overall deadline
// that no arriving byte extends. No reply is kept bigger than what its
// answer needs: a longer one is cut off and counts as no answer; so does
// one that did not arrive whole. GUI thread.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <QNetworkRequest>

class QNetworkAccessManager;
class QNetworkReply;

class ServiceUtils
{
public:
    enum HostKind { MainHost, SiteHost, LinkHost, StatsHost, UpdateHost };

    // "host[:port]" of a kind: the environment (DROVANA_HOST_MAIN, _SITE,
    // _LINK, _STATS, _UPDATE), else the settings group "Hosts", else the
    // built-in name.
    static QString Host(HostKind kind);
    // "http://<host><path>?k=v&..." with every value percent-encoded.
    static QUrl MakeUrl(HostKind kind, const QString& path, const QList<QPair<QString, QString>>& query);

    // The one network manager of the GUI thread, made on first use (after
    // the application object); redirects are not followed. Its capped GETs
    // are read by the application's own reader (CappedNetworkManager).
    static QNetworkAccessManager* NetManager();

    // The most bytes of a reply: a number or a short id (the short links,
    // the sign-up, the update check, the peer status query, the statistics,
    // whose replies are not read), and a text (a link string, a contact
    // string).
    static constexpr qint64 kShortReplyBytes = 4 * 1024;
    static constexpr qint64 kTextReplyBytes = 64 * 1024;

    // Overall deadlines of a request, from the GET to the last byte of its
    // reply: a synchronous GET holds the user under the busy cursor; one
    // answered in the background has room for the largest reply taken so
    // (the sign-up dialog's 1 MiB picture) over a slow line.
    static constexpr qint64 kSyncDeadlineMs = 5000;
    static constexpr qint64 kAsyncDeadlineMs = 60000;
    static qint64 SyncDeadlineMs();
    static qint64 AsyncDeadlineMs();
    // Tests shorten them; 0 restores a default.
    static void SetDeadlines(qint64 syncMs, qint64 asyncMs);

    static QString GetStatisticsUID(const QUuid& uid);
    // The body of a whole reply that arrived within the synchronous deadline
    // (empty on failure, when it grew beyond maxBytes or did not arrive
    // whole); the HTTP status of that reply goes to *status when asked for
    // (0 when no whole reply came).
    static QByteArray GetDataFromURLCore(const QUrl& url, int* status = nullptr,
                                         qint64 maxBytes = kShortReplyBytes);
    static QByteArray GetDataFromURL(const QUrl& url, int* status = nullptr, qint64 maxBytes = kShortReplyBytes);
    // A GET with the background deadline; the reply fails (finished with an
    // error) when it is not whole by then.
    static QNetworkReply* SendNetworkGetRequest(const QUrl& url, qint64 maxBytes = kShortReplyBytes);
    // A GET on manager whose body may have at most maxBytes and that must be
    // whole within deadlineMs. A capped manager (CappedNetworkManager) reads
    // it with limits that hold from the first byte; any other reply (a plain
    // manager, a fetch through a proxy) gets LimitReply and is aborted at
    // the deadline. Either way TooLarge tells one cut off for its size.
    static QNetworkReply* CappedGet(QNetworkAccessManager* manager, QNetworkRequest request, qint64 maxBytes,
                                    qint64 deadlineMs);
    // Cuts the reply off (abort) as soon as its body is announced or has
    // grown beyond maxBytes, and never holds much more than twice that
    // unread meanwhile; for replies that are read only once they finished.
    // Works on the reply's own thread. TooLarge tells a reply cut off so.
    static void LimitReply(QNetworkReply* reply, qint64 maxBytes);
    static bool TooLarge(const QNetworkReply* reply);
    // The reply finished with the whole of its answer, whatever its HTTP
    // status: not cut short, cut off, aborted or timed out.
    static bool Completed(const QNetworkReply* reply);

    static QString LinkStringToURL(const QString& linkString, const QUuid& shareUid);
    // What a link's lookup gave: whether the service gave its own answer
    // (Answered), and then its text (the link or contact string, or none for
    // a link it does not know). A lookup not Reached says nothing of the link.
    struct LinkLookup {
        bool Reached = false;
        QString Text;
    };
    // Where a link's text is looked up: a short link's ("?ID=") at the link
    // service, a contact link's that does not carry its name at the main
    // host. Empty for a link that carries its text itself.
    static QUrl LookupUrl(const QString& link, bool contact);
    // Starts that lookup in the background, whole within the synchronous
    // deadline or failed; the caller reads and deletes the reply once it
    // finished (LookupOf).
    static QNetworkReply* StartLookup(const QUrl& url);
    // The lookup a finished reply gives.
    static LinkLookup LookupOf(QNetworkReply* reply);
    // Whether a lookup's reply (its status, 0 for no whole reply, and body)
    // is the service's own answer: a 200 whose body is a text of key=value
    // items (a link or a contact string) or empty, an empty 404 for an id it
    // does not know, or a 400 or 414 (the link itself can never be looked
    // up). No whole reply, a server in trouble, a redirect (to a login page),
    // a page of a portal or a proxy, or any other body is not: a later try
    // may get the answer.
    static bool Answered(int status, const QByteArray& body);
    // The id of a short or contact link: after the first "?ID=", without a
    // trailing "#".
    static QString LinkId(const QString& link);
    static quint64 SendUserStatistics();
    // True when the update host answered; no answer changes no setting.
    static bool CheckForUpdate(bool autoCheckOff);

    static void SendGUIStatistics(int code);
    static void SendClientStatistics(int code);
    static void SendTransferStatusStatistics(const QUuid& transferUid, int code);
    static void SendShareStatistics(const QUuid& uid, int type);
    static void SendTrafficStatistics(unsigned long long s, unsigned long long r, const QDateTime& time);
    static void SendSettingsStatistics(int code, const QString& value);
    static void SendNotSendWithSarvelStatistics(int fileCount, int recipientCount, long long size, int pluginId);
    // Fire-and-forget statistics sent just before the end (a cancelled
    // sign-up, the client's stop) get up to `limitMs` to leave before the
    // process ends; returns once none is on its way. GUI thread.
    static void LetStatisticsLeave(int limitMs);

private:
    static void FireAndForget(const QUrl& url);
};

// When the main window asks the update host again. An answered check comes
// round after its interval, counted from its stored date. One that got no
// answer (the host down, an empty reply) is tried again after a wait on the
// monotonic clock, from two minutes doubling up to that interval: a host
// that is down is neither asked every tick nor logged about meanwhile, and
// a wall clock set back or ahead moves no retry. GUI thread.
class UpdateCheckSchedule
{
public:
    static constexpr qint64 kFirstRetryMs = 2 * 60 * 1000;

    // A check is due: a failed one's wait ran out, or (none failing) the
    // stored date is unknown, the interval (at least the first retry's
    // wait) has passed since it, or it lies ahead of the clock, which was
    // set back since.
    bool Due(const QDateTime& checked, int intervalMinutes) const;
    void Answered();
    void Failed(int intervalMinutes);
    // The wait before the next try after a failure; 0 when the last check
    // was answered.
    qint64 RetryWaitMs() const { return m_waitMs; }

private:
    qint64 m_waitMs = 0;
    qint64 m_retryAtMs = 0;
};
