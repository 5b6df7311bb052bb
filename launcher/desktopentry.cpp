#include "desktopentry.h"

#include <QFile>
#include <QFileInfo>

namespace
{
// Desktop files are a few kilobytes; anything far larger is not one.
constexpr qint64 kMaxFileSize = 1024 * 1024;

// Characters that an unquoted Exec argument may not hold.
const QString kReservedCharacters = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
// Characters that must be escaped inside a quoted Exec argument.
const QString kQuotedEscapable = QStringLiteral("\"`$\\");

// Expands the field codes of one unquoted argument into none, one or two
// arguments. Returns false for an unknown code or a list code that does not
// stand alone.
bool ExpandFieldCodes(const QString& argument, const DesktopEntry::Fields& fields,
                      QStringList* out)
{
    if (argument.size() == 2 && argument[0] == QLatin1Char('%')) {
        switch (argument[1].unicode()) {
        case 'f': case 'F': case 'u': case 'U':
        case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
            return true;
        case 'i':
            if (!fields.icon.isEmpty())
                out->append({QStringLiteral("--icon"), fields.icon});
            return true;
        default:
            break;
        }
    }
    QString expanded;
    for (qsizetype i = 0; i < argument.size(); ++i) {
        const QChar c = argument[i];
        if (c != QLatin1Char('%')) {
            expanded += c;
            continue;
        }
        if (i + 1 >= argument.size())
            return false;
        switch (argument[++i].unicode()) {
        case '%': expanded += QLatin1Char('%'); break;
        case 'c': expanded += fields.name; break;
        case 'k': expanded += fields.location; break;
        // Single file or URL codes inside an argument: started without files.
        case 'f': case 'u':
        case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
            break;
        default:
            return false; // %F, %U and %i only stand alone; others are unknown
        }
    }
    out->append(expanded);
    return true;
}
} // namespace

QString DesktopEntry::UnescapeString(const QString& raw)
{
    QString value;
    value.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw[i];
        if (c != QLatin1Char('\\') || i + 1 >= raw.size()) {
            value += c;
            continue;
        }
        const QChar next = raw[i + 1];
        switch (next.unicode()) {
        case 's': value += QLatin1Char(' '); break;
        case 'n': value += QLatin1Char('\n'); break;
        case 't': value += QLatin1Char('\t'); break;
        case 'r': value += QLatin1Char('\r'); break;
        case '\\': value += QLatin1Char('\\'); break;
        default:
            // Not a string escape: kept for the next layer (Exec quoting, lists).
            value += c;
            value += next;
            break;
        }
        ++i;
    }
    return value;
}

bool DesktopEntry::SplitExec(const QString& exec, const Fields& fields, QStringList* arguments)
{
    QStringList result;
    qsizetype i = 0;
    const qsizetype n = exec.size();
    while (i < n) {
        if (exec[i] == QLatin1Char(' ')) {
            ++i;
            continue;
        }
        if (exec[i] == QLatin1Char('"')) {
            // A quoted argument: taken literally but for its four escapes.
            QString argument;
            bool closed = false;
            for (++i; i < n; ++i) {
                const QChar c = exec[i];
                if (c == QLatin1Char('"')) {
                    closed = true;
                    ++i;
                    break;
                }
                if (c == QLatin1Char('\\')) {
                    if (i + 1 >= n || !kQuotedEscapable.contains(exec[i + 1]))
                        return false;
                    argument += exec[++i];
                    continue;
                }
                argument += c;
            }
            // The quotes enclose the whole argument.
            if (!closed || (i < n && exec[i] != QLatin1Char(' ')))
                return false;
            result.append(argument);
            continue;
        }
        const qsizetype start = i;
        while (i < n && exec[i] != QLatin1Char(' ')) {
            if (kReservedCharacters.contains(exec[i]))
                return false;
            ++i;
        }
        if (!ExpandFieldCodes(exec.mid(start, i - start), fields, &result))
            return false;
    }
    if (result.isEmpty() || result.first().isEmpty())
        return false;
    *arguments = result;
    return true;
}

bool DesktopEntry::ReadValue(const QString& filePath, const QString& key, QString* value)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = file.read(kMaxFileSize + 1);
    if (data.size() > kMaxFileSize)
        return false;

    bool inMainGroup = false;
    const QList<QByteArray> lines = data.split('\n');
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            inMainGroup = (line == "[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        if (line.left(equals).trimmed() != key.toUtf8())
            continue;
        QByteArray raw = line.mid(equals + 1);
        while (!raw.isEmpty() && (raw.front() == ' ' || raw.front() == '\t'))
            raw.remove(0, 1);
        *value = UnescapeString(QString::fromUtf8(raw));
        return true;
    }
    return false;
}

bool DesktopEntry::ReadExec(const QString& filePath, QStringList* arguments)
{
    QString exec;
    if (!ReadValue(filePath, QStringLiteral("Exec"), &exec))
        return false;
    Fields fields;
    ReadValue(filePath, QStringLiteral("Name"), &fields.name);
    ReadValue(filePath, QStringLiteral("Icon"), &fields.icon);
    fields.location = QFileInfo(filePath).absoluteFilePath();
    return SplitExec(exec, fields, arguments);
}
