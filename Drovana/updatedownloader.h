#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QThread>
#include <QUrl>

// Fetches what the update message shows (its text and picture) and the page
// to open for an update, on a thread of its own. The GUI thread starts it,
// polls isFinished() and reads the results only after the thread ended.
// No installer is fetched: the update target is the download page or a web
// page the content names.
class UpdateContentDownloader : public QThread
{
    Q_OBJECT

public:
    explicit UpdateContentDownloader(int updateState, QObject* parent = nullptr);
    ~UpdateContentDownloader() override;

    QString ContentUrl() const { return contentUrl; }
    QString UpdateTarget() const { return updateTarget; }
    QString MessageText() const { return messageText; }
    QImage Picture() const { return picture; }

    // Each request gives up after this long (milliseconds).
    static constexpr int RequestTimeoutMs = 10000;

protected:
    void run() override;

private:
    // The body of a GET on this thread's own network manager; empty on
    // failure, time-out, interruption or a body beyond maxBytes.
    QByteArray Fetch(const QUrl& url, qint64 maxBytes);

    QString contentUrl;
    QString updateTarget;
    QString messageText;
    QImage picture;
};
