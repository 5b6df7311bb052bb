// Names from peers and files in what the main window shows of its sharing
// and receiving: the share-created note, the question before a share stops,
// the notices of received, sent and pushed packages, the list of who
// received a share, and the notice and box of an invalid link in debug
// mode. Each shows the name as it is, whatever markup it holds.
#include <QDir>
#include <QFile>

#include "hostiletext.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "notificationmanager.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "transferslotmanager.h"

namespace
{
using HostileNamesInTheWindow = MainWindowTest;

bool AnyShows(const QStringList& texts, const QString& name, QString (*shown)(const QString&))
{
    for (const QString& text : texts)
        if (shown(text).contains(name))
            return true;
    return false;
}

QStringList BoxTexts(const ModalAnswerer& answerer)
{
    return answerer.Boxes().isEmpty() ? QStringList() : answerer.Boxes().last().texts;
}
}  // namespace

TEST_F(HostileNamesInTheWindow, SharingAndReceivingShowThemAsTheyAre)
{
    Window();
    m_Web->Reply("/linker.php", 200, "abc");
    SettingsManager::PropBag()->DebugMode = true;
    for (const QString& name : HostileNames()) {
        SCOPED_TRACE(name.toStdString());
        // A share of a file of that name: the note (rich text by design), then
        // the question before it stops.
        const QString path = TestEnvironment::Root() + "/files/" + name + ".txt";
        QDir().mkpath(TestEnvironment::Root() + "/files");
        ASSERT_TRUE(WriteAll(path, "data"));
        ModalAnswerer answerer;
        answerer.Escape();
        ShareLink* share = m_Window->ProcessShareFilesAction({path}, nullptr);
        ASSERT_NE(share, nullptr);
        ASSERT_TRUE(answerer.WaitAnswered(1));
        EXPECT_TRUE(AnyShows(BoxTexts(answerer), "\"" + name + ".txt\" was added", ShownRichText))
            << BoxTexts(answerer).join(" | ").toStdString();
        answerer.Click("Yes");
        m_Window->CancelShare(share);
        ASSERT_TRUE(answerer.WaitAnswered(2));
        EXPECT_TRUE(AnyShows(BoxTexts(answerer), "stop sharing \"" + name + ".txt\"?", ShownText))
            << BoxTexts(answerer).join(" | ").toStdString();

        // A link that is not valid, in debug mode: the notice of the links
        // taken and the box name it.
        qDeleteAll(NotificationManager::_PropBag->Notifications);
        NotificationManager::_PropBag->Notifications.clear();
        m_Web->Reply("/unlinker.php", 200, "fn=" + name);
        answerer.Click("OK");
        const QString link = "http://" + m_Web->HostPort() + "/fl.php?ID=" + name;
        m_Window->ProcessLinks({link});
        ASSERT_TRUE(answerer.WaitAnswered(3));
        EXPECT_TRUE(AnyShows(BoxTexts(answerer), name, ShownText)) << BoxTexts(answerer).join(" | ").toStdString();
        ASSERT_EQ(NoticeTexts().size(), 1);
        EXPECT_TRUE(ShownRichText(NoticeTexts()[0]).endsWith(link)) << NoticeTexts()[0].toStdString();

        // Notices: a package from a peer of that name waiting for approval,
        // received, and one sent to that peer, who goes on the share's list.
        qDeleteAll(NotificationManager::_PropBag->Notifications);
        NotificationManager::_PropBag->Notifications.clear();
        TransferSlot* pushed = AddSlot(SV::Download, 41, SV::PENDING, {name + ".txt"});
        pushed->PeerName = name;
        m_Window->ShowApproveRejectNotification(pushed);
        TransferSlot* received = AddSlot(SV::Download, 42, SV::COMPLETED, {name + ".txt", "b.txt"});
        received->PeerName = name;
        auto* sentShare = new ShareLink;
        ShareLinkManager::Container()->ShareLinks.append(sentShare);
        TransferSlot* sent = AddSlot(SV::Upload, 43, SV::COMPLETED, {name + ".txt"});
        sent->PeerName = name;
        sent->ShareUID = sentShare->ShareUID;
        ASSERT_TRUE(PassUntil([&] { return TransferSlotManager::UploadsContainer()->TransferSlots.isEmpty(); }));
        ASSERT_TRUE(PassUntil([&] { return TransferSlotManager::DownloadsContainer()->TransferSlots.size() == 1; }));
        QStringList notices;
        for (const QString& notice : NoticeTexts())
            notices << ShownRichText(notice);
        notices.sort();
        ASSERT_EQ(notices.size(), 3);
        EXPECT_TRUE(notices[0].startsWith("\"" + name + ".txt\" and \"b.txt\" received")) << notices[0].toStdString();
        EXPECT_TRUE(notices[1].startsWith("\"" + name + ".txt\" sent")) << notices[1].toStdString();
        EXPECT_TRUE(notices[2].startsWith("Do you approve receiving \"" + name + ".txt\" (")) << notices[2].toStdString();
        EXPECT_TRUE(notices[2].endsWith(" from " + name + "?")) << notices[2].toStdString();
        ASSERT_EQ(sentShare->Recipients.size(), 1);
        EXPECT_TRUE(ShownRichText(sentShare->Recipients[0]).startsWith(name + " ("));
        TransferSlotManager::DownloadsContainer()->DeleteTransferSlot(pushed);
        EXPECT_EQ(answerer.Unexpected(), 0);
    }
    SettingsManager::PropBag()->DebugMode = false;
}
