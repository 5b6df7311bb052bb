#pragma once

// What the list tests share: a fixture with the recording main window, the
// hand-moved clock and the web stand-in; model objects made in memory; the
// pointer's hover, wheel and tool-tip events sent to a tree's viewport; and
// the pixels of a painted row.

#include <QImage>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#include "sv.h"
#include "waituntil.h"
#include "webstandin.h"

class CTreeWidget;
class HistoryEntry;
class InboxEntry;
class MainWindow;
class ShareLink;
class TransferSlot;
class UserContact;
class QWidget;
class QMimeData;
class QTreeWidgetItem;
class QUuid;

constexpr qint64 kNowMs = 1718000000000;  // a June day at midday, UTC

class ListsTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    MainWindow* m_Main = nullptr;
    std::unique_ptr<WebStandin> m_Web;
};

// Model objects in memory (not added to any manager).
TransferSlot* MakeSlot(SV::TransferType type, const QString& name, SV::TransferStatus status, double progress = 0);
ShareLink* MakeShare(const QString& name, int files, quint64 size, qint64 created);
HistoryEntry* MakeHistory(const QString& name, int type, int status, qint64 created);
InboxEntry* MakeInbox(const QString& name, int files, qint64 created, bool pending);
UserContact* MakeContact(const QString& name, const QString& email, quint32 popularity);

// Pointer events as the window system sends them to the tree's viewport.
void HoverAt(CTreeWidget* tree, const QPoint& pos);
void HoverLeave(CTreeWidget* tree);
void WheelAt(CTreeWidget* tree, const QPoint& pos, int delta);
void ToolTipAt(CTreeWidget* tree, const QPoint& pos);

// Shows a page at a place on the screen and waits until it is exposed.
bool ShowAt(QWidget* page, const QRect& geometry);
// A text of each row's object, top to bottom (the object by its address).
QStringList RowTexts(CTreeWidget* tree, const std::function<QString(quint64 address)>& text);
// Scrolls to the row and hovers its centre.
void HoverItem(CTreeWidget* tree, QTreeWidgetItem* item);
// Drag data of one row of kind and id, made by a list of this process.
std::unique_ptr<QMimeData> RowDragData(const QString& kind, const QUuid& id);

// The centre of a top-level row in viewport coordinates.
QPoint RowCenter(CTreeWidget* tree, int row);
// The widget painted into an image (its own pixels).
QImage Paint(QWidget* widget);
