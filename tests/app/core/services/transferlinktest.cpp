// The transfer link over the library's own link objects: each field read
// back from the handle.
#include <gtest/gtest.h>

#include "cfake.h"
#include "nativemethods.h"
#include "settingsmanager.h"
#include "transferlink.h"
#include "qtprinters.h"

namespace {

// Reads one id out of a link through the getter passed in. The getter is given no length, so the
// buffer has to hold the full 16 bytes of an id.
QUuid IdOf(TLHANDLE handle, void (*getter)(TLHANDLE, unsigned char*))
{
    unsigned char bytes[16];
    getter(handle, bytes);
    return NativeMethods::QUuidFromBytes(bytes);
}

// The same for texts. The getter gets no size either, so the buffer must have the length the
// library expects. It starts zeroed, and the text is read as UTF-8 up to the first zero byte.
QString TextOf(TLHANDLE handle, void (*getter)(TLHANDLE, char*))
{
    std::vector<char> buffer(SVS_TEXT_BUFFER_SIZE);
    getter(handle, buffer.data());
    return QString::fromUtf8(buffer.data());
}

// The whole link as one text, the form that TransferLink::FromString reads back.
QString LinkText(TLHANDLE handle)
{
    std::vector<char> buffer(SVS_TEXT_BUFFER_SIZE);
    TLToString(handle, buffer.data());
    return QString::fromUtf8(buffer.data());
}

}  // namespace

TEST(TransferLinkTest, NewOutgoingLinkFillsFieldsAndHandle)
{
    // The sender is not passed to the constructor but taken from the settings, so both values must
    // be set before the link is made. The accented letters and the euro sign take several bytes in
    // UTF-8, so a wrong conversion on the way to the handle would show.
    SettingsManager::SetMyName(QString::fromUtf8("Zoë"));
    SettingsManager::SetMyEmail("zoe@example.org");
    const QUuid to = QUuid::createUuid();
    TransferLink link(to, QString::fromUtf8("Åsa"), "asa@example.org", "Subj", QString::fromUtf8("Hej – 1€"));

    EXPECT_FALSE(link.PackageGUID.isNull());
    EXPECT_FALSE(link.Published);
    EXPECT_FALSE(link.Requested);
    EXPECT_TRUE(link.ShareUID.isNull());
    EXPECT_EQ(link.DeviceType, 0);
    EXPECT_TRUE(link.URL.isEmpty());
    EXPECT_TRUE(link.ShareFolder.isEmpty());
    EXPECT_EQ(link.FromUserUID, SettingsManager::MyGUID());

    // The same values are now read from the handle. Link and handle hold separate copies, and the
    // constructor has to fill both.
    TLHANDLE h = link.Handle;
    EXPECT_EQ(IdOf(h, TLGetPackageGuid), link.PackageGUID);
    EXPECT_TRUE(IdOf(h, TLGetShareUID).isNull());
    EXPECT_EQ(IdOf(h, TLGetFromUserUID), SettingsManager::MyGUID());
    EXPECT_EQ(IdOf(h, TLGetToUserUID), to);
    EXPECT_FALSE(TLGetPublished(h));
    EXPECT_FALSE(TLGetRequested(h));
    EXPECT_EQ(TLGetDeviceType(h), 0);
    EXPECT_EQ(TextOf(h, TLGetFromUserName), QString::fromUtf8("Zoë"));
    EXPECT_EQ(TextOf(h, TLGetFromUserEmail), "zoe@example.org");
    EXPECT_EQ(TextOf(h, TLGetToUserName), QString::fromUtf8("Åsa"));
    EXPECT_EQ(TextOf(h, TLGetToUserEmail), "asa@example.org");
    EXPECT_EQ(TextOf(h, TLGetEmailSubject), "Subj");
    EXPECT_EQ(TextOf(h, TLGetEmailMessage), QString::fromUtf8("Hej – 1€"));
    EXPECT_EQ(TextOf(h, TLGetURL), "");
}

TEST(TransferLinkTest, AddFileChangesOnlyTheHandle)
{
    TransferLink link(QUuid::createUuid(), "B", "b@example.org", "", "");
    const QUuid package = link.PackageGUID;
    const QString name = link.ToUserName;
    // The sizes 10 and 32 add up to the 42 checked below, so both files must have been counted.
    link.AddFile(QUuid::createUuid(), "/home/u/a.txt", "a.txt", 10);
    link.AddFile(QUuid::createUuid(), QString::fromUtf8("/home/u/ü.bin"), QString::fromUtf8("ü.bin"), 32);
    EXPECT_EQ(TLGetFileCount(link.Handle), 2);
    EXPECT_EQ(TLGetTotalFileSize(link.Handle), 42u);
    std::vector<char> buffer(SVS_TEXT_BUFFER_SIZE);
    // File indexes start at 0, so 1 is the second file, the one with a non-ASCII name.
    TLGetFileShortName(link.Handle, 1, buffer.data());
    EXPECT_EQ(QString::fromUtf8(buffer.data()), QString::fromUtf8("ü.bin"));
    EXPECT_EQ(link.PackageGUID, package);
    EXPECT_EQ(link.ToUserName, name);
}

// A published link without a share id takes its package id as share id,
// in the Qt field and in the handle; an unpublished one stays without.
TEST(TransferLinkTest, HandleCopiesAndPublishedShareId)
{
    for (const bool published : {true, false}) {
        TLHANDLE handle = TLCreate();
        const QUuid package = QUuid::createUuid();
        const QUuid from = QUuid::createUuid();
        // No share id is set on purpose: whether the link fills one in is what the two rounds
        // compare.
        TLSetPackageGuid(handle, NativeMethods::Bytes(package));
        TLSetFromUserUID(handle, NativeMethods::Bytes(from));
        TLSetPublished(handle, published);
        TLSetRequested(handle, true);
        // Not 0, the value a new link has, so a type that was not copied would be noticed.
        TLSetPeerDeviceType(handle, 3);
        TLSetFromUserName(handle, "Ð sender");
        TLSetURL(handle, "http://h/fl.php?ID=abc");
        TransferLink link(handle);
        EXPECT_EQ(link.PackageGUID, package);
        EXPECT_EQ(link.FromUserUID, from);
        EXPECT_EQ(link.Published, published);
        EXPECT_TRUE(link.Requested);
        EXPECT_EQ(link.DeviceType, 3);
        EXPECT_EQ(link.FromUserName, QString::fromUtf8("Ð sender"));
        EXPECT_EQ(link.URL, "http://h/fl.php?ID=abc");
        if (published) {
            EXPECT_EQ(link.ShareUID, package);
            // Read through the original handle, so the constructor must have written the id back
            // into the handle it was given.
            EXPECT_EQ(IdOf(handle, TLGetShareUID), package);
        } else {
            EXPECT_TRUE(link.ShareUID.isNull());
            EXPECT_TRUE(IdOf(handle, TLGetShareUID).isNull());
        }
    }
}

TEST(TransferLinkTest, FromStringParsesOrRefuses)
{
    TransferLink original(QUuid::createUuid(), QString::fromUtf8("Jürgen"), "j@example.org", "", "");
    original.AddFile(QUuid::createUuid(), "/p/x.txt", "x.txt", 5);
    const QString text = LinkText(original.Handle);
    ASSERT_FALSE(text.isEmpty());
    // FromString hands over a raw pointer that the caller owns, or null when the text can't be
    // parsed.
    std::unique_ptr<TransferLink> parsed(TransferLink::FromString(text));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->PackageGUID, original.PackageGUID);
    EXPECT_EQ(parsed->ToUserName, QString::fromUtf8("Jürgen"));
    EXPECT_EQ(TLGetFileCount(parsed->Handle), 1);

    // The id is not a valid one, so the whole text is refused rather than giving a half-filled
    // link.
    EXPECT_EQ(TransferLink::FromString("pg=not-an-id&tc=1"), nullptr);

    // A published link whose text has no share id.
    TLSetPublished(original.Handle, true);
    std::unique_ptr<TransferLink> published(TransferLink::FromString(LinkText(original.Handle)));
    ASSERT_TRUE(published);
    EXPECT_TRUE(published->Published);
    EXPECT_EQ(published->ShareUID, original.PackageGUID);
    EXPECT_EQ(IdOf(published->Handle, TLGetShareUID), original.PackageGUID);
}

// The library's getters cut what does not fit the 4096-byte buffer, at a
// character boundary.
TEST(TransferLinkTest, LongTextsFromAHandleAreCut)
{
    TLHANDLE handle = TLCreate();
    // Of the 10240 letters 4095 remain, as the last byte of the buffer holds the closing zero.
    TLSetFromUserName(handle, std::string(10 * 1024, 'n').c_str());
    std::string twoByte;
    for (int i = 0; i < 5000; ++i)
        twoByte += "é";
    // Each letter takes two bytes, 10000 in all. Of the 4095 usable bytes 2047 whole letters fill
    // 4094, and the odd byte is left unused instead of holding half a letter.
    TLSetEmailMessage(handle, twoByte.c_str());
    TransferLink link(handle);
    EXPECT_EQ(link.FromUserName, QString(4095, 'n'));
    EXPECT_EQ(link.EmailMessage, QString(2047, QChar(0xe9)));
}
