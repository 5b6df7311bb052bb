/*
 * Makes text show literally in rich-text widgets: one pass replaces the three markup characters,
 * and text a widget would take for markup is wrapped in a paragraph that keeps its spacing.
 */
#include "richtext.h"

#include <QTextDocument>

namespace RichText {

QString Escaped(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return escaped;
}

QString Plain(const QString& text)
{
    // The same test the widgets make.
    if (!Qt::mightBeRichText(text))
        return text;
    QString lines = Escaped(text);
    // Done after the escaping, or these tags would themselves show as text.
    lines.replace('\n', "<br>");
    return "<p style=\"white-space:pre\">" + lines + "</p>";
}

}  // namespace RichText
