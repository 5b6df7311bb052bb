#pragma once

#include <QIcon>
#include <QList>
#include <QWidget>

#include "ui_contactseditorform.h"

class UserContact;

// The Contacts page of the preferences: every contact of the address book
// under the capital first letter of its name; ticked contacts are deleted
// from the address book at once after a question, whatever the dialog's
// answer later. GUI thread.
class ContactsEditorForm : public QWidget, public Ui::ContactsEditorForm
{
    Q_OBJECT

public:
    explicit ContactsEditorForm(QWidget* parent = nullptr);
    ~ContactsEditorForm() override;

    void InitTreeWidget();
    void UpdateRemoveButtonText();
    QString GetTreeItemUuidString(QTreeWidgetItem* item) const;
    // Test contacts; nothing in the application calls it.
    static void GenerateTempContacts(QList<UserContact*>* list);

    const QList<QTreeWidgetItem*>& CheckedItems() const { return checkedItems; }

private slots:
    void on_treeWidget_itemChanged(QTreeWidgetItem* item, int column);
    void on_treeWidget_itemClicked(QTreeWidgetItem* item, int column);
    void on_pushButtonRemove_clicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    QIcon defaultUserIcon;
    QList<QTreeWidgetItem*> checkedItems;
};
