#pragma once

// Texts made from a list of file names, shared by the transfer slots, the
// shares and the inbox entries: the one-line name summary, the quoted summary
// of messages, the tool tip of the lists and the numbered form of a name
// that is taken, and a name's bytes as the user can read them. No state.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace FileNameList {

// Names joined by ", " while the text stays within the limit; a name that
// does not fit is skipped and later, shorter names may still follow. With
// takeFirst the first name is taken whatever its length; with ellipsis "..."
// ends a text that skipped a name.
QString Summary(const QStringList& names, int limit, bool takeFirst, bool ellipsis);
// "a", "a" and "b", "a", "b" and "c", "a", "b" and 2 other files; whenEmpty
// for no names.
QString Quoted(const QStringList& names, const QString& whenEmpty);
// One name a line up to 20 names; from 21 names packed lines of at most 127
// characters, at most 20 of them; from 100 names the count at the end.
QString ToolTip(const QStringList& names);
// "name(n)", or "stem(n).ext" with keepExtension ("a.tar.gz" gives
// "a.tar(n).gz"; a leading dot starts no extension). Built by joining, never
// by substitution: a name may hold "%1" and the like.
QString Numbered(const QString& name, int counter, bool keepExtension);
// A name's bytes as text: what is UTF-8 as its characters, each other byte
// as \xNN. For a name that is no UTF-8 text, which a QString cannot hold.
QString Shown(const QByteArray& bytes);
// Whether the bytes read as text and back are the same bytes.
bool IsText(const QByteArray& bytes);

}  // namespace FileNameList
