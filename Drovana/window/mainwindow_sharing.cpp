// The sending side of the main window: shares made from paths, their links
// on the clipboard or in a mail, stopping shares, the share menu, and the
// uploads of a share to contacts and to receivers who ask for it.
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDebug>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include "commandintake.h"
#include "dmessagebox.h"
#include "filenamelist.h"
#include "guidetip.h"
#include "mailcompose.h"
#include "mainwindow.h"
#include "notificationmanager.h"
#include "nativemethods.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharecreateddialog.h"
#include "sharefiles.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sharesform.h"
#include "sendtocontactdialog.h"
#include "sv.h"
#include "sysutils.h"
#include "tranafermanager.h"
#include "transferlink.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "ui_mainwindow.h"
#include "usercontact.h"
#include "usercontactmanager.h"
#include "usersform.h"

// Shown in a box by the upload methods when the transfer manager does not start an upload. A
// request from a receiver writes it to the debug log instead, since nobody at this end is waiting
// for an answer.
const char MainWindow::kConnectionError[] =
    "There was an error connecting the server. Please try again. \nIf the problem continues please contact us.";

namespace {

// The menu actions carry no share of their own: they work on the one the shares view reports as
// hovered at the moment they run. The result can be null, so each caller tests it before use.
ShareLink* HoveredShare(Ui::MainWindow* ui)
{
    return ui->SharesView->GetHoverItemShareLink();
}

// The share's files into a link, each under a fresh file id. A share made
// before names were checked may hold one that some receivers refuse, and
// with it the whole package: that file is left out, and its name returned.
QStringList AddShareFiles(TransferLink* link, ShareLink* share)
{
    QStringList leftOut;
    for (ShareLinkFile* file : share->Files) {
        // A file goes out under its ShareName if it has one, otherwise under its path relative to
        // the base folder. The name test below looks at this same string, so the name that is
        // checked is the name that is offered.
        const QString name = file->ShareName.isEmpty() ? file->RelativePath : file->ShareName;
        if (!SV::NameEveryReceiverTakes(name)) {
            leftOut.append(name);
            continue;
        }
        // The two path parts are joined with nothing between them, so one of them must bring the
        // separator: "/home/a/" and "b/c.txt" give "/home/a/b/c.txt". The path on disk is built
        // from RelativePath even when ShareName gives the file another name for the receiver.
        link->AddFile(QUuid::createUuid(), share->BaseFolder + file->RelativePath, name, file->Size);
    }
    return leftOut;
}

// Every upload of a share knows the folder of its files, so that its slot
// and its history entry point at the files themselves.
void SetShareOfLink(TransferLink* link, ShareLink* share)
{
    // The folder is set on the C++ object alone, while ShareUID and URL go both to the object and
    // to the native handle behind it. Each pair must stay equal, and the callers set them before
    // they start the upload.
    link->ShareFolder = share->BaseFolder;
    link->ShareUID = share->ShareUID;
    TLSetShareUID(link->Handle, NativeMethods::Bytes(link->ShareUID));
    link->URL = share->URL();
    NativeMethods::TLSetURL_(link->Handle, link->URL);
}

// Names up to three items in full; from four on it names two and counts the rest, so that the
// sentence stays short. Four items a, b, c, d give "a, b and 2" followed by othersWord, which has
// to bring its own leading space. An empty list gives an empty string.
QString QuotedList(const QStringList& items, bool quote, const QString& othersWord)
{
    auto q = [quote](const QString& text) { return quote ? "\"" + text + "\"" : text; };
    switch (items.size()) {
    case 0:
        return QString();
    case 1:
        return q(items[0]);
    case 2:
        return q(items[0]) + " and " + q(items[1]);
    case 3:
        return q(items[0]) + ", " + q(items[1]) + " and " + q(items[2]);
    default:
        return q(items[0]) + ", " + q(items[1]) + " and " + QString::number(items.size() - 2) + othersWord;
    }
}

}  // namespace

// A pop-up, not a box: the share goes ahead with the rest meanwhile (or
// was refused, and nothing waits for an answer).
void MainWindow::TellLeftOutOfShare(const QStringList& leftOut, bool anyShared)
{
    // The text builder decides whether there is anything to tell. Callers can therefore pass their
    // list on without testing it first, and an empty text ends the call without a notification.
    const QString text = LeftOutOfShareText(leftOut, anyShared);
    if (text.isEmpty())
        return;
    qWarning() << "<MainWindow::TellLeftOutOfShare>" << leftOut;
    NotificationManager::ShowNotification(TrayRect(), Notification::Warning, text, -1);
}

// Called once the slot has been made and added, because the notice takes the file names, the peer
// and the TransferUID from the slot. It only informs: the slot stays in the list, and a caller
// that must also tell the receiver repeats the size test itself.
void MainWindow::TellIfOfferTooBig(TransferSlot* slot, TransferLink* link)
{
    if (SVSLinkOfferFits(link->Handle))
        return;
    QStringList names;
    for (const TransferSlotFile* file : slot->Files)
        names << file->FileName;
    const QString peer = slot->PeerName.isEmpty() ? tr("the receiver") : slot->PeerName;
    // Both values go in through one arg() call, which fills the two places in a single pass. With
    // two chained calls, a file name that contains "%2" would be taken for the place of the peer's
    // name.
    const QString text =
        tr("%1 could not be sent to %2: with the names of its files and your message, the offer is too long to go "
           "out. Send fewer files at a time, or a shorter message.")
            .arg(FileNameList::Quoted(names, tr("The share")), peer);
    qWarning() << "<MainWindow::TellIfOfferTooBig>" << slot->TransferUID.toString() << names.size() << "files";
    // The property bag is created on first need, so it has to be tested before each direct use
    // like the one below.
    if (!NotificationManager::_PropBag)
        NotificationManager::CreatePropertyBagInstance();
    // File names and the peer's name may contain characters such as "<" or "&", so the finished
    // text is escaped to show them as they are. Passing the TransferUID ties the notice to this
    // transfer.
    NotificationManager::_PropBag->ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(text),
                                                    slot->TransferUID, QString(), -1);
}

// Makes one share of the paths and then takes one of two ways: with a contact it starts an upload
// to that contact, without one it puts the link on the clipboard and shows it. Returns null if the
// walk was stopped or no file was found. Otherwise the share returned is already in the
// container's list, so the caller must not delete it.
ShareLink* MainWindow::ProcessShareFilesAction(const QStringList& paths, UserContact* contact, const QUuid& shareUid)
{
    // The wait cursor is stacked and the wait state switched on, so each way out from here must
    // undo both. The early return for a stopped walk does it on its own, as it never reaches the
    // common pair further down.
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    InitWaitState(true);
    QList<QFileInfo> files;
    QStringList names;
    QStringList leftOut;
    ShareLink* share = nullptr;
    {
        // The files are found and added to the share in one walk, which the
        // user can stop until the share is made. The user waits for it: an
        // add-on that hangs up while it runs inside that add-on's walk (a
        // click during its link's lookup) does not stop it.
        const SV::ShareWalk walk([] { return true; });
        // CreateShareWithLink runs only if the preparation succeeded and found files, so share
        // stays null for a selection of empty folders. The names left out are collected on the
        // side and reported after the walk is over.
        if (PrepareFileInfoList(paths, files, names, &leftOut) && !files.isEmpty())
            share = CreateShareWithLink(files, names, "<ProcessSendFileAction>", shareUid);
        // A quit or the user stopped the walk: nothing to share or to say.
        if (SV::ShareWalk::Stopped()) {
            // The share has not been put into the container yet, so this method still owns it and
            // has to free it. It may also be null here, which delete accepts.
            delete share;
            InitWaitState(false);
            QApplication::restoreOverrideCursor();
            return nullptr;
        }
    }
    // The second argument says whether anything remains to be shared, as the wording depends on
    // it. The call stands after the stop test, so that a walk the user broke off leaves no notice
    // behind.
    TellLeftOutOfShare(leftOut, !files.isEmpty());
    if (files.isEmpty()) {
        // What was left out is named above, with the reasons. The box only
        // tells: opened, not waited in, so that nothing waits for its click.
        if (leftOut.isEmpty())
            OpenBoxThatTells(new DMessageBox(DMessageBox::Warning, QString(),
                                             tr("Sorry, you can not share empty folders."), DMessageBox::Ok, this));
    } else {
        ShareLinkManager* shares = ShareLinkManager::Container();
        // The share is appended before the signal goes out, so that listeners already find it in
        // the list, and the change is committed last. From here on the container holds the share.
        shares->ShareLinks.append(share);
        emit shares->ShareLinkAdded(share);
        shares->CommitChanges();
    }
    InitWaitState(false);
    QApplication::restoreOverrideCursor();
    if (!share)
        return nullptr;

    // The share is kept and returned even if the upload to the contact does not start; started
    // decides only about the tip. The slots are committed in both cases, and the method ends here
    // without touching the clipboard.
    if (contact) {
        InitWaitState(true);
        const bool started = AddUploadToContact(share, contact, QString());
        TransferSlotManager::UploadsContainer()->CommitChanges();
        InitWaitState(false);
        if (started)
            ui->ContactsView->ShowGotItTip(contact);
        UpdateAndSendSharesStatistics(0, contact->UID);
        ServiceUtils::SendGUIStatistics(912);
        return share;
    }

    if (ProductTourTip && ProductTourTip->isVisible())
        ProductTourTip->close();
    // Brings the first page and its first tab to the front, so that the user sees the main view
    // behind the dialog that follows.
    ui->stackedWidget->setCurrentIndex(0);
    ui->tabWidget->setCurrentIndex(0);
    QApplication::clipboard()->setText(share->URL());
    UpdateAndSendSharesStatistics(0, QUuid());
    ServiceUtils::SendGUIStatistics(911);
    const QString text =
        share->Files.size() > 1
            ? tr("The files %1 were added to your shared files. <br>This is the link to the files: <br><span "
                 "style='font-size: 14px; font-weight:600; text-decoration: underline; "
                 "color:#0685ff;'>%2</span><br><b>The link was copied to your clipboard.</b><br><br>Share it anyway "
                 "(Email, Facebook, etc...)")
            : tr("The file %1 was added to your shared files. <br>This is the link to the file: <br><span "
                 "style='font-size: 14px; font-weight:600; text-decoration: underline; "
                 "color:#0685ff;'>%2</span><br><b>The link was copied to your clipboard.</b><br><br>Share it anyway "
                 "(Email, Facebook, etc...)");
    // It only tells: open, not waited for, so that work handed over meanwhile
    // goes on rather than waiting for its click.
    auto* dialog = new ShareCreatedDialog(this);
    // File names and the link are escaped because the text around them is markup. They are filled
    // in by one two-argument arg() call, so a "%2" inside a file name is not replaced by the link.
    dialog->SetText(text.arg(RichText::Escaped(share->GetFormatedFileNamesString()), RichText::Escaped(share->URL())));
    OpenBoxThatTells(dialog);
    return share;
}

// Asks for the files first and then hands them to the overload that makes the share. Returns null
// if the user cancels, and otherwise whatever that overload returns. A null contact means that the
// link is copied instead of sent.
ShareLink* MainWindow::ProcessShareFilesAction(UserContact* contact)
{
    if (ProductTourTip && ProductTourTip->isVisible()) {
        if (ProductTourTip->Id() == 1)
            ProductTourTip->close();
        else
            ProductTourTip->AutoHideTriger();
    }
    // The file dialog runs its own event loop, in which timers go on firing, so the command timer
    // is halted while it is open. It is started again before the test for a cancelled dialog,
    // since otherwise a cancel would leave it stopped, and only once the window is initialized.
    CommandTimer->stop();
    const QStringList files =
        QFileDialog::getOpenFileNames(this, tr("Select one or more files to share"), SettingsManager::LastOpenFileFolder(), "");
    if (Initialized)
        CommandTimer->start();
    if (files.isEmpty())
        return nullptr;
    // The folder of the first file is remembered as the starting point of the next dialog. A
    // cancelled dialog has already returned above and leaves the old folder in place.
    SettingsManager::SetLastOpenFileFolder(SV::GetFilePath(files.first()));
    return ProcessShareFilesAction(files, contact);
}

void MainWindow::on_toolButtonShareFiles_clicked()
{
    // The cast gives the null pointer a type, which selects the overload that opens the file
    // dialog. Null also means that there is no contact, so the result is a link on the clipboard.
    ProcessShareFilesAction(static_cast<UserContact*>(nullptr));
}

void MainWindow::on_actionShare_files_triggered()
{
    ServiceUtils::SendGUIStatistics(1);
    ProcessShareFilesAction(static_cast<UserContact*>(nullptr));
}

void MainWindow::CancelShare(ShareLink* share)
{
    if (!share)
        return;
    const QString question = tr("Are you sure you want to stop sharing %1?").arg(share->GetFormatedFileNamesString());
    DMessageBox box(QPixmap(":/NotificationIcon/Error"), QString(), RichText::Plain(question),
                    DMessageBox::Yes | DMessageBox::No, this);
    if (box.exec() == 0)
        return;
    TransferSlotManager* uploads = TransferSlotManager::UploadsContainer();
    // The id is copied so that the loop can match slots without going through the share. The loop
    // walks a copy of the list because ending a transfer changes the original, and it asks whether
    // a slot is still listed before reading any of its fields.
    const QUuid shareUid = share->ShareUID;
    // Each end may take in the reports of other ends, which leave the list.
    for (TransferSlot* slot : QList<TransferSlot*>(uploads->TransferSlots))
        if (uploads->TransferSlots.contains(slot) && slot->ShareUID == shareUid)
            FinishTransferNow(slot, false);
    // The share goes after its uploads have been ended, and its pointer must not be used past this
    // call. Both containers are committed, as both lists may have changed.
    ShareLinkManager::Container()->DeleteShareLink(share);
    ShareLinkManager::Container()->CommitChanges();
    uploads->CommitChanges();
    ServiceUtils::SendGUIStatistics(910);
}

void MainWindow::CheckShareLink(ShareLink*) {}

void MainWindow::on_actionShareCopyLink_triggered()
{
    ShareLink* share = HoveredShare(ui);
    if (!share)
        return;
    QApplication::clipboard()->setText(share->URL());
    ServiceUtils::SendGUIStatistics(913);
    DMessageBox::information(this, QString(), tr("The link was copied to your clipboard."));
}

void MainWindow::on_actionShareViaFacebook_triggered()
{
    ShareLink* share = HoveredShare(ui);
    if (!share)
        return;
    const QString url = share->URL();
    // Only the part after the "?" is carried over to the Facebook page: a link ending in "?ID=7"
    // opens "/facebook/sendTo.php?id=7". The replacement is case-sensitive. A link without "?"
    // gives an empty query.
    const int question = url.indexOf('?');
    QString query = question < 0 ? QString() : url.mid(question + 1);
    query.replace("ID=", "id=");
    const QString page = "http://" + ServiceUtils::Host(ServiceUtils::MainHost) + "/facebook/sendTo.php?" + query;
    QDesktopServices::openUrl(QUrl(page, QUrl::TolerantMode));
    ServiceUtils::SendGUIStatistics(922);
}

void MainWindow::on_ShareServiceMenu_aboutToShow()
{
    // The entries are added on the first opening only, as the menu keeps them; adding them each
    // time would repeat the separator. What follows runs on every opening, because contacts and
    // mail clients can change in between.
    if (ShareServiceMenu->actions().isEmpty()) {
        ShareServiceMenu->addAction(ui->actionShareCopyLink);
        ShareServiceMenu->addSeparator();
        for (QAction* action : {ui->actionShareViaFacebook, ui->actionShareViaGmail, ui->actionShareViaHotmail,
                                ui->actionShareViaYahoo, ui->actionShareViaOutlook, ui->actionShareViaOutlookExpress,
                                ui->actionShareViaLiveMail, ui->actionShareViaWindowsMail,
                                ui->actionShareViaDefaultMailClient})
            ShareServiceMenu->addAction(action);
    }
    ui->actionShareWithKnownUser->setEnabled(!UserContactManager::Container()->Contacts.isEmpty());
    const QString clients = SysUtils::GetInstalledMailClientsString();
    qDebug() << "<GetInstalledEmailClientStrings> " << clients;
    // The installed clients come as one string, so each entry is shown if its client's name occurs
    // somewhere in it. "Windows Mail" does not match inside "Windows Live Mail", so those two are
    // told apart.
    ui->actionShareViaOutlook->setVisible(clients.contains("Microsoft Outlook"));
    ui->actionShareViaOutlookExpress->setVisible(clients.contains("Outlook Express"));
    ui->actionShareViaLiveMail->setVisible(clients.contains("Windows Live Mail"));
    ui->actionShareViaWindowsMail->setVisible(clients.contains("Windows Mail"));
    const QString defaultClient = "Mail Client";
    ui->actionShareViaDefaultMailClient->setText("Share via " + defaultClient + " (Default)");
    const QStringList desktopClients{"Microsoft Outlook", "Outlook Express", "Windows Live Mail", "Windows Mail"};
    // The default entry is hidden when the default client is one of the four that have an entry of
    // their own. With "Mail Client" it is shown, and reads "Share via Mail Client (Default)".
    ui->actionShareViaDefaultMailClient->setVisible(!desktopClients.contains(defaultClient, Qt::CaseInsensitive));
}

void MainWindow::UpdateAndSendSharesStatistics(int type, const QUuid& id)
{
    // The count is tested before the counters below are raised, so an action that finds it at zero
    // is the one that gets reported. Type 0 raises the outbound counter and any other type the
    // inbound one; both are saved at once.
    if (SettingsManager::ShareActionsCount() == 0)
        ServiceUtils::SendShareStatistics(id, type);
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    if (type != 0)
        ++bag->InboundSharesCount;
    else
        ++bag->OutboundSharesCount;
    SettingsManager::Save();
}

// Mail and web mail: a compose page with the share's names and link.
void MainWindow::ShareViaMail(int service)
{
    ShareLink* share = HoveredShare(ui);
    if (!share)
        return;
    // The number must be a value of MailCompose::Service, as it is cast without a range test. The
    // slots below pass the constants of that enum, and the same value selects both the compose
    // page and the statistic code.
    const auto kind = MailCompose::Service(service);
    QDesktopServices::openUrl(MailCompose::ComposeUrl(kind, share->GetFormatedFileNames(),
                                                      share->GetFormatedFileNamesString(), share->URL()));
    ServiceUtils::SendGUIStatistics(MailCompose::StatisticCode(kind));
}

void MainWindow::on_actionShareViaDefaultMailClient_triggered()
{
    ShareViaMail(MailCompose::DefaultMailClient);
}

void MainWindow::on_actionShareViaGmail_triggered()
{
    ShareViaMail(MailCompose::Gmail);
}

void MainWindow::on_actionShareViaHotmail_triggered()
{
    ShareViaMail(MailCompose::Hotmail);
}

void MainWindow::on_actionShareViaYahoo_triggered()
{
    ShareViaMail(MailCompose::Yahoo);
}

// The desktop mail clients are not present on this platform: only counted.
void MainWindow::on_actionShareViaOutlook_triggered()
{
    if (HoveredShare(ui))
        ServiceUtils::SendGUIStatistics(916);
}

void MainWindow::on_actionShareViaOutlookExpress_triggered()
{
    if (HoveredShare(ui))
        ServiceUtils::SendGUIStatistics(915);
}

void MainWindow::on_actionShareViaLiveMail_triggered()
{
    if (HoveredShare(ui))
        ServiceUtils::SendGUIStatistics(917);
}

void MainWindow::on_actionShareViaWindowsMail_triggered()
{
    if (HoveredShare(ui))
        ServiceUtils::SendGUIStatistics(918);
}

// Uploads of a share to users.

bool MainWindow::AddUploadToContact(ShareLink* share, UserContact* contact, const QString& message)
{
    auto link = std::make_unique<TransferLink>(contact->UID, contact->UserName, contact->UserEmail, QString(), message);
    const QStringList leftOut = AddShareFiles(link.get(), share);
    // Counted on the native handle after the files were added, so it covers a share without files
    // as well as one whose names were all refused.
    const bool anyShared = TLGetFileCount(link->Handle) > 0;
    TellLeftOutOfShare(leftOut, anyShared);
    // Nothing to send is no connection error: the notice said why.
    if (!anyShared)
        return false;
    link->DeviceType = contact->DeviceType;
    TLSetPeerDeviceType(link->Handle, contact->DeviceType);
    SetShareOfLink(link.get(), share);
    // The slot is made only for an upload that was started, and is listed before the size of the
    // offer is tested. The contact's popularity rises with started uploads alone. The link is
    // owned by this method and freed when it returns.
    if (TransferManager::InitiateUploadToUser(link.get(), contact->UID)) {
        auto* slot = new TransferSlot(link.get(), SV::Upload, SV::NoPauseReason, false);
        AddTransfer(slot);
        TellIfOfferTooBig(slot, link.get());
        ++contact->Popularity;
        return true;
    }
    DMessageBox::information(this, QString(), tr(kConnectionError));
    return false;
}

bool MainWindow::SendToContact(ShareLink* share, const QStringList& contactUids, const QString& message)
{
    InitWaitState(true);
    for (const QString& text : contactUids) {
        // An id without a matching contact is passed over. The uploads are committed once after
        // the loop, and the result is true however the single uploads went; the overload that
        // takes one contact reports whether its upload started.
        if (UserContact* contact = UserContactManager::Container()->GetContact(QUuid(text)))
            AddUploadToContact(share, contact, message);
    }
    TransferSlotManager::UploadsContainer()->CommitChanges();
    InitWaitState(false);
    return true;
}

bool MainWindow::SendToContact(ShareLink* share, const QString& contactUid, const QString& message)
{
    return SendToContact(share, QStringList{contactUid}, message);
}

bool MainWindow::SendToContact(ShareLink* share, UserContact* contact, const QString& message)
{
    InitWaitState(true);
    const bool started = AddUploadToContact(share, contact, message);
    TransferSlotManager::UploadsContainer()->CommitChanges();
    InitWaitState(false);
    return started;
}

void MainWindow::on_actionShareWithKnownUser_triggered()
{
    ShareLink* share = HoveredShare(ui);
    if (!share)
        return;
    SendToContactDialog dialog(this);
    dialog.SetShareLink(share);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString message = dialog.plainTextEditMessage->toPlainText();
    SendToContact(share, dialog.GetCheckedContactUuids(), message);
}

// A receiver who opened one of this user's links asks for the share. The
// upload and a cancel go to the authenticated sender of the request, whom
// the link must name as its recipient.
void MainWindow::on_TransferRequestRecieved(const QUuid& fromUser, const QString& linkString)
{
    qDebug() << "<on_TransferRequestRecieved> From user UID:" << fromUser.toString() << " Link string:" << linkString;
    std::unique_ptr<TransferLink> request(TransferLink::FromString(linkString));
    if (!request) {
        qDebug() << "<on_TransferRequestRecieved> "
                 << "The link you have <a href=''>clicked </a> on is not valid. Please have another link sent to you in "
                    "order to receive your digital media.\n";
        return;
    }
    // The link string is supplied by the other side, so its recipient is compared with the sender
    // before anything is looked up. A mismatch ends here without an answer, while the failures
    // further down send one.
    if (request->ToUserUID != fromUser) {
        qWarning() << "<on_TransferRequestRecieved> recipient" << request->ToUserUID << "is not the sender; ignored";
        return;
    }
    qDebug() << "<on_TransferRequestRecieved> SEARCHING SHARE LINK UID:" << request->ShareUID.toString();
    ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(request->ShareUID);
    // A share missing from the container may still be waiting in the intake, which is asked to add
    // it now. Only if that fails too is the receiver told that there is nothing to get.
    if (!share && Intake)
        share = Intake->AddQueuedShare(request->ShareUID);
    if (!share) {
        qDebug() << "<on_TransferRequestMessageRecieved> SHARE LINK NOT FOUND SendTransferEvent Canceled";
        // The event carries the PackageGUID of the request and not that of a new link, because
        // that is the package the receiver is waiting for. The same holds for the other cancels
        // below.
        TransferManager::SendTransferEvent(fromUser, request->PackageGUID, 3, QString());
        return;
    }
    qDebug() << "<on_TransferRequestRecieved> SHARE LINK FOUND";
    // The upload gets a new link of its own: addressed to the sender of the request, with name,
    // e-mail, subject and message taken from the request, and with the files taken from the share
    // held here.
    auto link = std::make_unique<TransferLink>(fromUser, request->ToUserName, request->ToUserEmail,
                                               request->EmailSubject, request->EmailMessage);
    const QStringList leftOut = AddShareFiles(link.get(), share);
    TellLeftOutOfShare(leftOut, TLGetFileCount(link->Handle) > 0);
    if (TLGetFileCount(link->Handle) == 0) {
        // Nothing of it can be offered: the receiver is told, as for a share
        // that is gone, rather than sent an empty package.
        TransferManager::SendTransferEvent(fromUser, request->PackageGUID, 3, QString());
        return;
    }
    qDebug() << "<on_TransferRequestMessageRecieved> UPLOADING CLONED TRANSFER LINK TO CONTACT: "
             << link->ToUserUID.toString() << " " << link->ToUserName << " " << link->ToUserEmail;
    SetShareOfLink(link.get(), share);
    // Marked on the object and on the native handle alike, and before the upload is started, so
    // that it sets out as one the receiver asked for.
    link->Requested = true;
    TLSetRequested(link->Handle, true);
    if (!TransferManager::InitiateUploadToUser(link.get(), fromUser)) {
        qDebug() << "<on_TransferRequestMessageRecieved> " << kConnectionError;
        return;
    }
    qDebug() << "<on_TransferRequestMessageRecieved> ADD NEW CHILD TRANSFER";
    auto* slot = new TransferSlot(link.get(), SV::Upload, SV::NoPauseReason, false);
    AddTransfer(slot);
    TellIfOfferTooBig(slot, link.get());
    // Nothing of an offer too big goes out: the receiver, who asked for it,
    // would wait for it for good as from a sender offline.
    if (!SVSLinkOfferFits(link->Handle))
        TransferManager::SendTransferEvent(fromUser, request->PackageGUID, 3, QString());
    // The request has just come from this user, so the new slot is told at once that its peer is
    // online instead of waiting for a later sign. It has to be in the list by then.
    slot->OnPeerOnline();
    SVSRequestUserInfo(NativeMethods::Bytes(fromUser));
}

// Kept for receivers known only by e-mail; nothing calls them in this build.
bool MainWindow::SendToEmail(ShareLink* share, const QStringList& emails, const QString& subject,
                             const QString& message)
{
    InitWaitState(true);
    QString text = message;
    // The line breaks are turned into markup once, before the loop, so each address gets the same
    // text. Empty addresses are skipped.
    text.replace("\n", "<br>");
    for (const QString& email : emails)
        if (!email.isEmpty())
            AddUploadToEmail(share, QString(), email, subject, text);
    TransferSlotManager::UploadsContainer()->CommitChanges();
    InitWaitState(false);
    return true;
}

bool MainWindow::SendToEmail(ShareLink* share, const QString& email, const QString& subject, const QString& message)
{
    return SendToEmail(share, QStringList{email}, subject, message);
}

bool MainWindow::AddUploadToEmail(ShareLink* share, const QString& name, const QString& email, const QString& subject,
                                  const QString& message)
{
    // A receiver known by e-mail has no user id, so the link gets a null one and is started with
    // InitiateUpload, which takes no user, instead of InitiateUploadToUser.
    auto link = std::make_unique<TransferLink>(QUuid(), name, email, subject, message);
    const QStringList leftOut = AddShareFiles(link.get(), share);
    const bool anyShared = TLGetFileCount(link->Handle) > 0;
    TellLeftOutOfShare(leftOut, anyShared);
    if (!anyShared)
        return false;
    SetShareOfLink(link.get(), share);
    if (TransferManager::InitiateUpload(link.get())) {
        auto* slot = new TransferSlot(link.get(), SV::Upload, SV::NoPauseReason, false);
        AddTransfer(slot);
        TellIfOfferTooBig(slot, link.get());
        return true;
    }
    DMessageBox::information(this, QString(), tr(kConnectionError));
    return false;
}

// For a link that is already complete: files and share data must be set by the caller, who also
// keeps ownership, as nothing here frees it.
bool MainWindow::AddUpload(TransferLink* link)
{
    if (TransferManager::InitiateUpload(link)) {
        auto* slot = new TransferSlot(link, SV::Upload, SV::NoPauseReason, false);
        AddTransfer(slot);
        TellIfOfferTooBig(slot, link);
        return true;
    }
    DMessageBox::information(this, QString(), tr(kConnectionError));
    return false;
}

bool MainWindow::CheckConnectionStateAndAlert()
{
    if (SVSGetConnectionState() == 3)
        return true;
    DMessageBox::information(this, QString(), tr("To send or receive, please connect to the Internet."),
                             DMessageBox::Close);
    // The state is read again after the box, so a connection that came up while it was open counts
    // as success. 3 is the one value accepted as connected.
    return SVSGetConnectionState() == 3;
}

void MainWindow::CheckAndShowSendMessageBox(const QStringList& paths, const QStringList& contacts)
{
    QStringList names;
    for (const QString& path : paths)
        names.append(SV::GetFileName(path));
    QString text = "Success!\n" + QuotedList(names, true, QString());
    // The verb has to fit what QuotedList returned. One name takes "was", two or three take
    // "were". With five names the list ends in "and 3", which this completes to "and 3 other files
    // were".
    text += names.size() == 1 ? " was" : names.size() <= 3 ? " were" : " other files were";
    text += " sent to " + QuotedList(contacts, false, " other contacts") + ".";
    QString details;
    // From four items on, the sentence names only two, so the details list them all. Files and
    // contacts are judged separately, and the details button appears if at least one of the two
    // lists is that long.
    if (names.size() >= 4)
        details += "Files:\n" + names.join("\n") + "\n";
    if (contacts.size() >= 4)
        details += "Contacts:\n" + contacts.join("\n") + "\n";
    QMessageBox box(QMessageBox::Information, "Drovana", text, QMessageBox::Close, this);
    box.setDefaultButton(QMessageBox::Close);
    box.setEscapeButton(QMessageBox::Close);
    auto* check = new QCheckBox(tr("Do not show this message again."), &box);
    box.addButton(check, QMessageBox::ResetRole);
    check->disconnect();  // ticking it must not close the box
    if (!details.isEmpty())
        box.setDetailedText(details);
    box.exec();
}
