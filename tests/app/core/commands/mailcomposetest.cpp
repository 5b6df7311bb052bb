// The compose addresses of the mail and web-mail members, byte for byte
// against addresses built here from the message templates with a
// percent-encoder of the test's own.
#include <QSettings>
#include <QUrl>
#include <gtest/gtest.h>

#include "mailcompose.h"
#include "qtprinters.h"

namespace {

// Works on the UTF-8 bytes, not the characters: letters, digits and "-._~" stay, and each other
// byte becomes "%" and two upper-case hex digits. So "ü" gives "%C3%BC", a space "%20" and a line
// end "%0D%0A".
QByteArray Encode(const QString& text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    // The byte must be unsigned: as a negative char, 0xC3 would make the shift below index before
    // the start of hex.
    for (const unsigned char byte : text.toUtf8()) {
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (keep) {
            out += char(byte);
        } else {
            out += '%';
            // High half first: 0xC3 gives 12 and then 3, so "C3".
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

const QString kLink = "http://www.example.test/fl.php?ID=abc";
// Two file lines; one name has an apostrophe, one is not ASCII.
const QString kLines = QString::fromUtf8("Bob's plan.txt\r\nf\xC3\xBC""r.txt\r\n");
const QString kSummary = QString::fromUtf8("\"Bob's plan.txt\", \"f\xC3\xBC""r.txt\"");
const QString kHyphens(93, '-');
const QString kClosing = "Drovana - Send files of any size, the easy way!";

}  // namespace

TEST(MailCompose, AddressesByteForByte)
{
    QSettings settings;
    settings.setValue("WebMail/Gmail", "gmail.example.test");
    settings.setValue("WebMail/Hotmail", "hotmail.example.test");
    settings.setValue("WebMail/Yahoo", "yahoo.example.test");
    // The hosts are read from the store on the disk.
    settings.sync();
    // Ends without a space; the mailto address below adds its own "%20" after it.
    const QByteArray subject = Encode("I sent you files with Drovana");

    // kLines already ends with a line end, so three in a row stand before the link sentence, which
    // leaves two blank lines.
    const QString bodyA = "Hi,\r\nI sent you the following files:\r\n" + kLines +
                          "\r\n\r\nClick on this link to get your files:\r\n\r\n" + kLink + "\r\n\r\n" + kHyphens +
                          "\r\n" + kClosing + "\r\n" + kHyphens;
    // A copy, because replace() changes the string in place and the other bodies need the line
    // ends.
    QString linesBr = kLines;
    linesBr.replace("\r\n", "<br>");
    const QString bodyB = "Hi,<br>I sent you the following files:<br>" + linesBr +
                          "<br><br>Click on this link to get your files:<br><br>" + kLink + "<br><br>" + kHyphens +
                          "<br>" + kClosing + "<br>" + kHyphens;
    // All on one line: the names are joined by a comma as in kSummary, but without the double
    // quotes and without the apostrophe, so "Bob's" is expected as "Bobs".
    const QString bodyC = QString::fromUtf8("Hi, I sent you the following files: Bobs plan.txt, f\xC3\xBC""r.txt. "
                                            "Click on this link to get your files: ") +
                          kLink + ". Drovana - Send files of any size, the easy way!";

    struct Case {
        MailCompose::Service Service;
        QByteArray Expected;
        int Code;
    };
    const QList<Case> cases = {
        {MailCompose::DefaultMailClient, "mailto:?subject=" + subject + "%20&body=" + Encode(bodyA), 914},
        {MailCompose::Gmail,
         "https://gmail.example.test/mail/?view=cm&fs=1&shva=1&to=&su=" + subject + "&cc=&bcc=&body=" + Encode(bodyA),
         919},
        // QUrl writes the template's "%3f" and "%3d" with upper-case digits (same meaning).
        {MailCompose::Hotmail,
         "http://hotmail.example.test/default.aspx?rru=compose%3FTo%3D&mailto=1&wa=wsignin1.0&subject=" + subject +
             "&body=" + Encode(bodyB),
         920},
        {MailCompose::Yahoo,
         "http://yahoo.example.test/neo/launch?.rand=530161258&action=compose&To=&Subj=" + subject +
             "&Cc=&Bcc=&Body=" + Encode(bodyC),
         921},
    };
    for (const Case& c : cases) {
        const QUrl url = MailCompose::ComposeUrl(c.Service, kLines, kSummary, kLink);
        // The service number tells which case failed, since the loop goes on after a mismatch.
        EXPECT_EQ(url.toEncoded().toStdString(), c.Expected.toStdString()) << int(c.Service);
        // Looks for a raw line feed only; the encoded "%0A" of the plain-text bodies passes.
        EXPECT_FALSE(url.toEncoded().contains('\n'));
        EXPECT_EQ(MailCompose::StatisticCode(c.Service), c.Code);
    }
    EXPECT_TRUE(MailCompose::ComposeUrl(MailCompose::Hotmail, kLines, kSummary, kLink).toEncoded().contains("%3Cbr%3E"));
    // Removes the whole group, so all three hosts set above. The EXPECT checks don't end the test,
    // so this also runs after a mismatch.
    settings.remove("WebMail");
}
