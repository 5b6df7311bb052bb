#pragma once

// The compose addresses of the "share by mail" menu: a share's file names
// and link filled into a message template, percent-encoded into a mailto
// address or a web-mail compose page. The recipient is always left empty.
// The web-mail hosts are settings ("WebMail/Gmail", "WebMail/Hotmail",
// "WebMail/Yahoo").

#include <QString>
#include <QUrl>

class MailCompose
{
public:
    enum Service { DefaultMailClient, Gmail, Hotmail, Yahoo };

    static QString Subject();
    // fileLines: one name a line, each ending in CR LF; fileSummary: the
    // quoted one-line summary (Yahoo's body is a single line).
    static QString Body(Service service, const QString& fileLines, const QString& fileSummary, const QString& link);
    static QUrl ComposeUrl(Service service, const QString& fileLines, const QString& fileSummary,
                           const QString& link);
    static QString WebMailHost(Service service);
    // The GUI statistic each member reports.
    static int StatisticCode(Service service);
};
