#pragma once

#include <QString>
#include <QStringList>

// Reads desktop entry files the way a desktop does when it starts one: string
// escapes first, then the Exec quoting rules and field codes. No shell is
// involved anywhere, so the result can go straight to a process start.
class DesktopEntry
{
public:
    // What the field codes %c, %i and %k stand for.
    struct Fields
    {
        QString name;
        QString icon;
        QString location;
    };

    // The value of key in the [Desktop Entry] group with the string escapes
    // (\s \n \t \r \\) undone; false when the file or the key is missing.
    static bool ReadValue(const QString& filePath, const QString& key, QString* value);

    // The Exec line of the file split into program and arguments, with the
    // file and URL field codes left empty (the entry is started without files).
    static bool ReadExec(const QString& filePath, QStringList* arguments);

    // Undoes the escapes of a string value.
    static QString UnescapeString(const QString& raw);

    // Splits an unescaped Exec value into arguments; false when the value
    // breaks the quoting rules or holds no program.
    static bool SplitExec(const QString& exec, const Fields& fields, QStringList* arguments);
};
