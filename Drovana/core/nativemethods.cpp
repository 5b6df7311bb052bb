/*
 * Carries calls from Qt code to the C functions of the library. Text goes over as UTF-8 and ids as
 * pointers to their bytes, while text the library writes comes back through a local buffer that is
 * turned into a QString. Nothing is stored between calls, and results of the library functions are
 * handed back unchanged.
 */
#include "nativemethods.h"

#include <QDateTime>
#include <QDebug>
#include <cstring>
#include <type_traits>

// Bytes and QUuidFromBytes work on the object's raw memory, so a QUuid of another size, or one
// that cannot be copied bytewise, has to stop the build here.
static_assert(sizeof(QUuid) == 16 && std::is_trivially_copyable<QUuid>::value,
              "ids cross the library interface as the QUuid's 16 bytes");

namespace {
// Every text the library writes for us fits this buffer with its zero.
constexpr int kTextBuffer = SVS_TEXT_BUFFER_SIZE;
}  // namespace

// Points into the given QUuid without copying, so the result is good only as long as that object
// lives. The order is that of memory, not of the printed id: on a little-endian machine an id that
// starts 00112233 begins with the bytes 33 22 11 00. Ids from elsewhere in printed order must not
// be mixed with these.
const unsigned char* NativeMethods::Bytes(const QUuid& uid)
{
    return reinterpret_cast<const unsigned char*>(&uid);
}

QUuid NativeMethods::QUuidFromBytes(const unsigned char* bytes)
{
    QUuid uid;
    // A null pointer gives the null QUuid; any other must have 16 readable bytes behind it.
    if (bytes != nullptr)
        std::memcpy(static_cast<void*>(&uid), bytes, sizeof uid);
    return uid;
}

void NativeMethods::SMSetMyName_(const QString& name)
{
    // The UTF-8 copy is a temporary that lives to the end of this statement, hence through the
    // call. Keeping constData() in a variable of its own and calling on the next line would pass a
    // dangling pointer. The other wrappers rely on the same rule.
    SMSetMyName(name.toUtf8().constData());
}

void NativeMethods::SMSetMyEmail_(const QString& email)
{
    SMSetMyEmail(email.toUtf8().constData());
}

void NativeMethods::SMSetDownloadLocation_(const QString& path)
{
    SMSetDownloadLocation(path.toUtf8().constData());
}

void NativeMethods::SMSetTempDirectory_(const QString& path)
{
    SMSetTempDirectory(path.toUtf8().constData());
}

void NativeMethods::SMSetAppDataDir_(const QString& path)
{
    SMSetAppDataDir(path.toUtf8().constData());
}

void NativeMethods::SMSetAppDataDataDir_(const QString& path)
{
    SMSetAppDataDataDir(path.toUtf8().constData());
}

int NativeMethods::SVSPerformLogin_()
{
    // Logged before the call, so the time is that of the attempt and not of its return.
    qDebug() << "<NativeMethods::SVSPerformLogin>: " << QDateTime::currentDateTime();
    return SVSPerformLogin();
}

int NativeMethods::SVSPerformLogout_()
{
    qDebug() << "<NativeMethods::SVSPerformLogout>: " << QDateTime::currentDateTime();
    return SVSPerformLogout();
}

bool NativeMethods::SVSSendUserMessage_(const QUuid& user, const QString& text)
{
    return SVSSendUserMessage(Bytes(user), text.toUtf8().constData());
}

bool NativeMethods::SVSSendUserQueuedMessage_(const QUuid& user, const QString& text)
{
    return SVSSendUserQueuedMessage(Bytes(user), text.toUtf8().constData());
}

bool NativeMethods::SVSPauseDownload_(unsigned long id, int reason)
{
    qDebug() << "SVSPauseDownload_ realon:" << reason;
    return SVSPauseDownload(id, reason);
}

// In this and the wrappers below, the link handle is passed on as it came; nothing here creates or
// frees one.
bool NativeMethods::TLFromString_(TLHANDLE link, const QString& text)
{
    return TLFromString(link, text.toUtf8().constData());
}

void NativeMethods::TLSetToUserName_(TLHANDLE link, const QString& text)
{
    TLSetToUserName(link, text.toUtf8().constData());
}

void NativeMethods::TLSetToUserEmail_(TLHANDLE link, const QString& text)
{
    TLSetToUserEmail(link, text.toUtf8().constData());
}

void NativeMethods::TLSetFromUserName_(TLHANDLE link, const QString& text)
{
    TLSetFromUserName(link, text.toUtf8().constData());
}

void NativeMethods::TLSetFromUserEmail_(TLHANDLE link, const QString& text)
{
    TLSetFromUserEmail(link, text.toUtf8().constData());
}

void NativeMethods::TLSetEmailSubject_(TLHANDLE link, const QString& text)
{
    TLSetEmailSubject(link, text.toUtf8().constData());
}

void NativeMethods::TLSetEmailMessage_(TLHANDLE link, const QString& text)
{
    TLSetEmailMessage(link, text.toUtf8().constData());
}

void NativeMethods::TLSetURL_(TLHANDLE link, const QString& text)
{
    TLSetURL(link, text.toUtf8().constData());
}

void NativeMethods::TLAddFile_(TLHANDLE link, const QUuid& file, const QString& path, const QString& name,
                               unsigned long long size)
{
    // Path and name are two separate temporaries, and both last until the call returns.
    TLAddFile(link, Bytes(file), path.toUtf8().constData(), name.toUtf8().constData(), size);
}

QString NativeMethods::GetEncodedString(const QString& text)
{
    // Zeroed first, so that the result is an empty string when the library writes nothing. The
    // call passes no size, which is why the buffer takes its length from the library's own
    // constant.
    char buffer[kTextBuffer] = {};
    ToolGetEncodedString(text.toUtf8().constData(), buffer);
    // qstrnlen looks no further than the buffer's end, even if no zero is found in it.
    return QString::fromUtf8(buffer, int(qstrnlen(buffer, kTextBuffer)));
}

QString NativeMethods::SLMakeOfflineLink(unsigned long long userId, const QUuid& share, const QString& name,
                                         unsigned long long size, int fileCount)
{
    char buffer[kTextBuffer] = {};
    // The buffer comes first here, but last in ToolGetEncodedString.
    SLMakeOfflineString(buffer, userId, Bytes(share), name.toUtf8().constData(), size, fileCount);
    return QString::fromUtf8(buffer, int(qstrnlen(buffer, kTextBuffer)));
}
