/*
 * Shows the address book as a two-level tree and deletes the ticked contacts. Each contact row
 * carries the contact's id as text in Qt::UserRole, which is the link back to the address book. A
 * click toggles the tick, the resulting item change updates checkedItems, and that list drives
 * both the button's caption and the deletion. It holds plain pointers to tree rows, so it has to
 * be emptied whenever rows are destroyed.
 */
#include "contactseditorform.h"

#include <QDebug>
#include <QEvent>
#include <algorithm>

#include "dmessagebox.h"
#include "settingsmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"

ContactsEditorForm::ContactsEditorForm(QWidget* parent)
    : QWidget(parent)
{
    setupUi(this);
    defaultUserIcon = QIcon(":/Common/DefaultUser");
    InitTreeWidget();
    UpdateRemoveButtonText();
}

ContactsEditorForm::~ContactsEditorForm() = default;

void ContactsEditorForm::InitTreeWidget()
{
    QList<UserContact*> contacts = UserContactManager::Container()->Contacts.values();
    // The grouping below relies on this order. The stable sort leaves contacts that compare equal
    // in the order the container gave them.
    std::stable_sort(contacts.begin(), contacts.end(), UserContact::UserNameLessThanComparer);
    qDebug() << "-------------- Contacts Map ----------------- start";
    const bool debug = SettingsManager::PropBag()->DebugMode;
    treeWidget->clear();
    // clear() has just deleted the rows these pointers referred to.
    checkedItems.clear();
    QTreeWidgetItem* group = nullptr;
    QString groupLetter;
    for (UserContact* contact : contacts) {
        const QString letter = (contact->UserName.isEmpty() ? QString(" ") : contact->UserName.left(1)).toUpper();
        // A group starts whenever the letter differs from the previous contact's, so Anna, Arne
        // and Bert give A with two rows and B with one. Names with the same letter must be
        // neighbours, or the letter would appear twice. An empty name is grouped under a space.
        if (group == nullptr || letter != groupLetter) {
            group = new QTreeWidgetItem(treeWidget);
            group->setText(0, letter);
            group->setFlags(Qt::ItemIsEnabled);
            group->setExpanded(true);
            groupLetter = letter;
        }
        auto* row = new QTreeWidgetItem(group);
        const QString id = contact->UID.toString();
        // Without Qt::ItemIsUserCheckable the view does not toggle the box itself; the click
        // handler does. With that flag, a click on the box would toggle it twice.
        row->setFlags(Qt::ItemIsEnabled);
        row->setText(0, QString("%1 (%2)").arg(contact->UserName, contact->UserEmail));
        row->setCheckState(0, Qt::Unchecked);
        const QPixmap picture = contact->UserPixmap();
        row->setIcon(0, picture.isNull() ? defaultUserIcon : QIcon(picture));
        row->setData(0, Qt::UserRole, id);
        if (debug)
            row->setToolTip(0, QString("GUID: %1").arg(id));
        qDebug() << "\"" + id + "\"" << contact->UserName << contact->UserEmail;
    }
    qDebug() << "-------------- Contacts Map ------------------- end";
}

void ContactsEditorForm::UpdateRemoveButtonText()
{
    pushButtonRemove->setText(QString("Delete %1 Contacts").arg(checkedItems.size()));
    pushButtonRemove->setEnabled(!checkedItems.isEmpty());
}

QString ContactsEditorForm::GetTreeItemUuidString(QTreeWidgetItem* item) const
{
    return item->data(0, Qt::UserRole).toString();
}

void ContactsEditorForm::on_treeWidget_itemClicked(QTreeWidgetItem* item, int column)
{
    // Letter rows have no parent and cannot be ticked.
    if (item == nullptr || item->parent() == nullptr)
        return;
    item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

// Also runs for text, icon and data changes while the tree is being filled. Those rows are
// unticked, so nothing is added, and the contains test keeps a ticked row from being listed twice.
void ContactsEditorForm::on_treeWidget_itemChanged(QTreeWidgetItem* item, int column)
{
    const bool checked = item->checkState(0) == Qt::Checked;
    if (checked && !checkedItems.contains(item))
        checkedItems.append(item);
    else if (!checked)
        checkedItems.removeOne(item);
    UpdateRemoveButtonText();
}

void ContactsEditorForm::on_pushButtonRemove_clicked()
{
    const QString text = tr("Are you sure you want to delete ") +
                         (checkedItems.size() == 1 ? tr("this contact?") : tr("these contacts?"));
    if (DMessageBox::question(window(), QString(), text, DMessageBox::Yes | DMessageBox::No) != QDialog::Accepted)
        return;
    // Taking rows out of the tree emits no item change, so the list is
    // walked as it stands.
    const QList<QTreeWidgetItem*> rows = checkedItems;
    for (QTreeWidgetItem* row : rows) {
        QTreeWidgetItem* group = row->parent();
        // The id has to be read before the row is deleted.
        const QUuid id(GetTreeItemUuidString(row));
        if (group != nullptr) {
            // removeChild only detaches the row, so it still needs the delete below. A letter left
            // without rows is hidden and stays in the tree until the next rebuild.
            group->removeChild(row);
            if (group->childCount() == 0)
                group->setHidden(true);
        }
        delete row;
        UserContactManager::Container()->RemoveContact(id);
    }
    checkedItems.clear();
    UpdateRemoveButtonText();
}

void ContactsEditorForm::GenerateTempContacts(QList<UserContact*>* list)
{
    // The first letter runs through A to Z and starts again: 0 gives A0DummyUser, 27 gives
    // B27DummyUser. The new contacts are left to the owner of the list.
    for (int i = 0; i < 255; ++i) {
        const QString name = QString("%1%2DummyUser").arg(QChar('A' + i % 26)).arg(i);
        list->append(new UserContact(QUuid::createUuid(), name, name + "@example.org", 0));
    }
}

void ContactsEditorForm::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi(this);
}

#include "moc_contactseditorform.cpp"
