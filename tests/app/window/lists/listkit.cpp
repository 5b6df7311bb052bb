#include "listkit.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QHoverEvent>
#include <QMimeData>
#include <QTest>
#include <QThread>
#include <QWheelEvent>

#include "appclock.h"
#include "cfake.h"
#include "ctreewidget.h"
#include "fakemainwindow.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentrymanager.h"
#include "inboxentry.h"
#include "listpage.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testclock.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace
{
// The model lists are process-wide and outlive each test's pages, while
// their objects keep the rows of the pages that showed them, deleted with
// those pages: a later page would take the deleted rows. Every test starts
// with the lists empty.
void EmptyModelLists()
{
    HistoryEntryManager::Container()->DeleteAll();
    for (TransferSlotManager* manager : {TransferSlotManager::UploadsContainer(), TransferSlotManager::DownloadsContainer()}) {
        // qDeleteAll frees the objects but leaves their pointers in the list, so the clear has to
        // follow.
        qDeleteAll(manager->TransferSlots);
        manager->TransferSlots.clear();
    }
    qDeleteAll(ShareLinkManager::Container()->ShareLinks);
    ShareLinkManager::Container()->ShareLinks.clear();
    qDeleteAll(InboxEntryManager::Container()->InboxEntries);
    InboxEntryManager::Container()->InboxEntries.clear();
    qDeleteAll(UserContactManager::Container()->Contacts);
    UserContactManager::Container()->Contacts.clear();
}
}  // namespace

void ListsTest::SetUp()
{
    EmptyModelLists();
    m_Web = std::make_unique<WebStandin>();
    // A fatal failure here skips the rest of SetUp and the test body, though GoogleTest still
    // calls TearDown.
    ASSERT_TRUE(m_Web->Started());
    TestClock::Install(kNowMs);
    cfake::Reset();
    m_Main = FakeMain::Install();
    // A static member, so the value outlasts the test; TearDown does not put it back.
    TransferSlot::_Connected = true;
}

void ListsTest::TearDown()
{
    FakeMain::Uninstall();
    TestClock::Uninstall();
}

TransferSlot* MakeSlot(SV::TransferType type, const QString& name, SV::TransferStatus status, double progress)
{
    auto* slot = new TransferSlot;
    slot->CreatedDateTime = AppClock::NowMs();
    slot->TransferType = type;
    slot->TransferUID = QUuid::createUuid();
    slot->ShareUID = QUuid::createUuid();
    slot->TransferName = name;
    slot->PeerName = "Ann Berg";
    slot->PeerAddress = "ann@example.org";
    slot->FileCount = 1;
    slot->DisplayedStatus = status;
    slot->Progress = progress;
    slot->ActionsEnabled = true;
    // Derived from the same status and type as the fields above, so the text and the state agree.
    slot->StatusText = SV::TransferStatusToString(status, type);
    // The cast truncates: 20 gives "20%", 99.9 gives "99%".
    slot->ProgressText = QString("%1%").arg(int(progress));
    slot->DetailsText = "2.0 MB, 1 minute left";
    return slot;
}

ShareLink* MakeShare(const QString& name, int files, quint64 size, qint64 created)
{
    auto* share = new ShareLink;
    share->ShareUID = QUuid::createUuid();
    share->CreatedDateTime = created;
    share->BaseFolder = "/nowhere/";
    // Integer division: 1000 bytes over 3 files gives 333 each, while TotalSize stays 1000. With
    // no files the loop does not run, so nothing is divided by zero.
    for (int i = 0; i < files; ++i)
        share->Files.append(new ShareLinkFile(name + "-" + QString::number(i) + ".txt", size / quint64(files), {}, name));
    share->Name = name;
    share->TotalSize = size;
    share->NeedsAggregate = false;
    share->OnlineLink = "http://www.example.org/s/" + name;
    return share;
}

HistoryEntry* MakeHistory(const QString& name, int type, int status, qint64 created)
{
    QByteArray nothing;
    // The constructor takes a stream, and this one has no bytes to give. The fields a test relies
    // on are therefore assigned afterwards; the others stay as the constructor left them.
    QDataStream empty(&nothing, QIODevice::ReadOnly);
    auto* entry = new HistoryEntry(empty);
    entry->CreatedDateTime = created;
    entry->TransferType = type;
    entry->TransferName = name;
    entry->Status = status;
    entry->FileCount = 1;
    entry->TransferSize = 2048;
    entry->PeerName = "Ann Berg";
    entry->PeerAddress = "ann@example.org";
    return entry;
}

InboxEntry* MakeInbox(const QString& name, int files, qint64 created, bool pending)
{
    QByteArray nothing;
    QDataStream empty(&nothing, QIODevice::ReadOnly);
    auto* entry = new InboxEntry(empty);
    entry->TransferUID = QUuid::createUuid();
    entry->CreatedDateTime = created;
    entry->PendingApproval = pending;
    entry->Name = name;
    // 5242880 bytes whatever the number of files; the files get no sizes to match.
    entry->TotalSize = 5 * 1048576;
    entry->NeedsAggregate = false;
    entry->PeerName = "Ann Berg";
    entry->PeerAddress = "ann@example.org";
    for (int i = 0; i < files; ++i) {
        QByteArray bytes;
        QDataStream in(&bytes, QIODevice::ReadOnly);
        entry->Files.append(new InboxEntryFile(in));
        entry->Files.last()->Name = name + "-" + QString::number(i) + ".txt";
    }
    return entry;
}

UserContact* MakeContact(const QString& name, const QString& email, quint32 popularity)
{
    auto* contact = new UserContact(QUuid::createUuid(), name, email, 2);
    contact->Popularity = popularity;
    // One second further back per point of popularity: 3 puts the last contact 3000 ms before now,
    // so the more popular of two contacts is the one met longer ago.
    contact->LastContactTime = QDateTime::fromMSecsSinceEpoch(AppClock::NowMs() - popularity * 1000);
    contact->PixmapMissing = true;
    return contact;
}

void HoverAt(CTreeWidget* tree, const QPoint& pos)
{
    // The old position lies outside the viewport, so the move reads as coming from elsewhere.
    QHoverEvent event(QEvent::HoverMove, pos, tree->viewport()->mapToGlobal(pos), QPointF(-1, -1));
    QApplication::sendEvent(tree->viewport(), &event);
}

void HoverLeave(CTreeWidget* tree)
{
    QHoverEvent event(QEvent::HoverLeave, QPointF(-1, -1), QPointF(-1, -1), QPointF(-1, -1));
    QApplication::sendEvent(tree->viewport(), &event);
}

void WheelAt(CTreeWidget* tree, const QPoint& pos, int delta)
{
    // The pixel delta is null and the turn is given as the vertical angle delta, in eighths of a
    // degree: 120 is one notch of a common wheel, positive away from the user.
    QWheelEvent event(pos, tree->viewport()->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(tree->viewport(), &event);
}

void ToolTipAt(CTreeWidget* tree, const QPoint& pos)
{
    QHelpEvent event(QEvent::ToolTip, pos, tree->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(tree->viewport(), &event);
}

bool ShowAt(QWidget* page, const QRect& geometry)
{
    page->setGeometry(geometry);
    page->show();
    // False if the window was not exposed within Qt's default timeout; callers have to check it
    // before they use row positions.
    return QTest::qWaitForWindowExposed(page);
}

QStringList RowTexts(CTreeWidget* tree, const std::function<QString(quint64 address)>& text)
{
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts << text(ListPage::Address(tree->topLevelItem(i)));
    return texts;
}

void HoverItem(CTreeWidget* tree, QTreeWidgetItem* item)
{
    // Scrolling comes first because the row's rectangle is in viewport coordinates and moves with
    // the scroll position.
    tree->scrollToItem(item);
    HoverAt(tree, tree->visualItemRect(item).center());
}

std::unique_ptr<QMimeData> RowDragData(const QString& kind, const QUuid& id)
{
    CTreeWidget source;
    auto* item = new QTreeWidgetItem;
    ListPage::SetDragIdentity(item, kind, id);
    source.addTopLevelItem(item);
    // Goes through the model because the tree widget's own mimeData is protected. The caller owns
    // the result; the source tree and its row end with this function.
    return std::unique_ptr<QMimeData>(source.model()->mimeData({source.model()->index(0, 0)}));
}

QPoint RowCenter(CTreeWidget* tree, int row)
{
    // Does not scroll, so a row out of view gives a point outside the viewport.
    return tree->visualItemRect(tree->topLevelItem(row)).center();
}

QImage Paint(QWidget* widget)
{
    // The image is in device pixels: at a device pixel ratio of 2 it is twice the widget's width
    // and height.
    return widget->grab().toImage();
}
