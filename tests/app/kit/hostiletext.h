#pragma once

// Names a peer or a file could carry that mean something as rich text, and
// what a widget shows of a text: the tests of every place that shows a peer
// or file name check that each of these names is shown as it is, so that no
// markup in it is rendered (an <img> would load what it names).

#include <QString>
#include <QStringList>

// No "/" in any of them: they are also file names.
const QStringList& HostileNames();
// What a widget that tells plain from rich text itself (tool tips, labels
// and message boxes of automatic format) shows of the text.
QString ShownText(const QString& text);
// What rich text shows (notices, labels set to rich text).
QString ShownRichText(const QString& html);
