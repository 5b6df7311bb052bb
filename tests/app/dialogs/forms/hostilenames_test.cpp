// Names from peers and files in the dialogs: the send-to-contact dialog's
// contact tips and package line, the folder-change wizard's list of
// downloads left behind, each shown as it is whatever markup it holds.
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "dialogkit.h"
#include "folderchangewizard.h"
#include "hostiletext.h"
#include "sendtocontactdialog.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "usercontact.h"
#include "usercontactmanager.h"

// Each name is tried as a contact's name, as an address and as a file name, with and without debug
// mode, and then in the wizard's list.
TEST(HostileNamesInDialogs, ShownAsTheyAre)
{
    DialogKit::FreshSettings();
    DialogKit::EmptyAddressBook();
    SettingsManager::PropBag()->Loaded = false;
    for (bool debug : {false, true}) {
        SettingsManager::PropBag()->DebugMode = debug;
        for (const QString& name : HostileNames()) {
            SCOPED_TRACE(name.toStdString() + (debug ? " (debug)" : ""));
            // The times 20 and 10 fix the rows: the contact with the odd name comes first, the one
            // with the odd address second.
            UserContact* byName = DialogKit::AddContact(name, "ann@example.org", 20);
            UserContact* byAddress = DialogKit::AddContact("Ann", name, 10);
            ShareLink share;
            share.BaseFolder = "/tmp/share/";
            share.Files.append(new ShareLinkFile(name + ".txt", 2048, QByteArray(), QString()));
            {
                // The inner scope ends the dialog before the contacts it lists are deleted.
                SendToContactDialog dialog;
                dialog.SetShareLink(&share);
                QTreeWidget* tree = dialog.treeWidgetContacts;
                ASSERT_EQ(tree->topLevelItemCount(), 2);
                const QString byNameTip = ShownText(tree->topLevelItem(0)->toolTip(0));
                // Only the start is compared, because debug mode adds the contact's id as a
                // further line.
                EXPECT_TRUE(byNameTip.startsWith(name + "\nann@example.org")) << byNameTip.toStdString();
                const QString byAddressTip = ShownText(tree->topLevelItem(1)->toolTip(0));
                EXPECT_TRUE(byAddressTip.startsWith("Ann\n" + name)) << byAddressTip.toStdString();
                EXPECT_EQ(ShownText(dialog.labelFiles->text()), name + ".txt");
                dialog.SetShareLink(nullptr);
            }
            // Both go before the next name, or the check for exactly two rows would fail.
            UserContactManager::Container()->DeleteContact(byName);
            UserContactManager::Container()->DeleteContact(byAddress);
        }
    }
    // The settings outlive this case, so the mode is put back.
    SettingsManager::PropBag()->DebugMode = false;

    for (const QString& name : HostileNames()) {
        SCOPED_TRACE(name.toStdString());
        FolderChangeWizard wizard;
        wizard.SetStage(1);
        wizard.SetFailedDownloads({name, "report.pdf"});
        // The names are joined by a comma and a space, and the plain second one shows that markup
        // in the first does not swallow what follows.
        EXPECT_TRUE(ShownRichText(wizard.labelText->text()).contains(name + ", report.pdf"));
    }
}
