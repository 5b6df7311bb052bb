// The settings store: first access, what reaches the library and in which
// order, the change statistics, saving, sleep and wake.
#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QThread>
#include <gtest/gtest.h>
#include <functional>

#include "cfake.h"
#include "nativemethods.h"
#include "qtprinters.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "webstandin.h"

namespace {

// Puts the text in plain double quotes, as the recorded calls show a string argument. Nothing is
// escaped, so it suits paths without quotes or backslashes.
std::string Quoted(const QString& text)
{
    return "\"" + text.toStdString() + "\"";
}

// Used before a request list is compared. The result of the wait is dropped on purpose: if fewer
// requests came, the comparison that follows fails and shows the list.
void Settle(const WebStandin& web, int expected)
{
    web.WaitForRequests(expected);
    // A request too many would come after the expected ones, so the list is given time to grow;
    // without the pause a surplus statistic could go unseen.
    QThread::msleep(200);
    QCoreApplication::processEvents();
}

// The store as the first access in a process finds it, whatever ran before
// in this one: the stored values given (none by default), loaded into a new
// bag.
SettingsManager::PropertyBag* FirstAccess(const std::function<void(QSettings&)>& store = {})
{
    {
        // The inner block matters: the QSettings destructor writes out pending changes, so the
        // stored values are in place before the new bag loads them.
        QSettings settings;
        settings.clear();
        // An empty std::function tests false here, and calling it would throw. That is how a plain
        // FirstAccess() gets an empty store.
        if (store)
            store(settings);
    }
    // The pointer is fetched only after the new bag is made, so a caller goes on with the returned
    // bag and not with one it held before.
    SettingsManager::CreateSettingsBagInstance();
    return SettingsManager::PropBag();
}

}  // namespace

// Nothing touched the store before: the first access loads the defaults and
// pushes them into the library in one order, without a statistic.
TEST(SettingsTest, FirstAccessLoadsDefaults)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    // Loading itself makes the calls compared below, so the record is emptied before the access
    // and not after it.
    cfake::ClearCalls();
    SettingsManager::PropertyBag* bag = FirstAccess();

    const QString data = SettingsManager::DataLocation();
    const QString folder = data + "/Drovana Inbox";
    EXPECT_TRUE(bag->Loaded);
    // The store was cleared, so there is no id to read: the load has to make one.
    EXPECT_FALSE(bag->MyContact.UID.isNull());
    EXPECT_EQ(bag->DownloadFolder, folder);
    EXPECT_EQ(bag->LastOpenFileFolder, folder);
    EXPECT_EQ(bag->MaxDownloads, 4);
    EXPECT_EQ(bag->MaxUploads, 4);
    EXPECT_EQ(bag->BandWidth, 1);
    EXPECT_FALSE(bag->ShouldLoadOnStartup);
    EXPECT_TRUE(bag->CreateShortcut);
    for (bool enabled : {bag->OutlookExpressEnabled, bag->OutlookEnabled, bag->LiveMailEnabled, bag->WinMailEnabled,
                         bag->PicasaEnabled})
        EXPECT_TRUE(enabled);
    for (int threshold : {bag->OutlookExpressThresholdFileSize, bag->OutlookThresholdFileSize,
                          bag->LiveMailThresholdFileSize, bag->WinMailThresholdFileSize, bag->PicasaThresholdFileSize})
        EXPECT_EQ(threshold, 10);
    EXPECT_EQ(bag->UpdateCheckInterval, 1440);
    EXPECT_FALSE(bag->AutoCheckUpdates);
    EXPECT_EQ(SettingsManager::ShareActionsCount(), 0u);
    EXPECT_FALSE(SettingsManager::IsUpdateExists());

    // The id differs on every run, so its line is built from the bag. The vector comparison also
    // checks the order and that there is no further call.
    const std::vector<std::string> expected = {
        "SMSetMyGUID(" + cfake::Hex(NativeMethods::Bytes(bag->MyContact.UID)) + ")",
        "SMSetMyName(\"\")",
        "SMSetMyEmail(\"\")",
        "SMSetDownloadLocation(" + Quoted(folder) + ")",
        "SMSetTempDirectory(" + Quoted(folder + "/Incoming") + ")",
        "SMSetMaxDownloads(4)",
        "SMSetMaxUploads(4)",
        "SMSetBandWidth(1)",
    };
    EXPECT_EQ(cfake::Calls(), expected);
    // Nothing may come: a while without a request is all a test can see.
    EXPECT_FALSE(web.WaitForRequests(1, 5000));
    EXPECT_TRUE(web.Requests().isEmpty());

    // Drops the calls of the load, so that the next list holds only what InitFolders sends: both
    // directories first, then SMInit.
    cfake::ClearCalls();
    SettingsManager::InitFolders();
    EXPECT_EQ(cfake::Calls(), (std::vector<std::string>{"SMSetAppDataDir(" + Quoted(data) + ")",
                                                        "SMSetAppDataDataDir(" + Quoted(data + "/Data") + ")",
                                                        "SMInit()"}));
    // These are looked up on disk, since the recorded calls only show that the paths were handed
    // over, not that the folders were made.
    for (const QString& made : {data + "/Data", data + "/Contacts", folder, folder + "/Incoming"})
        EXPECT_TRUE(QFileInfo(made).isDir()) << made.toStdString();
}

// Goes once round the store: values written by hand are loaded, a few fields changed, everything
// saved, the keys in the file compared, and the file loaded again into another bag.
TEST(SettingsTest, StoredValuesLoadAndSaveRoundTrip)
{
    SettingsManager::PropertyBag* bag = FirstAccess([](QSettings& settings) {
        settings.setValue("Main/DownloadFolder", "C:\\Users\\me\\In box");
        // The largest unsigned 64-bit number, stored as text. Reading it through a signed type
        // would fail or change it, so it guards both the load and the save.
        settings.setValue("User/UserSID", QString("18446744073709551615"));
        settings.setValue("Main/MaxUploads", 7);
        // Text that does not parse as an id must not leave a null one: the load puts a new id in
        // its place, and the save below keeps that one.
        settings.setValue("User/UserGUID", "not an id");
    });
    // Backslashes in a stored path come back as forward slashes; the blank in the folder name
    // stays.
    EXPECT_EQ(bag->DownloadFolder, "C:/Users/me/In box");
    EXPECT_EQ(bag->UserSID, 18446744073709551615ULL);
    EXPECT_EQ(bag->MaxUploads, 7);
    EXPECT_TRUE(bag->CreateShortcut);
    EXPECT_FALSE(bag->MyContact.UID.isNull());

    const QString firstRun = QCoreApplication::applicationDirPath() + "/FirstRun.ini";
    // The temporary QFile creates the empty file and closes it at the end of the statement, so no
    // open handle is in the way when Save removes it.
    QFile(firstRun).open(QIODevice::WriteOnly);
    // Set to true only to show that it is not stored: the key list below has no entry for it, and
    // after the reload it is false again.
    bag->AutoCheckUpdates = true;
    bag->InboundSharesCount = 2;
    bag->UpdateState = -1;
    const QUuid id = bag->MyContact.UID;
    ASSERT_TRUE(SettingsManager::Save());
    EXPECT_FALSE(QFile::exists(firstRun));
    // Save has already removed the file, so a second removal finds nothing and reports false.
    EXPECT_FALSE(SettingsManager::RemoveInitialUIDFile());

    QSettings settings;
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther;
    // The mask keeps only the bits of group and others. None may be set, whatever the owner's bits
    // are, as the file holds the user's name, address and id.
    EXPECT_EQ(QFile::permissions(settings.fileName()) & others, QFile::Permissions());
    QStringList keys = settings.allKeys();
    keys.sort();
    // The whole list is compared, so a key added, renamed or no longer written fails here.
    // CreateShortcut is loaded with a default but is not among the saved keys.
    EXPECT_EQ(keys, (QStringList{
                        "LiveMail Plugin/Enabled", "LiveMail Plugin/ThresholdFileSize", "Main/BandWidth",
                        "Main/DownloadFolder", "Main/DownloadFolderSSB", "Main/MaxDownloads",
                        "Main/MaxUploads", "Main/ShouldLoadOnStartup", "Outlook Express Plugin/Enabled",
                        "Outlook Express Plugin/ThresholdFileSize", "Outlook Plugin/Enabled",
                        "Outlook Plugin/ThresholdFileSize", "Picasa Plugin/Enabled", "Picasa Plugin/ThresholdFileSize",
                        "Stats/InboundSharesCount", "Stats/OutboundSharesCount", "UIState/LastMainTab",
                        "UIState/LastOpenFileFolder", "UIState/LastTransfersWindowGeometry",
                        "UIState/LastWindowGeometry", "UIState/ProductTourMainStep", "UpdateState/NotifiedUpdateState",
                        "UpdateState/UpdateCheckInterval", "UpdateState/UpdateCheckTime", "UpdateState/UpdateState",
                        "User/UserEmail", "User/UserGUID", "User/UserName", "User/UserSID", "Version/InstalledDate",
                        "Version/InstalledVersion", "WinMail Plugin/Enabled", "WinMail Plugin/ThresholdFileSize",
                    }));

    // The store is not cleared this time, so the new bag sees exactly what Save wrote.
    SettingsManager::CreateSettingsBagInstance();
    bag = SettingsManager::PropBag();
    EXPECT_EQ(bag->MyContact.UID, id);
    EXPECT_EQ(bag->UserSID, 18446744073709551615ULL);
    EXPECT_FALSE(bag->AutoCheckUpdates);
    // Comes from the inbound count of 2 set before the save; the outbound count was left alone.
    EXPECT_EQ(SettingsManager::ShareActionsCount(), 2u);
    // The saved UpdateState of -1 counts as an update, while the defaults of a first access do
    // not.
    EXPECT_TRUE(SettingsManager::IsUpdateExists());
}

// Each change handler's statistic, as the stand-in receives it.
// A stored name or e-mail address longer than the fields take (a settings
// file written by hand: 20,000 characters made every transfer stop, since
// they travel in its messages) is held to their limit, a letter outside the
// basic plane never split, and the log says how many were kept; one at the
// limit stays whole.
TEST(SettingsTest, StoredOverlongNameAndAddressAreHeldToTheFieldsLimit)
{
    // One letter that takes two UTF-16 units in a QString, so a cut by units can fall between its
    // halves.
    const QString clef = QString::fromUcs4(U"\U0001D11E");
    const QString thirty = QString(SettingsManager::kMostNameCharacters, 'a');
    // In the last case the limit falls inside the clef: the letters before it fill all but one
    // place, the clef needs two, so it is dropped whole and the result is one shorter than the
    // limit.
    const struct {
        QString stored;
        QString loaded;
    } cases[] = {
        {QString(20003, 'a'), thirty},
        {QString(100000, 'b'), QString(SettingsManager::kMostNameCharacters, 'b')},
        {thirty, thirty},
        {QString(SettingsManager::kMostNameCharacters - 1, 'a') + clef + "zz",
         QString(SettingsManager::kMostNameCharacters - 1, 'a')},
    };
    const struct {
        const char* key;
        QString (*loaded)();
    } fields[] = {{"User/UserName", &SettingsManager::MyName}, {"User/UserEmail", &SettingsManager::MyEmail}};
    // Static because a Qt message handler is a plain function pointer: the lambda may not capture,
    // but it can reach a static variable.
    static QStringList warnings;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg)
                warnings << text;
        });
    for (const auto& field : fields) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(field.key) + " of " + std::to_string(c.stored.size()));
            warnings.clear();
            FirstAccess([&](QSettings& settings) { settings.setValue(field.key, c.stored); });
            EXPECT_EQ(field.loaded(), c.loaded);
            // Other warnings of the load are left out; only the message about cutting counts.
            const QString said = warnings.filter("is cut to").join("\n");
            // The number at the end of the message is the length kept, not the limit: for the clef
            // case it is one less.
            if (c.stored == c.loaded)
                EXPECT_TRUE(said.isEmpty()) << said.toStdString();
            else
                EXPECT_TRUE(said.endsWith("is cut to " + QString::number(c.loaded.size()))) << said.toStdString();
        }
    }
    // Until this runs, messages of every type go to the lambda and are not printed. The checks
    // above are all EXPECTs, so a failed one does not skip the restoring.
    qInstallMessageHandler(previous);
}

TEST(SettingsTest, ChangeHandlersReportTheirSettings)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    // Loaded settings report their changes; a case before may have left
    // them marked unloaded.
    bag->Loaded = true;
    const QString me = ServiceUtils::GetStatisticsUID(bag->MyContact.UID);
    // The fields are written directly and not through the setters, so preparing them sends no
    // statistic and calls no library function.
    bag->MyContact.UserName = "N m";
    bag->MyContact.UserEmail = "e@x";
    bag->DownloadFolder = "/d";
    bag->MaxDownloads = 3;
    bag->MaxUploads = 5;
    bag->BandWidth = 2;
    bag->AutoCheckUpdates = true;
    bag->ShouldLoadOnStartup = true;
    bag->OutlookExpressThresholdFileSize = 11;
    bag->OutlookEnabled = false;
    bag->OutlookThresholdFileSize = 12;
    bag->LiveMailThresholdFileSize = 13;
    bag->WinMailEnabled = false;
    bag->WinMailThresholdFileSize = 14;
    bag->PicasaThresholdFileSize = 15;
    // Values are given as they stand in the request line, already percent-encoded: "/d" becomes
    // "%2Fd". Switches and the picture are reported as 1 or 0. The switches not assigned above are
    // expected to be on, as the defaults have them.
    const struct {
        void (*handler)();
        int code;
        QString value;
    } cases[] = {
        {SettingsManager::OnMyGUIDChanged, 0, QUrl::toPercentEncoding(bag->MyContact.UID.toString())},
        {SettingsManager::OnMyNameChanged, 1, "N%20m"},
        {SettingsManager::OnMyEmailChanged, 2, "e%40x"},
        {SettingsManager::OnMyPictureChanged, 3, "0"},
        {SettingsManager::OnDownloadFolderChanged, 10, "%2Fd"},
        {SettingsManager::OnMaxDownloadsChanged, 11, "3"},
        {SettingsManager::OnMaxUploadsChanged, 12, "5"},
        {SettingsManager::OnBandWidthChanged, 13, "2"},
        {SettingsManager::OnAutoCheckUpdatesChanged, 14, "1"},
        {SettingsManager::OnLoadOnStartupChanged, 15, "1"},
        {SettingsManager::OnOutlookExpressEnabledChanged, 110, "1"},
        {SettingsManager::OnOutlookExpressThresholdFileSizeChanged, 111, "11"},
        {SettingsManager::OnOutlookEnabledChanged, 120, "0"},
        {SettingsManager::OnOutlookThresholdFileSizeChanged, 121, "12"},
        {SettingsManager::OnLiveMailEnabledChanged, 130, "1"},
        {SettingsManager::OnLiveMailThresholdFileSizeChanged, 131, "13"},
        {SettingsManager::OnWinMailEnabledChanged, 140, "0"},
        {SettingsManager::OnWinMailThresholdFileSizeChanged, 141, "14"},
        {SettingsManager::OnPicasaEnabledChanged, 150, "1"},
        {SettingsManager::OnPicasaThresholdFileSizeChanged, 151, "15"},
    };
    QStringList expected;
    for (const auto& c : cases) {
        c.handler();
        // The encoded value has to be the last arg: a later one would take the "%20" in "N%20m"
        // for a place marker and replace it.
        expected << QString("GET /stats/setting.php?d=%1&pi=%2&pv=%3 HTTP/1.1").arg(me).arg(c.code).arg(c.value);
    }
    ASSERT_TRUE(web.WaitForRequests(int(std::size(cases))));
    QStringList received = web.Requests();
    // The requests are sent without waiting for each other, so their order of arrival is not
    // fixed; both lists are sorted before comparing.
    received.sort();
    expected.sort();
    EXPECT_EQ(received, expected);
}

// A setter always calls the library; only a change is reported.
TEST(SettingsTest, SettersCallTheLibraryEveryTime)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    SettingsManager::PropBag()->Loaded = true;  // as above
    // Sets the starting point: its own statistic is waited for and cleared, so the same name set
    // again below is surely no change.
    SettingsManager::SetMyName("Same");
    Settle(web, 1);
    web.ClearRequests();
    cfake::ClearCalls();

    SettingsManager::SetMyName("Same");
    SettingsManager::SetDownloadFolder("/new/place");
    SettingsManager::SetDownloadFolder("/new/place");
    // Three setter calls make five library calls, since each SetDownloadFolder passes on the
    // folder and the Incoming directory below it, even when the folder is the same.
    EXPECT_EQ(cfake::Calls(),
              (std::vector<std::string>{"SMSetMyName(\"Same\")", "SMSetDownloadLocation(\"/new/place\")",
                                        "SMSetTempDirectory(\"/new/place/Incoming\")",
                                        "SMSetDownloadLocation(\"/new/place\")",
                                        "SMSetTempDirectory(\"/new/place/Incoming\")"}));
    // Only the first SetDownloadFolder changes anything, so one request is due; the pause in
    // Settle would let a second one show up.
    Settle(web, 1);
    const QString me = ServiceUtils::GetStatisticsUID(SettingsManager::MyGUID());
    EXPECT_EQ(web.Requests(),
              QStringList{"GET /stats/setting.php?d=" + me + "&pi=10&pv=%2Fnew%2Fplace HTTP/1.1"});
    EXPECT_TRUE(SettingsManager::PropBag()->DownloadFolderSSB.isEmpty());

    // The picture statistic only when a picture comes or goes.
    web.ClearRequests();
    QPixmap picture(40, 40);
    picture.fill(Qt::blue);
    // From none to a picture reports 1, a picture over a picture reports nothing, and the null
    // pixmap takes it away and reports 0: two requests for three calls.
    SettingsManager::SetMyPicture(picture);
    SettingsManager::SetMyPicture(picture);
    SettingsManager::SetMyPicture(QPixmap());
    Settle(web, 2);
    QStringList pictures = web.Requests();
    pictures.sort();
    EXPECT_EQ(pictures, (QStringList{"GET /stats/setting.php?d=" + me + "&pi=3&pv=0 HTTP/1.1",
                                     "GET /stats/setting.php?d=" + me + "&pi=3&pv=1 HTTP/1.1"}));
}

TEST(SettingsTest, SuspendingTwiceLogsOutOnce)
{
    // If this case runs first, the access loads the settings and pushes them into the library;
    // doing it before the record is cleared keeps those calls out of the comparison.
    SettingsManager::PropBag();
    cfake::ClearCalls();
    SettingsManager::SetAppSuspended(true);
    SettingsManager::SetAppSuspended(true);
    SettingsManager::SetAppSuspended(false);
    SettingsManager::SetAppSuspended(false);
    // Four calls leave two entries: only a switch from awake to suspended logs out, and only the
    // switch back logs in.
    EXPECT_EQ(cfake::Calls(), (std::vector<std::string>{"SVSPerformLogout()", "SVSPerformLogin()"}));
}
