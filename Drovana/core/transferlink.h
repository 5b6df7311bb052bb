#pragma once

// The application's copy of one transfer link of the library: the handle
// (owned, freed with TLDelete) and Qt copies of its scalar fields. The file
// list stays in the handle. GUI thread.

#include <QString>
#include <QUuid>

#include "SVService.h"

class TransferLink
{
public:
    // A new outgoing link from this user to the recipient.
    TransferLink(const QUuid& toUserUid, const QString& toUserName, const QString& toUserEmail,
                 const QString& emailSubject, const QString& emailMessage);
    // Takes over an existing handle and copies its fields.
    explicit TransferLink(TLHANDLE handle);
    ~TransferLink();
    TransferLink(const TransferLink&) = delete;
    TransferLink& operator=(const TransferLink&) = delete;

    // Null when the library cannot parse the link query string.
    static TransferLink* FromString(const QString& text);
    void AddFile(const QUuid& file, const QString& path, const QString& name, unsigned long long size);

    TLHANDLE Handle = nullptr;
    QUuid PackageGUID;
    QUuid ShareUID;
    bool Published = false;
    bool Requested = false;
    QUuid FromUserUID;
    QString FromUserName;
    QString FromUserEmail;
    QUuid ToUserUID;
    QString ToUserName;
    QString ToUserEmail;
    int DeviceType = 0;
    QString EmailSubject;
    QString EmailMessage;
    QString URL;
    QString ShareFolder;
};
