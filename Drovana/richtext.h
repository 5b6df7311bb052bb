#pragma once

// The one way text from outside (names of peers and files, texts of the
// network and of stored files) reaches a widget that can render rich text:
// labels, tool tips, message boxes, notices. Without it a name such as
// "<img src=...>" is rendered as markup and loads what it names. No state.

#include <QString>

namespace RichText {

// For our own rich text (notices, "<b>%1</b>", labels set to rich text):
// the text with "&", "<" and ">" as entities. For the content of elements
// only, never for a value of an attribute.
QString Escaped(const QString& text);

// For a widget that tells plain from rich text itself (tool tips, labels and
// message boxes of automatic format): the text unchanged when the widget
// takes it for plain text, else rich text that shows exactly it, line
// breaks and runs of spaces included.
QString Plain(const QString& text);

}  // namespace RichText
