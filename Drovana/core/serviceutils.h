#pragma once

// Client of the web services: short links, contact links, sign-up, the
// update check and the usage statistics. Every request is a plain HTTP GET on
// one shared network manager; synchronous requests wait at most 5000 ms
// while the event loop keeps running. No reply is kept bigger than what its
// answer needs: a longer one is cut off and counts as no answer. GUI thread.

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

    static QString GetStatisticsUID(const QUuid& uid);
    // The body that arrived within 5000 ms (empty on failure, or when it
    // grew beyond maxBytes); the HTTP status goes to *status when asked for
    // (0 when none came).
    static QByteArray GetDataFromURLCore(const QUrl& url, int* status = nullptr,
                                         qint64 maxBytes = kShortReplyBytes);
    static QByteArray GetDataFromURL(const QUrl& url, int* status = nullptr, qint64 maxBytes = kShortReplyBytes);
    static QNetworkReply* SendNetworkGetRequest(const QUrl& url, qint64 maxBytes = kShortReplyBytes);
    // A GET on manager whose body may have at most maxBytes. A capped
    // manager (CappedNetworkManager) reads it with a limit that holds from
    // the first byte; any other reply (a plain manager, a fetch through a
    // proxy) gets LimitReply. Either way TooLarge tells one cut off.
    static QNetworkReply* CappedGet(QNetworkAccessManager* manager, QNetworkRequest request, qint64 maxBytes);
    // Cuts the reply off (abort) as soon as its body is announced or has
    // grown beyond maxBytes, and never holds much more than twice that
    // unread meanwhile; for replies that are read only once they finished.
    // Works on the reply's own thread. TooLarge tells a reply cut off so.
    static void LimitReply(QNetworkReply* reply, qint64 maxBytes);
    static bool TooLarge(const QNetworkReply* reply);

    static QString LinkStringToURL(const QString& linkString, const QUuid& shareUid);
    static QString UnlinkStringFromURL(const QString& shortLink);
    static QString ContactInfoFromURL(const QString& contactLink);
    // The id of a short or contact link: after the first "?ID=", without a
    // trailing "#".
    static QString LinkId(const QString& link);
    static quint64 SendUserStatistics();
    static void CheckForUpdate(bool autoCheckOff);

    static void SendGUIStatistics(int code);
    static void SendClientStatistics(int code);
    static void SendTransferStatusStatistics(const QUuid& transferUid, int code);
    static void SendShareStatistics(const QUuid& uid, int type);
    static void SendTrafficStatistics(unsigned long long s, unsigned long long r, const QDateTime& time);
    static void SendSettingsStatistics(int code, const QString& value);
    static void SendNotSendWithSarvelStatistics(int fileCount, int recipientCount, long long size, int pluginId);

private:
    static void FireAndForget(const QUrl& url);
};
