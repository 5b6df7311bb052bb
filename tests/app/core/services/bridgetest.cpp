// The library bridge against the recording fake: ids as the QUuid's memory,
// texts as UTF-8, callbacks from library threads delivered on the GUI
// thread, registration order, statistics of started transfers.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include "cfake.h"
#include "nativemethods.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "tranafermanager.h"
#include "transferlink.h"
#include "qtprinters.h"
#include "webstandin.h"

namespace {

// Shared id for the tests. Its digits differ from byte to byte, so a swapped or shifted byte shows
// up in a comparison.
const QUuid kId("{00112233-4455-6677-8899-aabbccddeeff}");
// kId as it lies in memory on a little-endian machine, in hex. The first three fields are integers
// and appear byte-reversed: 00112233 becomes 33221100, 4455 becomes 5544, 6677 becomes 7766. The
// last eight bytes are an array and keep their order.
const char* const kIdBytes = "33221100554477668899aabbccddeeff";

// Builds the eleven log lines the fake is expected to record when callbacks are registered ("set")
// or cleared ("null"). The result is compared as a whole vector, so the order of names below is
// part of the check and must change together with the bridge's own order.
std::vector<std::string> RegistrationOrder(const char* value)
{
    std::vector<std::string> calls;
    for (const char* name :
         {"SVSRegisterUploadPackageCompletedCallback", "SVSRegisterUploadFileCompletedCallback",
          "SVSRegisterDownloadPackageCompletedCallback", "SVSRegisterDownloadFileCompletedCallback",
          "SVSRegisterTransferFileInfoRecievedCallback", "SVSRegisterTransferLinkRecievedCallback",
          "SVSRegisterTransferRequestRecievedCallback", "SVSRegisterTransferUserStatusRecievedCallback",
          "SVSRegisterUserInfoRequestRecievedCallback", "SVSRegisterUserMessageRecievedCallback",
          "SVSRegisterUserStatusRecievedCallback"})
        calls.push_back(std::string(name) + "(" + value + ")");
    return calls;
}

}  // namespace

TEST(Bridge, IdsCrossAsTheQUuidMemory)
{
    EXPECT_EQ(cfake::Hex(NativeMethods::Bytes(kId)), kIdBytes);
    const QByteArray bytes = QByteArray::fromHex(kIdBytes);
    // The way back is checked against the fixed bytes as well. A round trip alone would also pass
    // if both directions shared the same wrong byte order.
    EXPECT_EQ(NativeMethods::QUuidFromBytes(reinterpret_cast<const unsigned char*>(bytes.constData())), kId);
    for (int i = 0; i < 20; ++i) {
        const QUuid random = QUuid::createUuid();
        EXPECT_EQ(NativeMethods::QUuidFromBytes(NativeMethods::Bytes(random)), random);
    }
}

TEST(Bridge, TextsCrossAsUtf8AndEmptyIsNotNull)
{
    cfake::ClearCalls();
    // A default QString is null, yet the library has to receive an empty text, logged as "", and
    // not a null pointer.
    NativeMethods::SVSSendUserMessage_(kId, QString());
    NativeMethods::SVSSendUserQueuedMessage_(kId, QString::fromUtf8("Grüße ✓"));
    NativeMethods::SMSetMyName_("");
    const auto calls = cfake::Calls();
    // Stops the test on a wrong count, since the lines below index three entries.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::string("SVSSendUserMessage(") + kIdBytes + ", \"\")");
    EXPECT_EQ(calls[1], std::string("SVSSendUserQueuedMessage(") + kIdBytes + ", \"Grüße ✓\")");
    EXPECT_EQ(calls[2], "SMSetMyName(\"\")");
}

// The tools come from the library's own objects.
TEST(Bridge, EncodedStringAndOfflineLink)
{
    // Escapes use lower-case hex and work on UTF-8 bytes: "/" gives %2f and "ü" gives the two
    // bytes %c3%bc, while "~" stays as it is.
    EXPECT_EQ(NativeMethods::GetEncodedString(QString::fromUtf8("a b/c~ü")), "a%20b%2fc~%c3%bc");
    EXPECT_EQ(NativeMethods::GetEncodedString(""), "");
    const QString offline = NativeMethods::SLMakeOfflineLink(100, kId, "Holiday photos", 999, 3);
    EXPECT_FALSE(offline.isEmpty());
    // Only the part of the name before its space is matched, so the check does not depend on how
    // the link encodes the space.
    EXPECT_TRUE(offline.contains("n=Holiday")) << offline.toStdString();
}

TEST(Bridge, CallbackFromALibraryThreadRunsItsSlotOnTheGuiThread)
{
    TransferManager* manager = TransferManager::Instance();
    TransferManager::Init();
    QObject receiver;
    QThread* slotThread = nullptr;
    QList<QVariant> arguments;
    // With receiver as context, an emit from another thread is queued to the thread receiver lives
    // in. The connection also ends with receiver, which matters because the manager outlives this
    // test and the lambda refers to its locals.
    QObject::connect(manager, &TransferManager::TransferFileInfoRecieved, &receiver,
                     [&](QUuid package, QUuid file, QString name, qulonglong size) {
                         slotThread = QThread::currentThread();
                         arguments = {package, file, name, size};
                     });
    const QUuid file = QUuid::createUuid();
    cfake::FireFromThread([&](const cfake::Callbacks& callbacks) {
        // A failed ASSERT here leaves only the lambda, not the test; it keeps a null callback from
        // being called.
        ASSERT_NE(callbacks.transferFileInfo, nullptr);
        // The library passes the size before the name, while the signal carries the name before
        // the size.
        callbacks.transferFileInfo(NativeMethods::Bytes(kId), NativeMethods::Bytes(file), 5, "a.txt");
    });
    EXPECT_EQ(slotThread, nullptr);  // queued, not run on the library's thread
    // Delivers the queued slot call; until then slotThread stays null.
    QCoreApplication::processEvents();
    EXPECT_EQ(slotThread, QThread::currentThread());
    EXPECT_EQ(arguments, (QList<QVariant>{kId, file, QString("a.txt"), qulonglong(5)}));
}

// Each callback reaches its own signal with its arguments converted.
TEST(Bridge, EveryCallbackEmitsItsSignal)
{
    TransferManager* manager = TransferManager::Instance();
    TransferManager::Init();
    const QUuid other = QUuid::createUuid();
    const unsigned char* a = NativeMethods::Bytes(kId);
    const unsigned char* b = NativeMethods::Bytes(other);
    // Held in a named variable because the callback gets a pointer into it. The 10000 characters
    // are cut to the 4095 that the TransferLinkRecieved case expects.
    const std::string longText = cfake::Cut(std::string(10000, 'L'));
    struct Case {
        const char* signal;
        std::function<void(const cfake::Callbacks&)> fire;
        QList<QVariant> expected;
    } cases[] = {
        {SIGNAL(UploadTransferCompleted(QUuid)),
         [&](const cfake::Callbacks& c) { c.uploadPackageCompleted(const_cast<unsigned char*>(a)); },
         {kId}},
        {SIGNAL(UploadTransferFileCompleted(QUuid, QUuid)),
         [&](const cfake::Callbacks& c) {
             c.uploadFileCompleted(const_cast<unsigned char*>(a), const_cast<unsigned char*>(b));
         },
         {kId, other}},
        {SIGNAL(DownloadTransferCompleted(QUuid)),
         [&](const cfake::Callbacks& c) { c.downloadPackageCompleted(const_cast<unsigned char*>(b)); },
         {other}},
        {SIGNAL(DownloadTransferFileCompleted(QUuid, QUuid)),
         [&](const cfake::Callbacks& c) {
             // The ids go in the opposite order to the upload case, so a mix-up of the two
             // callbacks or of their arguments changes the result.
             c.downloadFileCompleted(const_cast<unsigned char*>(b), const_cast<unsigned char*>(a));
         },
         {other, kId}},
        {SIGNAL(TransferLinkRecieved(QString)), [&](const cfake::Callbacks& c) { c.transferLink(longText.c_str()); },
         {QString(4095, 'L')}},
        {SIGNAL(TransferRequestRecieved(QUuid, QString)),
         [&](const cfake::Callbacks& c) { c.transferRequest(const_cast<unsigned char*>(a), "ID=1"); },
         {kId, QString("ID=1")}},
        {SIGNAL(TransferUserStatusRecieved(QString, bool, bool)),
         [&](const cfake::Callbacks& c) { c.transferUserStatus("x=y", true, false); },
         {QString("x=y"), true, false}},
        {SIGNAL(UserInfoRequestRecieved(QUuid)),
         [&](const cfake::Callbacks& c) { c.userInfoRequest(const_cast<unsigned char*>(b)); },
         {other}},
        {SIGNAL(UserMessageRecieved(QUuid, QString)),
         [&](const cfake::Callbacks& c) { c.userMessage(const_cast<unsigned char*>(a), "CONTACT|é"); },
         {kId, QString::fromUtf8("CONTACT|é")}},
        {SIGNAL(UserStatusRecieved(QUuid, bool)),
         [&](const cfake::Callbacks& c) { c.userStatus(const_cast<unsigned char*>(a), true); },
         {kId, true}},
    };
    for (const Case& c : cases) {
        // QSignalSpy records directly on the emitting thread, so no event loop has to run before
        // the count is read. A new spy for each case counts that case alone.
        QSignalSpy spy(manager, c.signal);
        cfake::FireFromThread(c.fire);
        ASSERT_EQ(spy.count(), 1) << c.signal;
        EXPECT_EQ(spy.at(0), c.expected) << c.signal;
    }
}

// File information of reloaded downloads comes inside SVSInit, on the
// caller's thread: its slot has run when Init returns.
TEST(Bridge, FileInfoInsideInitArrivesAtOnce)
{
    TransferManager* manager = TransferManager::Instance();
    int delivered = 0;
    QObject receiver;
    QObject::connect(manager, &TransferManager::TransferFileInfoRecieved, &receiver,
                     [&](QUuid, QUuid, QString name, qulonglong size) {
                         ++delivered;
                         EXPECT_EQ(name, "reloaded.bin");
                         EXPECT_EQ(size, 77u);
                     });
    // Has to be queued before Init, because the fake delivers it from within SVSInit.
    cfake::QueueInitFileInfo(NativeMethods::Bytes(kId), NativeMethods::Bytes(kId), 77, "reloaded.bin");
    TransferManager::Init();
    // No events are processed in between: emitter and receiver share a thread, so the slot ran
    // directly during Init.
    EXPECT_EQ(delivered, 1);
}

TEST(Bridge, InitAndDeInitRegisterInOneOrder)
{
    // Creates the manager before the log is cleared, so that only calls made by Init are compared.
    TransferManager::Instance();
    cfake::ClearCalls();
    TransferManager::Init();
    std::vector<std::string> expected = RegistrationOrder("set");
    // SVSInit comes after the registrations, as it may already call back with file information.
    expected.push_back("SVSInit()");
    EXPECT_EQ(cfake::Calls(), expected);

    cfake::ClearCalls();
    TransferManager::DeInit();
    expected = RegistrationOrder("null");
    // The callbacks are cleared before the library is shut down.
    expected.push_back("SVSDeinit()");
    EXPECT_EQ(cfake::Calls(), expected);
    const cfake::Callbacks left = cfake::Registered();
    EXPECT_EQ(left.transferFileInfo, nullptr);
    EXPECT_EQ(left.userStatus, nullptr);
    EXPECT_EQ(left.uploadPackageCompleted, nullptr);
}

// Only an accepted start is reported to the statistics service.
TEST(Bridge, RefusedStartSendsNoStatistic)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    TransferLink link(QUuid::createUuid(), "Ann", "ann@example.org", "Subject", "Message");

    // A result of 0 makes the fake refuse the start, 1 makes it accept.
    cfake::SetResult("SVSInitiateDownload", 0);
    EXPECT_FALSE(TransferManager::InitiateDownload(&link));
    cfake::SetResult("SVSInitiateUpload", 0);
    EXPECT_FALSE(TransferManager::InitiateUpload(&link));
    cfake::SetResult("SVSInitiateDownload", 1);
    EXPECT_TRUE(TransferManager::InitiateDownload(&link));
    cfake::SetResult("SVSInitiateUploadToUser", 1);
    EXPECT_TRUE(TransferManager::InitiateUploadToUser(&link, kId));

    ASSERT_TRUE(web.WaitForRequests(2));
    // Two requests are expected. The extra wait gives a wrong third one, from a refused start,
    // time to arrive and fail the comparison.
    QThread::msleep(300);
    QCoreApplication::processEvents();
    const QString me = ServiceUtils::GetStatisticsUID(SettingsManager::MyGUID());
    const QString package = ServiceUtils::GetStatisticsUID(link.PackageGUID);
    QStringList requests = web.Requests();
    // Requests may arrive in either order. Sorted, they differ first at si, so 256 comes before
    // 257.
    requests.sort();
    EXPECT_EQ(requests, (QStringList{
                            QString("GET /stats/transfer.php?d=%1&si=256&to=%2 HTTP/1.1").arg(me, package),
                            QString("GET /stats/transfer.php?d=%1&si=257&to=%2 HTTP/1.1").arg(me, package),
                        }));
    const auto upload = cfake::CallsOf("SVSInitiateUploadToUser");
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(upload[0], std::string("SVSInitiateUploadToUser(link, ") + kIdBytes + ")");
}
