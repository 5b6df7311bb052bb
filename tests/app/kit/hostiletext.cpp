#include "hostiletext.h"

#include <QTextDocument>

const QStringList& HostileNames()
{
    static const QStringList names{
        "<img src=\"drovana-test.png\">", "<b>Mallory", "Tom & Jerry &lt;3 &amp;", "<a href=\"http:evil\">link",
        "<!DOCTYPE html><p>doc",          "<table><tr><td>cell",
    };
    return names;
}

QString ShownText(const QString& text)
{
    return Qt::mightBeRichText(text) ? ShownRichText(text) : text;
}

QString ShownRichText(const QString& html)
{
    QTextDocument document;
    document.setHtml(html);
    // A rendered image is one object character; the check for the name's
    // own characters finds it missing.
    return document.toPlainText();
}
