/*
 * Builds the address that opens a filled-in mail for a share. ComposeUrl picks an address template
 * by service and fills in the percent-encoded subject and the percent-encoded text from Body,
 * which has itself put the file names and the link into a message template. No state is kept here,
 * and a web-mail host is read from the settings each time an address needs it.
 */
#include "mailcompose.h"

#include <QSettings>
#include <memory>

#include "settingsfile.h"

namespace {

const char kSlogan[] = "Send files of any size, the easy way";

QString Rule()
{
    return QString(93, QChar('-'));
}

QString ClosingLine()
{
    return QString("Drovana - ") + kSlogan + "!";
}

QString BodyTemplate(MailCompose::Service service)
{
    switch (service) {
    case MailCompose::Hotmail:
        return "Hi,<br>I sent you the following files:<br>$FileName<br><br>Click on this link to get your "
               "files:<br><br>$messageID<br><br>" +
               Rule() + "<br>" + ClosingLine() + "<br>" + Rule();
    case MailCompose::Yahoo:
        return QString("Hi, I sent you the following files: $FileName. Click on this link to get your files: "
                       "$messageID. Drovana - ") +
               kSlogan + "!";
    // Both take the plain text below the switch, whose line breaks are CR LF rather than <br>.
    case MailCompose::DefaultMailClient:
    case MailCompose::Gmail:
        break;
    }
    return "Hi,\r\nI sent you the following files:\r\n$FileName\r\n\r\nClick on this link to get your "
           "files:\r\n\r\n$messageID\r\n\r\n" +
           Rule() + "\r\n" + ClosingLine() + "\r\n" + Rule();
}

QString AddressTemplate(MailCompose::Service service)
{
    switch (service) {
    case MailCompose::Gmail:
        return "https://" + MailCompose::WebMailHost(service) +
               "/mail/?view=cm&fs=1&shva=1&to=$EMAIL&su=$SUBJECT&cc=&bcc=&body=$BODY_LINK_TEXT";
    case MailCompose::Hotmail:
        // This template has no $EMAIL, so that replacement in ComposeUrl finds nothing here. Its
        // %3f and %3d are an already encoded ? and =, and must reach the final address still
        // encoded.
        return "http://" + MailCompose::WebMailHost(service) +
               "/default.aspx?rru=compose%3fTo%3d&mailto=1&wa=wsignin1.0&subject=$SUBJECT&body=$BODY_LINK_TEXT";
    case MailCompose::Yahoo:
        return "http://" + MailCompose::WebMailHost(service) +
               "/neo/launch?.rand=530161258&action=compose&To=$EMAIL&Subj=$SUBJECT&Cc=&Bcc=&Body=$BODY_LINK_TEXT";
    case MailCompose::DefaultMailClient:
        break;
    }
    return "mailto:$EMAIL?subject=$SUBJECT &body=$BODY_LINK_TEXT";
}

}  // namespace

QString MailCompose::Subject()
{
    return "I sent you files with Drovana";
}

QString MailCompose::WebMailHost(Service service)
{
    // Read on each call, so a changed host setting counts from the next address on.
    const std::unique_ptr<QSettings> settings = SettingsFile::Read();
    switch (service) {
    case Gmail:
        return settings->value("WebMail/Gmail", "mail.google.com").toString();
    case Hotmail:
        return settings->value("WebMail/Hotmail", "mail.live.com").toString();
    case Yahoo:
        return settings->value("WebMail/Yahoo", "compose.mail.yahoo.com").toString();
    case DefaultMailClient:
        break;
    }
    // The default mail client has no web host; its mailto template never asks for one.
    return QString();
}

int MailCompose::StatisticCode(Service service)
{
    switch (service) {
    case Gmail:
        return 919;
    case Hotmail:
        return 920;
    case Yahoo:
        return 921;
    case DefaultMailClient:
        break;
    }
    // The default mail client's code, outside the run 919 to 921 of the web mails.
    return 914;
}

QString MailCompose::Body(Service service, const QString& fileLines, const QString& fileSummary, const QString& link)
{
    QString body = BodyTemplate(service);
    body.replace("$FileName", service == Yahoo ? fileSummary : fileLines);
    body.replace("$messageID", link);
    // Runs after the filling, so it takes out the quotes of the summary and those within names
    // too: "Ann's.txt" in quotes becomes Anns.txt.
    if (service == Yahoo) {
        body.remove('"');
        body.remove('\'');
    }
    // The Hotmail template has no CR LF of its own; these come from fileLines, so the step has to
    // follow the filling. Two names, a.txt and b.txt, each ending in CR LF, become
    // a.txt<br>b.txt<br>.
    if (service == Hotmail)
        body.replace("\r\n", "<br>");
    return body;
}

QUrl MailCompose::ComposeUrl(Service service, const QString& fileLines, const QString& fileSummary,
                             const QString& link)
{
    QString address = AddressTemplate(service);
    address.replace("$EMAIL", QString());
    address.replace("$SUBJECT", QString::fromLatin1(QUrl::toPercentEncoding(Subject())));
    // Encoding the whole body keeps its characters from being read as part of the address: a&b.txt
    // goes in as a%26b.txt, where a bare & would end the body parameter, and CR LF becomes %0D%0A.
    // The result is plain ASCII, so Latin-1 loses nothing.
    address.replace("$BODY_LINK_TEXT",
                    QString::fromLatin1(QUrl::toPercentEncoding(Body(service, fileLines, fileSummary, link))));
    // Tolerant parsing keeps the encoding as it is and encodes the one blank
    // of the mailto template.
    return QUrl::fromEncoded(address.toLatin1(), QUrl::TolerantMode);
}
