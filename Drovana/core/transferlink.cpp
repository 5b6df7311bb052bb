/*
 * Ties a library link handle to Qt copies of its fields. One constructor creates a handle and
 * writes sender, recipient and message to both sides; the other reads the fields out of a handle
 * it takes over, which is how FromString delivers a parsed link. Later changes to a member do not
 * reach the handle by themselves.
 */
#include "transferlink.h"

#include <QDebug>
#include <memory>

#include "nativemethods.h"
#include "settingsmanager.h"

namespace {

// The bytes start as zero, so a getter that writes nothing leaves no stray memory in the id.
QUuid ReadId(TLHANDLE handle, void (*getter)(TLHANDLE, unsigned char*))
{
    unsigned char bytes[16] = {};
    getter(handle, bytes);
    return NativeMethods::QUuidFromBytes(bytes);
}

// The library never writes more than the buffer; the zero is ours anyway.
QString ReadText(TLHANDLE handle, void (*getter)(TLHANDLE, char*), char* buffer)
{
    // One buffer serves several fields in turn. Emptying it first keeps the previous field's text
    // from showing up when a getter writes nothing.
    buffer[0] = '\0';
    getter(handle, buffer);
    buffer[SVS_TEXT_BUFFER_SIZE - 1] = '\0';
    return QString::fromUtf8(buffer);
}

}  // namespace

TransferLink::TransferLink(const QUuid& toUserUid, const QString& toUserName, const QString& toUserEmail,
                           const QString& emailSubject, const QString& emailMessage)
{
    Handle = TLCreate();
    PackageGUID = QUuid::createUuid();
    TLSetPackageGuid(Handle, NativeMethods::Bytes(PackageGUID));
    TLSetPublished(Handle, false);
    TLSetRequested(Handle, false);
    FromUserUID = SettingsManager::MyGUID();
    TLSetFromUserUID(Handle, NativeMethods::Bytes(FromUserUID));
    FromUserName = SettingsManager::MyName();
    NativeMethods::TLSetFromUserName_(Handle, FromUserName);
    FromUserEmail = SettingsManager::MyEmail();
    NativeMethods::TLSetFromUserEmail_(Handle, FromUserEmail);
    ToUserUID = toUserUid;
    TLSetToUserUID(Handle, NativeMethods::Bytes(ToUserUID));
    ToUserName = toUserName;
    NativeMethods::TLSetToUserName_(Handle, ToUserName);
    ToUserEmail = toUserEmail;
    NativeMethods::TLSetToUserEmail_(Handle, ToUserEmail);
    EmailSubject = emailSubject;
    NativeMethods::TLSetEmailSubject_(Handle, EmailSubject);
    EmailMessage = emailMessage;
    NativeMethods::TLSetEmailMessage_(Handle, EmailMessage);
    URL = "";
    NativeMethods::TLSetURL_(Handle, URL);
}

TransferLink::TransferLink(TLHANDLE handle) : Handle(handle)
{
    std::unique_ptr<char[]> buffer(new char[SVS_TEXT_BUFFER_SIZE]);
    PackageGUID = ReadId(Handle, TLGetPackageGuid);
    ShareUID = ReadId(Handle, TLGetShareUID);
    Published = TLGetPublished(Handle);
    Requested = TLGetRequested(Handle);
    FromUserUID = ReadId(Handle, TLGetFromUserUID);
    FromUserName = ReadText(Handle, TLGetFromUserName, buffer.get());
    FromUserEmail = ReadText(Handle, TLGetFromUserEmail, buffer.get());
    ToUserUID = ReadId(Handle, TLGetToUserUID);
    ToUserName = ReadText(Handle, TLGetToUserName, buffer.get());
    ToUserEmail = ReadText(Handle, TLGetToUserEmail, buffer.get());
    DeviceType = TLGetDeviceType(Handle);
    EmailSubject = ReadText(Handle, TLGetEmailSubject, buffer.get());
    EmailMessage = ReadText(Handle, TLGetEmailMessage, buffer.get());
    URL = ReadText(Handle, TLGetURL, buffer.get());
    // A published link without a share id takes its package id, written back so that handle and
    // copy agree. TransferSlot treats equal transfer and share ids as the mark of a published
    // link.
    if (Published && ShareUID.isNull()) {
        ShareUID = PackageGUID;
        TLSetShareUID(Handle, NativeMethods::Bytes(ShareUID));
    }
}

TransferLink::~TransferLink()
{
    TLDelete(Handle);
}

TransferLink* TransferLink::FromString(const QString& text)
{
    TLHANDLE handle = TLCreate();
    // Until a TransferLink takes it over, the handle belongs to this function and must be freed on
    // failure. On success the caller owns the returned object.
    if (!NativeMethods::TLFromString_(handle, text)) {
        TLDelete(handle);
        return nullptr;
    }
    return new TransferLink(handle);
}

void TransferLink::AddFile(const QUuid& file, const QString& path, const QString& name, unsigned long long size)
{
    qDebug() << "<TransferLink> " << path;
    // The file goes into the handle alone; a slot reads it back from there by index.
    NativeMethods::TLAddFile_(Handle, file, path, name, size);
}
