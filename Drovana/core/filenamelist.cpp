/*
 * Turns lists of file names into short display texts, each function building its result from its
 * arguments alone. Summary and ToolTip append name by name and measure the growing text, while
 * Quoted picks a fixed pattern by count. Shown relies on IsText to find which bytes form a
 * character.
 */
#include "filenamelist.h"

namespace FileNameList {

namespace {
constexpr int kLineLength = 127;
constexpr int kMaxLines = 20;
constexpr int kOneNameALine = 20;
constexpr int kCountFrom = 100;

QString Q(const QString& name)
{
    return "\"" + name + "\"";
}
}  // namespace

QString Summary(const QStringList& names, int limit, bool takeFirst, bool ellipsis)
{
    QString text;
    bool skipped = false;
    for (const QString& name : names) {
        if (text.isEmpty() && takeFirst) {
            text = name;
        } else if (text.length() + name.length() > limit) {
            skipped = true;
        } else {
            if (!text.isEmpty())
                text += ", ";
            text += name;
        }
    }
    if (skipped && ellipsis)
        text += "...";
    return text;
}

QString Quoted(const QStringList& names, const QString& whenEmpty)
{
    switch (names.size()) {
    case 0:
        return whenEmpty;
    case 1:
        return Q(names[0]);
    case 2:
        return Q(names[0]) + " and " + Q(names[1]);
    case 3:
        return Q(names[0]) + ", " + Q(names[1]) + " and " + Q(names[2]);
    default:
        // At least four names get here, so the count is 2 or more and the plural fits.
        return Q(names[0]) + ", " + Q(names[1]) + " and " + QString::number(names.size() - 2) + " other files";
    }
}

QString ToolTip(const QStringList& names)
{
    QString text;
    if (names.size() <= kOneNameALine) {
        text = names.join("\n");
    } else {
        // Offset in text where the current line begins; text.length() minus it is that line's
        // length so far.
        int lineStart = 0;
        int lines = 1;
        for (int i = 0; i < names.size(); ++i) {
            const QString& name = names[i];
            if (text.length() - lineStart + name.length() <= kLineLength) {
                if (i > 0)
                    text += ", ";
                text += name;
            } else {
                // A first name over 127 characters lands here too, with no line before it to end.
                if (i > 0)
                    text += ",\n";
                lineStart = text.length();
                text += name;
                if (++lines > kMaxLines) {
                    text += "...";
                    break;
                }
            }
        }
    }
    if (names.size() >= kCountFrom)
        text += QString("\n\nTotal files count: %1").arg(names.size());
    return text;
}

QString Numbered(const QString& name, int counter, bool keepExtension)
{
    // ".profile" has its dot at 0, fails dot > 0 and becomes ".profile(1)".
    const int dot = keepExtension ? name.lastIndexOf('.') : -1;
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    return stem + "(" + QString::number(counter) + ")" + extension;
}

QString Shown(const QByteArray& bytes)
{
    QString shown;
    for (int at = 0; at < bytes.size();) {
        int length = 1;
        // Takes the shortest run of 1 to 4 bytes that is text; bytes 61 FF 62 give "a\xFFb".
        while (length <= 4 && at + length <= bytes.size() && !IsText(bytes.mid(at, length)))
            ++length;
        if (length <= 4 && at + length <= bytes.size()) {
            shown += QString::fromUtf8(bytes.mid(at, length));
            at += length;
        } else {
            // Without uchar, a signed char from 0x80 up would print as a negative number.
            shown += "\\x" + QString::number(uchar(bytes[at]), 16).toUpper().rightJustified(2, '0');
            ++at;
        }
    }
    return shown;
}

bool IsText(const QByteArray& bytes)
{
    // Invalid bytes decode to U+FFFD, which encodes back to different bytes.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

}  // namespace FileNameList
