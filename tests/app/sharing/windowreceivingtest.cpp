// The main window's receiving side against the fake library and the web
// stand-in: links the user opens, the senders' transfer links, file
// information, contact cards and contact links.
#include <QDir>
#include <QFile>
#include <QTest>

#include "cfake.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "nativemethods.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "testclock.h"
#include "transferlink.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace {

// Calls the main window's link and message handlers directly, as the library or the user would,
// and checks the download slots, contacts, recorded library calls, web requests and message boxes
// that result. LinkText produces the incoming links, so a test varies just the sender, the
// package, the share and the two flags. Downloads and contacts live in containers reached through
// static calls, and the tests look there for the outcome. A message box holds up the call that
// opens it, so its answer is given to the ModalAnswerer before that call.
const QUuid kSender("{5e000000-0000-4000-8000-0000000000a1}");

// A link as the sender's library writes it.
QString LinkText(const QUuid& from, const QUuid& package, const QUuid& share, bool published, bool requested)
{
    // The link starts with this user's own id and Anna Berg's name; the next two calls put the
    // sender's id and name in their place.
    TransferLink link(SettingsManager::MyGUID(), "Anna Berg", "anna@example.org", QString(), QString());
    TLSetFromUserUID(link.Handle, NativeMethods::Bytes(from));
    NativeMethods::TLSetFromUserName_(link.Handle, "Sam");
    if (!package.isNull())
        TLSetPackageGuid(link.Handle, NativeMethods::Bytes(package));
    // Set even when null. The first test shows the outcome: a slot made from a link with a null
    // share takes the package id as its share id.
    TLSetShareUID(link.Handle, NativeMethods::Bytes(share));
    TLSetPublished(link.Handle, published);
    // Together the flags choose the path: published and requested is the answer to a request,
    // published alone is a link pushed by the sender.
    TLSetRequested(link.Handle, requested);
    // The file gets a new id on each call, so two links for the same package differ in text and
    // can only be matched by their package.
    link.AddFile(QUuid::createUuid(), "/s/a.txt", "a.txt", 5);
    char text[SVS_TEXT_BUFFER_SIZE] = {0};
    TLToString(link.Handle, text);
    return QString::fromUtf8(text);
}

class WindowReceiving : public MainWindowTest
{
protected:
    // The list is a copy but its pointers lead to the container's own slots, so a slot kept by a
    // test shows later changes.
    QList<TransferSlot*> Downloads() const { return TransferSlotManager::DownloadsContainer()->TransferSlots; }
};

}  // namespace

TEST_F(WindowReceiving, ShortLinkBecomesARequestAndAPlaceholderThatTheAnswerFills)
{
    Window();
    const QUuid package = QUuid::createUuid();
    // The web service answers the short link with the full link text, neither published nor
    // requested.
    m_Web->Reply("/unlinker.php", 200, LinkText(kSender, package, QUuid(), false, false));
    EXPECT_TRUE(m_Window->AddDownload("http://" + m_Web->HostPort() + "/fl.php?ID=xyz"));
    EXPECT_EQ(RequestsWith("/unlinker.php?ID=xyz").size(), 1);
    EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 1);
    ASSERT_EQ(Downloads().size(), 1);
    TransferSlot* placeholder = Downloads()[0];
    EXPECT_EQ(placeholder->TransferUID, package);
    // The sender's answer names this share id, which is how it finds the placeholder.
    EXPECT_EQ(placeholder->ShareUID, placeholder->TransferUID);
    EXPECT_EQ(placeholder->PeerUID, kSender);
    EXPECT_FALSE(placeholder->PendingApproval);
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    // Writes the placeholder to disk under its present id, so that the change of file name can be
    // checked after the answer.
    downloads->CommitChanges();
    const QString oldFile = downloads->Directory + "/" + package.toString() + downloads->Extension;
    ASSERT_TRUE(QFile::exists(oldFile)) << oldFile.toStdString();

    // The sender's answer: a new package naming the placeholder's share.
    const QUuid answer = QUuid::createUuid();
    // The share argument is the first package's id, the one the placeholder holds; only the
    // package id is new.
    m_Window->on_TransferLinkReceived(LinkText(kSender, answer, package, true, true));
    ASSERT_EQ(Downloads().size(), 1);
    // Read through the pointer taken before the answer: the same slot was filled, not replaced by
    // a new one.
    EXPECT_EQ(placeholder->TransferUID, answer);
    // The stored file is named by the transfer id, so a file left under the old id would be a
    // second record of the same download.
    EXPECT_FALSE(QFile::exists(oldFile));
    EXPECT_TRUE(QFile::exists(downloads->Directory + "/" + answer.toString() + downloads->Extension));
    EXPECT_EQ(CountCalls("SVSInitiateDownload"), 1);

    // The same package again is ignored, requested or not.
    m_Window->on_TransferLinkReceived(LinkText(kSender, answer, package, true, true));
    // Without the requested flag this would look like a pushed link, which adds a slot in
    // PushedLinkWaitsForApproval; the known package id prevents that here.
    m_Window->on_TransferLinkReceived(LinkText(kSender, answer, package, true, false));
    EXPECT_EQ(Downloads().size(), 1);
}

TEST_F(WindowReceiving, PushedLinkWaitsForApproval)
{
    Window();
    const QUuid package = QUuid::createUuid();
    m_Window->on_TransferLinkReceived(LinkText(kSender, package, package, true, false));
    ASSERT_EQ(Downloads().size(), 1);
    // The user did not ask for this link, so it needs consent, unlike the placeholder in the test
    // above, which came from the user's own request.
    EXPECT_TRUE(Downloads()[0]->PendingApproval);
    EXPECT_EQ(Downloads()[0]->TransferUID, package);
    // A requested link for which no placeholder waits is dropped.
    m_Window->on_TransferLinkReceived(LinkText(kSender, QUuid::createUuid(), QUuid::createUuid(), true, true));
    EXPECT_EQ(Downloads().size(), 1);
}

TEST_F(WindowReceiving, LinksThatAreNotDownloaded)
{
    Window();
    ModalAnswerer answerer;
    // Not a link; a link without its package.
    answerer.Escape();
    EXPECT_FALSE(m_Window->AddDownload("nonsense"));
    answerer.Escape();
    EXPECT_FALSE(m_Window->AddDownload("pp=AAAAAAAAAAAAAAAAAAAAAA%3d%3d&fn=a.txt"));
    EXPECT_TRUE(answerer.AllTexts().contains("is not valid")) << answerer.AllTexts().toStdString();
    // The lookup fails: nothing is added.
    m_Web->Reply("/unlinker.php", 404, "");
    answerer.Escape();
    EXPECT_FALSE(m_Window->AddDownload("http://" + m_Web->HostPort() + "/fl.php?ID=gone"));
    EXPECT_EQ(RequestsWith("/unlinker.php?ID=gone").size(), 1);
    // One box each for the text that is no link, the link without a package and the failed lookup.
    EXPECT_EQ(answerer.Boxes().size(), 3);
    // Has to be checked before the next step: AllTexts also holds the texts of earlier boxes, and
    // one's own link brings this very wording.
    EXPECT_FALSE(answerer.AllTexts().contains("same client"));
    // One's own link.
    answerer.Escape();
    EXPECT_FALSE(m_Window->AddDownload(LinkText(SettingsManager::MyGUID(), QUuid::createUuid(), QUuid(), false, false)));
    EXPECT_TRUE(answerer.AllTexts().contains("You cannot send and receive the file with the same client."));
    EXPECT_TRUE(Downloads().isEmpty());

    // The same link twice within 30 s: nothing new and no box; later the box.
    const QString link = LinkText(kSender, QUuid::createUuid(), QUuid(), false, false);
    EXPECT_TRUE(m_Window->AddDownload(link));
    // The count is taken after the first, successful call, so a box opened by the repeat would
    // show as a difference.
    const int boxes = answerer.Boxes().size();
    EXPECT_FALSE(m_Window->AddDownload(link));
    EXPECT_EQ(answerer.Boxes().size(), boxes);
    // 31000 ms takes the test's clock just past the 30 s limit without a real wait.
    TestClock::Advance(31000);
    answerer.Click("Close");
    EXPECT_FALSE(m_Window->AddDownload(link));
    EXPECT_TRUE(answerer.AllTexts().contains("You are already receiving this."));
    // Three calls with the same link have left one slot.
    EXPECT_EQ(Downloads().size(), 1);
    EXPECT_EQ(answerer.Unexpected(), 0);
}

TEST_F(WindowReceiving, FileInformationOncePerFile)
{
    Window();
    const QUuid package = QUuid::createUuid();
    m_Window->on_TransferLinkReceived(LinkText(kSender, package, package, true, false));
    ASSERT_EQ(Downloads().size(), 1);
    // The new file is counted against this number, as the link may already have brought files of
    // its own.
    const int before = Downloads()[0]->Files.size();
    const QUuid file = QUuid::createUuid();
    m_Window->on_TransferFileInfoRecieved(package, file, "b.txt", 9);
    // The same file id a second time must not add a second entry.
    m_Window->on_TransferFileInfoRecieved(package, file, "b.txt", 9);
    // No slot has this package id, so the information has nowhere to go and the known download
    // stays as it is.
    m_Window->on_TransferFileInfoRecieved(QUuid::createUuid(), file, "b.txt", 9);
    EXPECT_EQ(Downloads()[0]->Files.size(), before + 1);
}

TEST_F(WindowReceiving, ContactCards)
{
    Window();
    const QUuid bo = QUuid::createUuid();
    const QString card = "ID=" + bo.toString() + "&Name=Bo&Email=bo@example.org";
    // Drops the calls recorded so far, so the count below belongs to this message alone.
    cfake::ClearCalls();
    m_Window->on_UserMessageRecieved(bo, "CONTACT|" + card);
    ASSERT_NE(UserContactManager::Container()->GetContact(bo), nullptr);
    EXPECT_EQ(CountCalls("SVSRequestUserInfo"), 1) << "no picture: the full card is asked for";
    cfake::ClearCalls();
    // With an image field in the card, even one reading (null), nothing further is asked for.
    m_Window->on_UserMessageRecieved(bo, "CONTACT|" + card + "&image=(null)");
    EXPECT_EQ(CountCalls("SVSRequestUserInfo"), 0);
    // A card about someone else than its sender counts for nothing.
    const QUuid cy = QUuid::createUuid();
    m_Window->on_UserMessageRecieved(bo, "CONTACT|ID=" + cy.toString() + "&Name=Cy&Email=cy@example.org");
    // The same false card in the other form, fields parted by bars without the CONTACT prefix; the
    // check on the sender must hold for both.
    m_Window->on_UserMessageRecieved(bo, cy.toString() + "|Cy|cy@example.org|");
    EXPECT_EQ(UserContactManager::Container()->GetContact(cy), nullptr);
}

TEST_F(WindowReceiving, ContactLinks)
{
    Window();
    const QUuid dee = QUuid::createUuid();
    // A link may carry the id as 32 plain hex digits or with dashes, and both must lead to the
    // same contact.
    for (const QString& id : {dee.toString(QUuid::Id128), dee.toString(QUuid::WithoutBraces)}) {
        // Without this the second round would find the contact made by the first and prove nothing
        // about its own id form.
        UserContactManager::Container()->RemoveContact(dee);
        cfake::ClearCalls();
        m_Window->AddContactFromLink("http://h/Contact/?ID=" + id + "&Name=Dee+Ann&Email=dee%40example.org");
        UserContact* contact = UserContactManager::Container()->GetContact(dee);
        ASSERT_NE(contact, nullptr) << id.toStdString();
        // The plus sign in the link stands for a blank, and %40 in the address for the at sign.
        EXPECT_EQ(contact->UserName, "Dee Ann");
        EXPECT_EQ(contact->UserEmail, "dee@example.org");
        EXPECT_EQ(CountCalls("SVSRequestUserInfo"), 1);
        // Adding a contact also sends that user one message, besides the request for their
        // information.
        EXPECT_EQ(CountCalls("SVSSendUserQueuedMessage"), 1);
    }
    ModalAnswerer answerer;
    answerer.Escape();
    // The id is this user's own, so a box must refuse it.
    m_Window->AddContactFromLink("http://h/Contact/?ID=" + SettingsManager::MyGUID().toString(QUuid::Id128) +
                                 "&Name=Me&Email=me%40example.org");
    EXPECT_TRUE(answerer.AllTexts().contains("You cannot add yourself as a contact!"));
}

// With 100 MiB or less free the new download waits paused for the disk and
// the next tick shows the disk-full notice.
TEST_F(WindowReceiving, NoRoomPausesTheNewDownload)
{
    Window();
    // The free space in bytes that the test pretends: 50 MiB, half of the limit.
    s_Free = 50ull * 1024 * 1024;
    // Lack of room is no refusal: the link is accepted and the slot is made, but paused.
    EXPECT_TRUE(m_Window->AddDownload(LinkText(kSender, QUuid::createUuid(), QUuid(), false, false)));
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(Downloads()[0]->PauseReason, SV::DiskFull);
    EXPECT_EQ(m_Window->PendingDiskNotice(), 2);
}

// A package still in the inbox: asked again after 30 s; Yes receives it again.
TEST_F(WindowReceiving, ReceivedBeforeAsksFirst)
{
    Window();
    const QUuid package = QUuid::createUuid();
    std::unique_ptr<TransferSlot> old(NewSlot(SV::Download));
    auto* entry = new InboxEntry(old.get());
    // The link below has a null share, so its package id serves as share id; the entry carries the
    // same id to count as the earlier reception.
    entry->ShareUID = package;
    // 60000 ms ago, well beyond the 30 s within which a repeat is not asked about.
    entry->TransferCreatedDateTime = TestClock::Now() - 60000;
    InboxEntryManager::Container()->InboxEntries.append(entry);
    ModalAnswerer answerer;
    answerer.Click("No");
    EXPECT_FALSE(m_Window->AddDownload(LinkText(kSender, package, QUuid(), false, false)));
    answerer.Click("Yes");
    // The refusal left no trace that would block a later try: the question comes again, and Yes
    // adds the download.
    EXPECT_TRUE(m_Window->AddDownload(LinkText(kSender, package, QUuid(), false, false)));
    EXPECT_EQ(answerer.Boxes().size(), 2);
    EXPECT_TRUE(answerer.AllTexts().contains("It was already received in the past. Continue anyway?"));
    // Just the slot from the second try; the No added none.
    EXPECT_EQ(Downloads().size(), 1);
}
