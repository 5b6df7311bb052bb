/*
 * Fetches the message, picture and link of an update notice on a worker thread. The constructor
 * fills every result with a built-in default before the thread starts, and run replaces them one
 * by one with what the update host sends, so a failed download or a broken document still leaves
 * something to show. Both downloads go through Fetch, which bounds them in size and time and gives
 * up when the thread is asked to stop. The results are plain members without a lock, so they
 * should be read only before the start or after the thread has finished.
 */
#include "updatedownloader.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QMap>
#include <QTimer>
#include <QXmlStreamReader>
#include <memory>

#include "cappedreply.h"
#include "serviceutils.h"

namespace
{
// The most bytes of the content document (a message of some HTML and two
// addresses) and of its picture. The picture is a download of the update
// host's choosing, fetched on this thread without holding up the window:
// the cap is generous, so that no picture a message could want is refused,
// and bounds only what a wrong or hostile host could make us hold.
constexpr qint64 kContentBytes = 256 * 1024;
// 8 * 1024 * 1024 is 8,388,608 bytes; the qint64 type matches the limit parameter of Fetch.
constexpr qint64 kPictureBytes = 8 * 1024 * 1024;

// Only web pages are opened for an update; an installer package is left to
// the download page.
bool IsWebPage(const QString& address)
{
    const QUrl url(address);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https"))
        return false;
    // The path excludes the query and is lower-cased, so "/Setup.EXE?x=1" is refused just as
    // "/setup.exe" is.
    const QString path = url.path().toLower();
    return !path.endsWith(".exe") && !path.endsWith(".pkg") && !path.endsWith(".dmg");
}
}  // namespace

UpdateContentDownloader::UpdateContentDownloader(int updateState, QObject* parent)
    : QThread(parent)
{
    // The sign of updateState picks both the default text and the "type" sent to the host: 0 gives
    // 1, a positive state gives 2 and a negative one gives 3. The two must be changed together, or
    // the fallback text would not match the message asked for.
    int kind = 1;
    if (updateState < 0) {
        messageText = tr("The Drovana version you are currently using is no longer supported.");
        kind = 3;
    } else if (updateState > 0) {
        messageText = tr("Sorry for interrupting, <br><br><b>A newer version of Drovana is available!</b><br>"
                         "Update now to enjoy all the latest features.<br>As always - it is completely free.<br>");
        kind = 2;
    } else {
        messageText = tr("Your version is up-to-date!");
    }
    contentUrl = ServiceUtils::MakeUrl(ServiceUtils::UpdateHost, "/updatecontent.php",
                                       {{"os", "mac"}, {"type", QString::number(kind)}})
                     .toString();
    updateTarget = ServiceUtils::MakeUrl(ServiceUtils::MainHost, "/downloadPage", {}).toString();
    // A QImage rather than a QPixmap, because run assigns it outside the GUI thread, where Qt does
    // not generally support pixmaps.
    picture = QImage(":/NotificationIcon/Application");
}

// A QThread must not be destroyed while it runs. The interruption request makes a waiting Fetch
// return at its next check, so wait does not have to sit out the full timeout.
UpdateContentDownloader::~UpdateContentDownloader()
{
    requestInterruption();
    wait();
}

// Returns an empty array for an error, a timeout, an interruption or an oversized reply as well as
// for an empty body, so callers can only tell "something came" from "nothing usable came".
QByteArray UpdateContentDownloader::Fetch(const QUrl& url, qint64 maxBytes)
{
    // Made here rather than as a member, so that it belongs to the thread that runs the request.
    // It is declared before the reply and is therefore destroyed after it.
    CappedNetworkManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(RequestTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(ServiceUtils::CappedGet(&manager, request, maxBytes, RequestTimeoutMs));
    QElapsedTimer clock;
    clock.start();
    while (!reply->isFinished()) {
        // This clock covers the whole wait, however steadily bytes arrive, whereas a transfer
        // timeout restarts with progress.
        if (isInterruptionRequested() || clock.elapsed() > RequestTimeoutMs) {
            reply->abort();
            return {};
        }
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Wakes the loop every 50 ms even when the network is silent; without it an interruption
        // would go unnoticed until the reply finished.
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (reply->error() != QNetworkReply::NoError || ServiceUtils::TooLarge(reply.get()))
        return {};
    return reply->readAll();
}

void UpdateContentDownloader::run()
{
    qDebug() << "<UpdateContentDownloader> Thread started, downloading from URL:" << contentUrl;
    const QByteArray content = Fetch(QUrl(contentUrl), kContentBytes);
    if (!content.isEmpty())
        qDebug() << "<UpdateContentDownloader> Thread, Result: " << content;
    if (content.isEmpty()) {
        qDebug() << "<UpdateContentDownloader> Thread, Result is Empy.";
        return;
    }
    // The root "update" and the text of its first "updatetext", "imageurl"
    // and "updateurl" children.
    QXmlStreamReader xml(content);
    bool foundUpdate = false;
    QMap<QString, QString> values;
    // atEnd also turns true on a parse error, so malformed input ends the loop. Values are only
    // collected here and applied after the error check, so a document broken halfway changes none
    // of the defaults.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (!foundUpdate) {
            if (xml.name() == QLatin1String("update"))
                foundUpdate = true;
            continue;
        }
        const QString name = xml.name().toString();
        // The first occurrence of a name wins and elements in a namespace are passed over.
        // readElementText moves the reader to the closing tag and flattens nested markup:
        // "a<b>c</b>" inside updatetext gives "ac".
        if (xml.namespaceUri().isEmpty() && !values.contains(name) &&
            (name == "updatetext" || name == "imageurl" || name == "updateurl"))
            values.insert(name, xml.readElementText(QXmlStreamReader::IncludeChildElements));
    }
    if (xml.hasError()) {
        qDebug() << "<UpdateContentDownloader> Thread, Invalid XML.";
        return;
    }
    if (!foundUpdate) {
        qDebug() << "<UpdateContentDownloader> Thread, \"update\" Element not found.";
        return;
    }
    // Presence decides, not content: an updatetext element that is there but empty replaces the
    // default message with an empty one.
    if (!values.contains("updatetext"))
        qDebug() << "<UpdateContentDownloader> Thread, \"updatetext\" Element not found.";
    else
        messageText = values.value("updatetext");
    qDebug() << "<UpdateContentDownloader> Thread, update text : " << messageText;
    const QString imageUrl = values.value("imageurl").trimmed();
    if (!values.contains("imageurl"))
        qDebug() << "<UpdateContentDownloader> Thread, \"imageurl\" Element not found.";
    qDebug() << "<UpdateContentDownloader> Thread, image url : " << imageUrl;
    const QString updateUrl = values.value("updateurl").trimmed();
    if (!values.contains("updateurl"))
        qDebug() << "<UpdateContentDownloader> Thread, \"updateurl\" Element not found.";
    qDebug() << "<UpdateContentDownloader> Thread, update url : " << updateUrl;

    // A missing and an empty address both arrive here as an empty string, and in either case the
    // built-in picture stays.
    if (!imageUrl.isEmpty()) {
        qDebug() << "<UpdateContentDownloader> Thread, Downloading Image from: " << imageUrl;
        const QByteArray bytes = Fetch(QUrl(imageUrl), kPictureBytes);
        if (!bytes.isEmpty())
            picture = QImage::fromData(bytes);
        else
            qDebug() << "<UpdateContentDownloader> Thread, Image Result is Empy.";
    }
    if (!updateUrl.isEmpty()) {
        if (IsWebPage(updateUrl))
            updateTarget = updateUrl;
        else
            qDebug() << "<UpdateContentDownloader> Thread, not a web page, keeping:" << updateTarget;
    }
    qDebug() << "<UpdateContentDownloader> Thread finished.";
}

#include "moc_updatedownloader.cpp"
