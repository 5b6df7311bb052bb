#pragma once

// The application's side of the library's callbacks: registers the eleven
// callbacks, turns each into a Qt signal of this GUI-thread singleton, and
// starts uploads and downloads for a transfer link. The callbacks run on
// library threads and only copy their arguments and emit.

#include <QObject>
#include <QString>
#include <QUuid>

class TransferLink;

class TransferManager : public QObject
{
    Q_OBJECT
public:
    static TransferManager* Instance();
    static void Init();
    static void DeInit();
    static bool InitiateUpload(TransferLink* link);
    static bool InitiateUploadToUser(TransferLink* link, const QUuid& user);
    static bool InitiateDownload(TransferLink* link);
    // "EVENT|1|{transfer}|code[|argument]" to the user, through the library.
    static bool SendTransferEvent(const QUuid& userUID, const QUuid& transferUID, int code, const QString& argument);
    // Acts on a peer's transfer event text: the handler of the slot of that
    // transfer (uploads first) whose peer sent it; true when one ran.
    static bool ProcessTransferEvent(const QUuid& fromUserUID, const QString& message);

    static void OnUploadTransferCompleted(unsigned char* transfer);
    static void OnUploadTransferFileCompleted(unsigned char* transfer, unsigned char* file);
    static void OnDownloadTransferCompleted(unsigned char* transfer);
    static void OnDownloadTransferFileCompleted(unsigned char* transfer, unsigned char* file);
    static void OnTransferFileInfoRecieved(const unsigned char* package, const unsigned char* file,
                                           unsigned long long size, const char* name);
    static void OnTransferLinkRecieved(const char* link);
    static void OnTransferRequestRecieved(unsigned char* user, const char* link);
    static void OnTransferUserStatusRecieved(const char* link, bool online, bool onlineCheck);
    static void OnUserInfoRequestRecieved(unsigned char* user);
    static void OnUserMessageRecieved(unsigned char* user, const char* text);
    static void OnUserStatusRecieved(unsigned char* user, bool online);

signals:
    void UploadTransferCompleted(QUuid transferUID);
    void UploadTransferFileCompleted(QUuid transferUID, QUuid fileUID);
    void DownloadTransferCompleted(QUuid transferUID);
    void DownloadTransferFileCompleted(QUuid transferUID, QUuid fileUID);
    void TransferFileInfoRecieved(QUuid packageUID, QUuid fileUID, QString fileName, qulonglong fileSize);
    void TransferRequestRecieved(QUuid userUID, QString transferLinkStr);
    void TransferLinkRecieved(QString transferLinkStr);
    void TransferUserStatusRecieved(QString transferLinkStr, bool isOnline, bool isOnlineCheck);
    void UserStatusRecieved(QUuid userUID, bool isOnline);
    void UserInfoRequestRecieved(QUuid userUID);
    void UserMessageRecieved(QUuid userUID, QString message);

private:
    TransferManager() = default;
    static TransferManager* _Instance;
};
