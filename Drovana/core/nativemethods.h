#pragma once

// Wrappers of the library functions that take or give text: Qt values in,
// zero-terminated UTF-8 and 16-byte ids (the QUuid's own memory layout)
// across, Qt values out. Every call is made on the GUI thread.

#include <QString>
#include <QUuid>

#include "SVService.h"

class NativeMethods
{
public:
    static void SMSetMyName_(const QString& name);
    static void SMSetMyEmail_(const QString& email);
    static void SMSetDownloadLocation_(const QString& path);
    static void SMSetTempDirectory_(const QString& path);
    static void SMSetAppDataDir_(const QString& path);
    static void SMSetAppDataDataDir_(const QString& path);
    static int SVSPerformLogin_();
    static int SVSPerformLogout_();
    static bool SVSSendUserMessage_(const QUuid& user, const QString& text);
    static bool SVSSendUserQueuedMessage_(const QUuid& user, const QString& text);
    static bool SVSPauseDownload_(unsigned long id, int reason);
    static bool TLFromString_(TLHANDLE link, const QString& text);
    static void TLSetToUserName_(TLHANDLE link, const QString& text);
    static void TLSetToUserEmail_(TLHANDLE link, const QString& text);
    static void TLSetFromUserName_(TLHANDLE link, const QString& text);
    static void TLSetFromUserEmail_(TLHANDLE link, const QString& text);
    static void TLSetEmailSubject_(TLHANDLE link, const QString& text);
    static void TLSetEmailMessage_(TLHANDLE link, const QString& text);
    static void TLSetURL_(TLHANDLE link, const QString& text);
    static void TLAddFile_(TLHANDLE link, const QUuid& file, const QString& path, const QString& name,
                           unsigned long long size);
    static QString GetEncodedString(const QString& text);
    static QString SLMakeOfflineLink(unsigned long long userId, const QUuid& share, const QString& name,
                                     unsigned long long size, int fileCount);

    // The 16 bytes of a QUuid as it lies in memory, and back.
    static const unsigned char* Bytes(const QUuid& uid);
    static QUuid QUuidFromBytes(const unsigned char* bytes);
};
