#pragma once

#include <QString>
#include <QStringList>

class QDragEnterEvent;
class QDragMoveEvent;
class QMimeData;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

// What the contacts lists share as drop targets: a drag over the list selects
// the row under the pointer as the target, link texts and URLs are read from
// the dropped data, and a handled drop shows the "Got it" tip at its row. The
// list itself decides what each kind of data does. GUI thread.
namespace ContactDropTarget
{
// Each logs "<name>::dragEnterEvent" and the like; name is the list's class.
void Enter(QTreeWidget* tree, QDragEnterEvent* event, const char* name);
void Move(QWidget* form, QTreeWidget* tree, QDragMoveEvent* event, const char* name);
void Leave(QTreeWidget* tree, const char* name);
// Clears the target and turns selection off again.
void End(QTreeWidget* tree);

// The link text of a Windows URL format, read within the data's size up to
// the first zero character; empty when the format is missing.
QString LinkText(const QMimeData* data, const QString& format, bool utf16);
// The dropped URLs split into links to receive and local paths (other
// schemes give an empty path); false when the data holds no URLs.
bool SplitUrls(const QMimeData* data, QStringList* links, QStringList* paths);
// Shows the tip at the item, or at the selected row when item is null;
// context is the list's class, for the tip's translation.
void ShowGotItTip(QTreeWidget* tree, QTreeWidgetItem* item, const char* context);

extern const char* const UrlWFormat;
extern const char* const UrlFormat;
}  // namespace ContactDropTarget
