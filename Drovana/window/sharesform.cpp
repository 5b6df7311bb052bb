/*
 * Shows the shares as a sortable list and serves the buttons that appear over the hovered row.
 * Init subscribes to the manager's added and removed signals and asks for the first fill; after
 * that a sort choice goes through ApplySort, which hands InitTreeWidget to the list helper as the
 * refill step. Code that needs a share's row gets it from GetShareLinkItem, which also prepares it
 * for dragging. The button slots look up the hovered share at click time and do nothing without
 * one.
 */
#include "sharesform.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>

#include "ctreewidget.h"
#include "dmessagebox.h"
#include "guidetip.h"
#include "mainwindow.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharelinkmanager.h"
#include "shareitemdelegate.h"
#include "sysutils.h"

SharesForm::SharesForm(QWidget* parent)
    : QWidget(parent)
    , list(true, 0, Qt::AscendingOrder)
{
    ui.setupUi(this);
    list.Bind(ui.treeWidget, ui.toolButtonSort);
    ui.treeWidget->SetHoverItemWidget(ui.widgetActions);
    // The second list holds the actions in criterion order, 0 to 3: the same numbers the sort
    // slots pass on and InitTreeWidget switches on.
    list.BuildSortMenu(this,
                       {ui.actionSortBy_Default, nullptr, ui.actionSortBy_File_Name, ui.actionSortBy_File_Type,
                        ui.actionSortBy_File_Size},
                       {ui.actionSortBy_Default, ui.actionSortBy_File_Name, ui.actionSortBy_File_Type,
                        ui.actionSortBy_File_Size});
    // The tree's current delegate is read before it is replaced and becomes the new one's parent:
    // it owns the new delegate and is its fallback painter, so it has to outlive it.
    ui.treeWidget->setItemDelegate(new ShareItemDelegate(ui.treeWidget->itemDelegate()));
}

SharesForm::~SharesForm() = default;

void SharesForm::Init()
{
    ShareLinkManager* manager = ShareLinkManager::Container();
    connect(manager, &ShareLinkManager::ShareLinkAdded, this, &SharesForm::on_Manager_ShareLinkAdded);
    connect(manager, &ShareLinkManager::ShareLinkRemoved, this, &SharesForm::on_Manager_ShareLinkRemoved);
    ApplySort(0, Qt::DescendingOrder);
}

ShareLink* SharesForm::GetHoverItemShareLink()
{
    return Binding::Object(ui.treeWidget->GetHoverItem());
}

ShareLink* SharesForm::GetItemShareLink(QTreeWidgetItem* item)
{
    return Binding::Object(item);
}

QTreeWidgetItem* SharesForm::GetShareLinkItem(ShareLink* share)
{
    // The drag identity is written only while the kind role is still empty, so repeated lookups do
    // not set it again. A null item is passed back to the caller untagged.
    QTreeWidgetItem* item = Binding::Item(share);
    // Drags carry the share's id, never its address.
    if (item && item->data(0, CTreeWidget::DragKindRole).isNull())
        ListPage::SetDragIdentity(item, "share", share->ShareUID);
    return item;
}

QRect SharesForm::GetShareLinkVisualItemRect(ShareLink* share)
{
    return list.GlobalRect(GetShareLinkItem(share));
}

void SharesForm::UpdateShareLinkItemColumn(ShareLink* share, int column)
{
    list.UpdateColumn(GetShareLinkItem(share), column);
}

void SharesForm::UpdateShareLinkItem(ShareLink* share)
{
    list.UpdateRow(GetShareLinkItem(share));
}

void SharesForm::InitTreeWidgetItems(const QList<ShareLink*>& shares, bool reversed)
{
    QList<QTreeWidgetItem*> items;
    for (ShareLink* share : shares)
        items.append(GetShareLinkItem(share));
    list.Fill(items, reversed);
    // The copy button's tip depends on the hovered row, so a refill refreshes it just as a hover
    // change does.
    UpdateActionsWidgetButtons();
}

void SharesForm::InitTreeWidget()
{
    ShareLinkManager* manager = ShareLinkManager::Container();
    QList<ShareLink*> shares;
    switch (list.criterion) {
    case 1:
        shares = manager->GetSortedShareLinksByName();
        break;
    case 2:
        shares = manager->GetSortedShareLinksByType();
        break;
    case 3:
        shares = manager->GetSortedShareLinksBySize();
        break;
    default:
        shares = manager->ShareLinks;
        break;
    }
    // The direction is not part of the manager's lists; it is applied while filling. Descending
    // order with criterion 0, as Init requests, means ShareLinks with reversed set to true.
    InitTreeWidgetItems(shares, list.order == Qt::DescendingOrder);
}

void SharesForm::ApplySort(int criterion, Qt::SortOrder order)
{
    // InitTreeWidget takes no arguments and reads list.criterion and list.order, so both must hold
    // the new choice before the callback runs.
    list.ApplySort(criterion, order, [this] { InitTreeWidget(); });
}

void SharesForm::SortAction(int criterion)
{
    ApplySort(criterion, list.ToggledOrder(criterion));
}

void SharesForm::on_actionSortBy_Default_triggered()
{
    SortAction(0);
}

void SharesForm::on_actionSortBy_File_Name_triggered()
{
    SortAction(1);
}

void SharesForm::on_actionSortBy_File_Type_triggered()
{
    SortAction(2);
}

void SharesForm::on_actionSortBy_File_Size_triggered()
{
    SortAction(3);
}

void SharesForm::UpdateActionsWidgetLocation()
{
    ui.treeWidget->PlaceHoverItemWidget();
}

void SharesForm::on_Manager_ShareLinkAdded(ShareLink* share)
{
    // Only the default order can take a single insertion. Under criteria 1 to 3 the new share's
    // place depends on the others, so the list is fetched sorted and filled again.
    if (list.criterion != 0)
        InitTreeWidget();
    else
        list.Insert(GetShareLinkItem(share));
    // Comes last because the row has to be in the tree before it can become the current one.
    ui.treeWidget->setCurrentItem(GetShareLinkItem(share));
}

void SharesForm::on_Manager_ShareLinkRemoved(ShareLink* share)
{
    // Uses the stored item directly, without the drag tagging of GetShareLinkItem. The share must
    // still be alive while this slot runs.
    list.Remove(share->ListItem);
}

void SharesForm::UpdateActionsWidgetButtons()
{
    if (ShareLink* share = GetHoverItemShareLink())
        ui.toolButtonCopyLink->setToolTip(RichText::Plain(share->URL()));
}

void SharesForm::on_treeWidget_HoverItemChanged(QTreeWidgetItem*, QTreeWidgetItem*)
{
    UpdateActionsWidgetButtons();
}

void SharesForm::on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int)
{
    ShareLink* share = GetItemShareLink(item);
    if (!share)
        return;
    // The role is written in both cases: one file outside DebugMode gives an empty string, which
    // replaces a tip left by an earlier call, while two files give the full tip.
    const bool show = share->Files.size() > 1 || SettingsManager::PropBag()->DebugMode;
    item->setData(0, Qt::ToolTipRole, show ? RichText::Plain(share->GetToolTip()) : QString());
}

void SharesForm::on_toolButtonCopyLink_clicked()
{
    ShareLink* share = GetHoverItemShareLink();
    MainWindow* main = TheMainWindow();
    if (!share || !main)
        return;
    // Runs before the URL is read, so the clipboard gets the link as this call leaves it.
    main->CheckShareLink(share);
    QApplication::clipboard()->setText(share->URL(), QClipboard::Clipboard);
    ServiceUtils::SendGUIStatistics(913);
    main->GuideTipWidget()->ShowTip(tr("Link Copied to Clipboard."), 0x121, ui.toolButtonCopyLink, 0);
}

void SharesForm::on_toolButtonReceivedBy_clicked()
{
    ShareLink* share = GetHoverItemShareLink();
    MainWindow* main = TheMainWindow();
    if (!share || !main || share->Recipients.isEmpty())
        return;
    const QString html = QString("<p dir='ltr'>%1</p>").arg(share->Recipients.join("<br>"));
    main->GuideTipWidget()->ShowTip(html, 0x110, ui.toolButtonReceivedBy, 0);
}

void SharesForm::on_toolButtonOpenFolder_clicked()
{
    ShareLink* share = GetHoverItemShareLink();
    MainWindow* main = TheMainWindow();
    if (!share || !main)
        return;
    const QString folder = share->BaseFolder;
    if (!folder.isEmpty() && QDir(folder).exists()) {
        // Testing for exactly one file also keeps first() off an empty list. The path is joined
        // with nothing in between, so BaseFolder or RelativePath must supply the separator, as in
        // "/a/" and "b.txt".
        if (share->Files.size() == 1)
            SysUtils::OpenFolderAndSelectFile(folder + share->Files.first()->RelativePath);
        else
            SysUtils::OpenFolder(folder);
    } else {
        DMessageBox::warning(main, QString(),
                             RichText::Plain(tr("The following folder does not exists:\n%1").arg(folder)));
    }
}

void SharesForm::on_toolButtonRemove_clicked()
{
    ShareLink* share = GetHoverItemShareLink();
    // The row is not touched here; it leaves the list in on_Manager_ShareLinkRemoved, once the
    // manager signals the removal.
    if (MainWindow* main = TheMainWindow(); share && main)
        main->CancelShare(share);
}

#include "moc_sharesform.cpp"
