#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>

class GuideTip;
class ShareLink;
class TransferSlot;
class UserContact;

// The operations of the main window that the list pages and the transfers
// window call. The pages reach the window through the settings record's
// main-window pointer and do nothing while it is null.
class MainWindow : public QMainWindow
{
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The application's one guide-tip balloon; pages show their hints in it.
    GuideTip* GuideTipWidget();

    void PauseTransfer(TransferSlot* slot);
    void ResumeTransfer(TransferSlot* slot);
    void CancelTransfer(TransferSlot* slot);
    void ApproveTransfer(TransferSlot* slot);
    void PauseUploadTransfers();
    void PauseDownloadTransfers();
    void PauseAllTransfers();
    void ResumeUploadTransfers();
    void ResumeDownloadTransfers();
    void ResumeAllTransfers();

    void CheckShareLink(ShareLink* link);
    void CancelShare(ShareLink* link);
    bool SendToContact(ShareLink* link, const QStringList& uids, const QString& message);
    bool SendToContact(ShareLink* link, const QString& contactId, const QString& message);
    ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact);
    ShareLink* ProcessShareFilesAction(UserContact* contact);
    void ShareContact();

    void EnqueueLinkForReceive(const QString& link);
    void EnqueueLinkForReceive(const QStringList& links);
    void EnqueueFilesForShare(const QStringList& files);
    void EnqueueFileForSend(const QStringList& files, UserContact* contact);
};
