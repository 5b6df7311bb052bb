/*
 * GoogleTest picks these overloads by argument type: strings come out quoted, lists one item a
 * line, variants as QDebug writes them.
 */
#include "qtprinters.h"

#include <QDebug>

void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << "{\n";
    for (const QString& item : list)
        *out << "  \"" << item.toStdString() << "\"\n";
    *out << "}";
}

void PrintTo(const QVariant& value, std::ostream* out)
{
    QString text;
    QDebug(&text) << value;
    *out << text.toStdString();
}
