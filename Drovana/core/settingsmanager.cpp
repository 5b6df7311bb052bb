/*
 * Keeps the program's settings in one PropertyBag for the process and moves them between the
 * store, the bag and the native side. The bag is made and filled by Load on the first call of
 * PropBag(), which the accessors go through, so values can be asked for before Init. Load hands
 * identity, folders and limits on to native code as it reads them; Init then makes the folders and
 * calls SMInit last. Setters change the bag, and several of them report a real change through an
 * On...Changed handler once Loaded is true. Nothing reaches the store until Save, which compares
 * the bag with what the store holds at that moment and sets the keys that differ.
 */
#include "settingsmanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include "SVService.h"
#include "datafile.h"
#include "machelper.h"
#include "nativemethods.h"
#include "serviceutils.h"
#include "settingsfile.h"
#include "sv.h"
#include "sysutils.h"

// Null until the first PropBag() call, then one bag that the static methods share.
SettingsManager::PropertyBag* SettingsManager::_PropBag = nullptr;

namespace {

// The five mail and photo plug-in groups, in the order of the store.
struct PluginKeys {
    // The group's name as it stands in the store. Under another name Load would find no keys there
    // and take the defaults, enabled and 10.
    const char* group;
    // Pointers to members, not addresses, so that the table can be constant and exist before there
    // is a bag. Load and Save apply them to the bag at hand, as in bag->*plugin.enabled.
    bool SettingsManager::PropertyBag::*enabled;
    int SettingsManager::PropertyBag::*threshold;
};

// Load and Save both walk this table, so a group added here is read and written alike, with no
// other change to either.
const PluginKeys kPlugins[] = {
    {"Outlook Express Plugin", &SettingsManager::PropertyBag::OutlookExpressEnabled,
     &SettingsManager::PropertyBag::OutlookExpressThresholdFileSize},
    {"Outlook Plugin", &SettingsManager::PropertyBag::OutlookEnabled,
     &SettingsManager::PropertyBag::OutlookThresholdFileSize},
    {"LiveMail Plugin", &SettingsManager::PropertyBag::LiveMailEnabled,
     &SettingsManager::PropertyBag::LiveMailThresholdFileSize},
    {"WinMail Plugin", &SettingsManager::PropertyBag::WinMailEnabled,
     &SettingsManager::PropertyBag::WinMailThresholdFileSize},
    {"Picasa Plugin", &SettingsManager::PropertyBag::PicasaEnabled,
     &SettingsManager::PropertyBag::PicasaThresholdFileSize},
};

// The common end of the On...Changed handlers. The value is passed on as given: for the name, the
// address and the download folder that is the text itself, not just the news that it changed.
void Report(const char* handler, int code, const QString& value)
{
    qDebug() << QString("<SettingsManager::%1>").arg(handler);
    ServiceUtils::SendSettingsStatistics(code, value);
}

// The form truth values take in reports. The store has another: there Qt writes "true" and
// "false".
QString Flag(bool value)
{
    return value ? "1" : "0";
}

// Whether the store holds what Qt would write for the value: its text
// format gives numbers and truth values back as text.
bool Stored(const QVariant& stored, const QVariant& value)
{
    // An absent key counts as different even when the value equals the default Load would use, so
    // a first save writes out the defaults too.
    if (!stored.isValid())
        return false;
    // Texts, byte arrays, rectangles and dates come back from Qt's format with their own type and
    // are compared as they are.
    if (stored.metaType() == value.metaType())
        return stored == value;
    // A limit of 4 is an Int in the bag but comes back as the text "4"; 4 as text is "4" too, so
    // nothing is set. Only Qt's own spelling matches: a hand-written "04" reads as 4, and "1"
    // reads as true, yet both differ from "4" and "true" and are written anew.
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return stored.typeId() == QMetaType::QString && stored.toString() == value.toString();
    // Any other pair of types counts as different. The worst that can come of it is a write that
    // was not needed, not a change that is lost.
    default:
        return false;
    }
}

// Sets the key only where the store holds something else: Qt writes (and
// syncs) the whole store anew once any key is set, even to what it holds.
void SetWhereChanged(QSettings& settings, const QString& key, const QVariant& value)
{
    // No default is given to value() here: one would hide an absent key behind a valid variant,
    // and the key might then not be written.
    if (!Stored(settings.value(key), value))
        settings.setValue(key, value);
}

}  // namespace

SettingsManager::PropertyBag::PropertyBag()
{
    qDebug() << "SettingsManager::PropertyBag created";
}

SettingsManager::PropertyBag* SettingsManager::PropBag()
{
    // Load's setters come back here while the bag is being filled. They get the half-filled bag,
    // since the pointer is already set by then.
    if (_PropBag == nullptr)
        CreateSettingsBagInstance();
    return _PropBag;
}

void SettingsManager::CreateSettingsBagInstance()
{
    // The pointer must be set before Load runs: Load works on _PropBag, and the setters it calls
    // go through PropBag(), which would start a second bag and a second Load if it still found
    // null.
    _PropBag = new PropertyBag;
    Load();
}

QString SettingsManager::DataLocation()
{
    // Qt builds this path from the organization's and the application's names, so both must be set
    // before the first use. Qt does not make the folder; InitFolders does.
    return SV::NormalizePath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

// Gives the text back unchanged up to the limit, and cut to it beyond. Load puts the result in the
// bag, so the next Save writes the cut text to the store.
QString SettingsManager::HeldToNameField(QString text, const char* where, const char* what)
{
    const int most = kMostNameCharacters;
    if (text.size() <= most)
        return text;
    // The limit counts UTF-16 units, and a cut must not part a surrogate pair. With a limit of 10,
    // units 0 to 9 would stay; if unit 9 is a high surrogate, its other half is unit 10, so 9
    // units are kept. The index is in range, as the text is longer than the limit here.
    const int kept = text.at(most - 1).isHighSurrogate() ? most - 1 : most;
    qWarning() << where << "The stored" << what << "of" << text.size() << "characters is cut to" << kept;
    text.truncate(kept);
    return text;
}

// Fills the bag, which must exist already. A store that is missing or not read gives an empty
// QSettings, so every value takes its default and the result is still true. A default stands for
// an absent key only: a text that is no number becomes 0 through toInt, not the default.
bool SettingsManager::Load()
{
    PropertyBag* bag = _PropBag;
    // Holds the handlers back while the setters below run; otherwise each stored value would be
    // reported as if the user had just changed it.
    bag->Loaded = false;
    const std::unique_ptr<QSettings> read = SettingsFile::Read();
    QSettings& settings = *read;

    // Groups nest in QSettings, so each beginGroup needs its endGroup: without it the next group
    // would be looked for as "User/Main".
    settings.beginGroup("User");
    // An absent key and a text that is no UUID both end as the null id, and a new one is made for
    // them. Load does not store it: until a Save succeeds, the next start would make yet another.
    QUuid uid = QUuid::fromString(settings.value("UserGUID", QUuid().toString()).toString());
    if (uid.isNull())
        uid = QUuid::createUuid();
    // Through the setter rather than the field, as the setter also hands the id to the native
    // side.
    SetMyGUID(uid);
    // The name and the address are typed into fields of at most
    // kMostNameCharacters; longer ones, written into the file by hand, travel
    // in every share and transfer and would not fit the messages that carry
    // them to the peer, and no transfer would start. They are held to the
    // fields' limit, as the preferences show them.
    const char* where = "<SettingsManager::Load>";
    SetMyName(HeldToNameField(settings.value("UserName", "").toString(), where, "user name"));
    SetMyEmail(HeldToNameField(settings.value("UserEmail", "").toString(), where, "e-mail address"));
    bag->UserSID = settings.value("UserSID", 0).toULongLong();
    settings.endGroup();

    settings.beginGroup("Main");
    SetDownloadFolder(SV::NormalizePath(settings.value("DownloadFolder", DataLocation() + "/Drovana Inbox").toString()));
    // Must come after SetDownloadFolder, which clears the bookmark when the folder differs from
    // the one in the bag. Read earlier, the stored bookmark would be lost.
    bag->DownloadFolderSSB = settings.value("DownloadFolderSSB", QByteArray()).toByteArray();
    if (!bag->DownloadFolderSSB.isEmpty())
        MacHelper::StartAccessingSSBookmark(bag->DownloadFolderSSB);
    bag->MaxDownloads = settings.value("MaxDownloads", 4).toInt();
    SMSetMaxDownloads(bag->MaxDownloads);
    bag->MaxUploads = settings.value("MaxUploads", 4).toInt();
    SMSetMaxUploads(bag->MaxUploads);
    bag->BandWidth = settings.value("BandWidth", 1).toInt();
    SMSetBandWidth(bag->BandWidth);
    bag->ShouldLoadOnStartup = settings.value("ShouldLoadOnStartup", false).toBool();
    // Done at each load, not just on a change, so the login item is set from the store at every
    // start.
    MacHelper::SetLoginItem(bag->ShouldLoadOnStartup);
    bag->CreateShortcut = settings.value("CreateShortcut", true).toBool();
    settings.endGroup();

    for (const PluginKeys& plugin : kPlugins) {
        settings.beginGroup(plugin.group);
        bag->*plugin.enabled = settings.value("Enabled", true).toBool();
        bag->*plugin.threshold = settings.value("ThresholdFileSize", 10).toInt();
        settings.endGroup();
    }

    settings.beginGroup("Version");
    bag->InstalledVersion = settings.value("InstalledVersion", "").toString();
    bag->InstalledDate = settings.value("InstalledDate", QDate()).toDate();
    settings.endGroup();

    settings.beginGroup("UIState");
    // The default is the download folder, so the "Main" group has to be read before this one.
    bag->LastOpenFileFolder = settings.value("LastOpenFileFolder", bag->DownloadFolder).toString();
    bag->LastWindowGeometry = settings.value("LastWindowGeometry", QRect()).toRect();
    bag->LastTransfersWindowGeometry = settings.value("LastTransfersWindowGeometry", QRect()).toRect();
    bag->LastMainTab = settings.value("LastMainTab", 0).toInt();
    bag->ProductTourMainStep = settings.value("ProductTourMainStep", 0).toInt();
    settings.endGroup();

    settings.beginGroup("UpdateState");
    bag->UpdateState = settings.value("UpdateState", 0).toInt();
    bag->UpdateCheckInterval = settings.value("UpdateCheckInterval", 1440).toInt();
    bag->UpdateCheckTime = settings.value("UpdateCheckTime", QDateTime()).toDateTime();
    bag->NotifiedUpdateState = settings.value("NotifiedUpdateState", 0).toInt();
    settings.endGroup();

    settings.beginGroup("Stats");
    bag->OutboundSharesCount = settings.value("OutboundSharesCount", 0).toUInt();
    bag->InboundSharesCount = settings.value("InboundSharesCount", 0).toUInt();
    settings.endGroup();

    // From here on a setter that changes a value reports it.
    bag->Loaded = true;
    return true;
}

bool SettingsManager::Save()
{
    // Loads the store first when nothing has yet, so that a save does not put a blank bag over the
    // user's settings.
    PropertyBag* bag = PropBag();
    // Comes before the write and does not depend on it. The result is not needed: false also means
    // that there was no such file.
    RemoveInitialUIDFile();
    // Written whole beside the old store (SettingsFile says when a link at
    // its name is followed); a new store is the user's alone (it holds the
    // user's identity). A save that changes nothing leaves it as it is.
    return SettingsFile::Write([bag](QSettings& settings) {
        // These settings hold what the store holds now, not what Load read. A key named below that
        // was changed in the store since then gets the bag's value back; a key not named here
        // stays. When the store was not read as the user's own, they start empty and every key is
        // set.
        settings.beginGroup("User");
        SetWhereChanged(settings, "UserGUID", bag->MyContact.UID.toString());
        SetWhereChanged(settings, "UserName", bag->MyContact.UserName);
        SetWhereChanged(settings, "UserEmail", bag->MyContact.UserEmail);
        // The cast fixes the variant's type as ULongLong, one of those that Stored compares as
        // text.
        SetWhereChanged(settings, "UserSID", qulonglong(bag->UserSID));
        settings.endGroup();

        settings.beginGroup("Main");
        SetWhereChanged(settings, "DownloadFolder", bag->DownloadFolder);
        // Through the method, not the field: after a change of folder the field is empty, and the
        // method makes the bookmark for the new folder, so that the two are stored together.
        SetWhereChanged(settings, "DownloadFolderSSB", DownloadFolderSSB());
        SetWhereChanged(settings, "MaxDownloads", bag->MaxDownloads);
        SetWhereChanged(settings, "MaxUploads", bag->MaxUploads);
        SetWhereChanged(settings, "BandWidth", bag->BandWidth);
        SetWhereChanged(settings, "ShouldLoadOnStartup", bag->ShouldLoadOnStartup);
        settings.endGroup();

        for (const PluginKeys& plugin : kPlugins) {
            settings.beginGroup(plugin.group);
            SetWhereChanged(settings, "Enabled", bag->*plugin.enabled);
            SetWhereChanged(settings, "ThresholdFileSize", bag->*plugin.threshold);
            settings.endGroup();
        }

        settings.beginGroup("Version");
        SetWhereChanged(settings, "InstalledVersion", bag->InstalledVersion);
        SetWhereChanged(settings, "InstalledDate", bag->InstalledDate);
        settings.endGroup();

        settings.beginGroup("UIState");
        SetWhereChanged(settings, "LastOpenFileFolder", bag->LastOpenFileFolder);
        SetWhereChanged(settings, "LastWindowGeometry", bag->LastWindowGeometry);
        SetWhereChanged(settings, "LastTransfersWindowGeometry", bag->LastTransfersWindowGeometry);
        SetWhereChanged(settings, "LastMainTab", bag->LastMainTab);
        SetWhereChanged(settings, "ProductTourMainStep", bag->ProductTourMainStep);
        settings.endGroup();

        settings.beginGroup("UpdateState");
        SetWhereChanged(settings, "UpdateState", bag->UpdateState);
        SetWhereChanged(settings, "UpdateCheckInterval", bag->UpdateCheckInterval);
        SetWhereChanged(settings, "UpdateCheckTime", bag->UpdateCheckTime);
        SetWhereChanged(settings, "NotifiedUpdateState", bag->NotifiedUpdateState);
        settings.endGroup();

        settings.beginGroup("Stats");
        SetWhereChanged(settings, "OutboundSharesCount", bag->OutboundSharesCount);
        SetWhereChanged(settings, "InboundSharesCount", bag->InboundSharesCount);
        settings.endGroup();
    });
}

void SettingsManager::Init()
{
    // Called for what it does, not for its result: Load hands the name, the folders and the limits
    // to the native side, which has them all by the time InitFolders calls SMInit.
    PropBag();
    InitFolders();
}

// Each data folder is made before the native side is told of it, and SMInit comes last, when the
// paths have been handed over and the folders asked for.
void SettingsManager::InitFolders()
{
    const QString appData = DataLocation();
    ValidatePath(appData);
    NativeMethods::SMSetAppDataDir_(appData);
    ValidatePath(appData + "/Data");
    NativeMethods::SMSetAppDataDataDir_(appData + "/Data");
    ValidatePath(appData + "/Contacts");
    ValidatePath(DownloadFolder());
    ValidatePath(IncomingFolder());
    SMInit();
}

QUuid SettingsManager::MyGUID()
{
    return PropBag()->MyContact.UID;
}

// The field is set before the handler runs, because the handler takes no argument and reads the
// new value back from the bag. SetMyName, SetMyEmail and SetDownloadFolder keep the same order.
void SettingsManager::SetMyGUID(const QUuid& uid)
{
    PropertyBag* bag = PropBag();
    if (bag->MyContact.UID != uid) {
        bag->MyContact.UID = uid;
        if (bag->Loaded)
            OnMyGUIDChanged();
    }
    SMSetMyGUID(NativeMethods::Bytes(uid));
}

QString SettingsManager::MyName()
{
    return PropBag()->MyContact.UserName;
}

void SettingsManager::SetMyName(const QString& name)
{
    PropertyBag* bag = PropBag();
    if (bag->MyContact.UserName != name) {
        bag->MyContact.UserName = name;
        if (bag->Loaded)
            OnMyNameChanged();
    }
    // Outside the test for a change on purpose: with no name stored, Load sets "" over a bag that
    // already holds "", and the native side must still be given it. The length is not checked
    // here; Load cuts the text before it calls.
    NativeMethods::SMSetMyName_(name);
}

QString SettingsManager::MyEmail()
{
    return PropBag()->MyContact.UserEmail;
}

void SettingsManager::SetMyEmail(const QString& email)
{
    PropertyBag* bag = PropBag();
    if (bag->MyContact.UserEmail != email) {
        bag->MyContact.UserEmail = email;
        if (bag->Loaded)
            OnMyEmailChanged();
    }
    NativeMethods::SMSetMyEmail_(email);
}

QPixmap SettingsManager::MyPicture()
{
    return PropBag()->MyContact.UserPixmap();
}

void SettingsManager::SetMyPicture(const QPixmap& picture)
{
    PropertyBag* bag = PropBag();
    // Taken before the new picture replaces the old one, for the comparison at the end.
    const bool hadPicture = !bag->MyContact.UserPixmap().isNull();
    bag->MyContact.Pixmap = picture;
    bag->MyContact.PixmapMissing = false;
    bag->MyContact.PatchUserPixmap(false);
    // Saved at once, as Save writes no picture to the store. The contact's own pixmap is given,
    // not the argument, so what is saved is what PatchUserPixmap left there.
    bag->MyContact.SaveUserPixmap(bag->MyContact.Pixmap);
    // Reports only a picture gained or lost. One picture put in place of another leaves both sides
    // true, and nothing is sent.
    if (hadPicture != !picture.isNull() && bag->Loaded)
        OnMyPictureChanged();
}

QString SettingsManager::MyContactData(bool withPicture)
{
    return PropBag()->MyContact.ToString(withPicture);
}

QString SettingsManager::DownloadFolder()
{
    return PropBag()->DownloadFolder;
}

void SettingsManager::SetDownloadFolder(const QString& folder)
{
    PropertyBag* bag = PropBag();
    if (bag->DownloadFolder != folder) {
        bag->DownloadFolder = folder;
        // The bookmark belongs to the old folder. Left empty, it is made for the new one at the
        // next call of DownloadFolderSSB().
        bag->DownloadFolderSSB.clear();
        if (bag->Loaded)
            OnDownloadFolderChanged();
    }
    NativeMethods::SMSetDownloadLocation_(folder);
    // Must stay the same path as IncomingFolder(), which InitFolders makes. Neither folder is made
    // here.
    NativeMethods::SMSetTempDirectory_(folder + "/Incoming");
}

QString SettingsManager::IncomingFolder()
{
    return DownloadFolder() + "/Incoming";
}

QByteArray SettingsManager::DownloadFolderSSB()
{
    PropertyBag* bag = PropBag();
    // Made on first need and then kept in the bag. If none could be made the field stays empty,
    // and the next call, at the latest in the next Save, tries again.
    if (bag->DownloadFolderSSB.isEmpty())
        bag->DownloadFolderSSB = SysUtils::CreateSSBookmark(bag->DownloadFolder, true);
    return bag->DownloadFolderSSB;
}

QString SettingsManager::LastOpenFileFolder()
{
    return PropBag()->LastOpenFileFolder;
}

// Changes the bag alone, with no report, as do the setters of the window geometries, the update
// check time and the installed version and date. The value lasts beyond the process only if a Save
// follows.
void SettingsManager::SetLastOpenFileFolder(const QString& folder)
{
    PropBag()->LastOpenFileFolder = folder;
}

bool SettingsManager::ValidatePath(const QString& path)
{
    // A folder already there is left as it is, its mode included. QDir::exists() is false for a
    // plain file at the path, so MakePrivateFolder has to deal with that case.
    if (QDir(path).exists())
        return true;
    return DataFile::MakePrivateFolder(path);
}

QRect SettingsManager::LastWindowGeometry()
{
    return PropBag()->LastWindowGeometry;
}

void SettingsManager::SetLastWindowGeometry(const QRect& rect)
{
    PropBag()->LastWindowGeometry = rect;
}

QRect SettingsManager::LastTransfersWindowGeometry()
{
    return PropBag()->LastTransfersWindowGeometry;
}

void SettingsManager::SetLastTransfersWindowGeometry(const QRect& rect)
{
    PropBag()->LastTransfersWindowGeometry = rect;
}

QDateTime SettingsManager::UpdateCheckTime()
{
    return PropBag()->UpdateCheckTime;
}

void SettingsManager::SetUpdateCheckTime(const QDateTime& time)
{
    PropBag()->UpdateCheckTime = time;
}

bool SettingsManager::IsUpdateExists()
{
    // Any state but 0 counts as an update, and 0 is also what Load takes when the key is absent.
    return PropBag()->UpdateState != 0;
}

QString SettingsManager::InstalledVersion()
{
    return PropBag()->InstalledVersion;
}

void SettingsManager::SetInstalledVersion(const QString& version)
{
    PropBag()->InstalledVersion = version;
}

void SettingsManager::SetInstalledDate(const QDate& date)
{
    PropBag()->InstalledDate = date;
}

unsigned int SettingsManager::ShareActionsCount()
{
    return PropBag()->InboundSharesCount + PropBag()->OutboundSharesCount;
}

void SettingsManager::SetAutoCheckUpdates(bool value)
{
    PropertyBag* bag = PropBag();
    if (bag->AutoCheckUpdates == value)
        return;
    bag->AutoCheckUpdates = value;
    if (bag->Loaded)
        OnAutoCheckUpdatesChanged();
}

// Suspending logs out and resuming logs in. The same value again does nothing, so there is no
// second login in a row. The flag is set before the call and tells what was asked for, not how the
// call went.
void SettingsManager::SetAppSuspended(bool value)
{
    PropertyBag* bag = PropBag();
    if (bag->AppSuspended == value)
        return;
    bag->AppSuspended = value;
    if (value)
        NativeMethods::SVSPerformLogout_();
    else
        NativeMethods::SVSPerformLogin_();
}

// True only when the file was there and is now gone; false covers both no file and one that could
// not be removed.
bool SettingsManager::RemoveInitialUIDFile()
{
    const QString path = QCoreApplication::applicationDirPath() + "/FirstRun.ini";
    return QFile::exists(path) && QFile::remove(path);
}

// The handlers do not look at Loaded themselves; the setters test it before they call. Codes 0 to
// 3 are the user's own data, 10 to 15 the general settings, and 110 and up the plug-ins.
void SettingsManager::OnMyGUIDChanged()
{
    Report("OnMyGUIDChanged", 0, MyGUID().toString());
}

void SettingsManager::OnMyNameChanged()
{
    Report("OnMyNameChanged", 1, MyName());
}

void SettingsManager::OnMyEmailChanged()
{
    Report("OnMyEmailChanged", 2, MyEmail());
}

void SettingsManager::OnMyPictureChanged()
{
    // Sends whether there is a picture now, not the picture.
    Report("OnMyPictureChanged", 3, Flag(!PropBag()->MyContact.Pixmap.isNull()));
}

void SettingsManager::OnDownloadFolderChanged()
{
    Report("OnDownloadFolderChanged", 10, DownloadFolder());
}

// Reports what the bag holds, so the new value must be there first. It does not pass the limit to
// the native side: that takes a call of SMSetMaxDownloads, as in Load. The same goes for the
// uploads and the bandwidth below.
void SettingsManager::OnMaxDownloadsChanged()
{
    Report("OnMaxDownloadsChanged", 11, QString::number(PropBag()->MaxDownloads));
}

void SettingsManager::OnMaxUploadsChanged()
{
    Report("OnMaxUploadsChanged", 12, QString::number(PropBag()->MaxUploads));
}

void SettingsManager::OnBandWidthChanged()
{
    Report("OnBandWidthChanged", 13, QString::number(PropBag()->BandWidth));
}

void SettingsManager::OnAutoCheckUpdatesChanged()
{
    Report("OnAutoCheckUpdatesChanged", 14, Flag(PropBag()->AutoCheckUpdates));
}

// Reports only; the login item itself is set by MacHelper::SetLoginItem.
void SettingsManager::OnLoadOnStartupChanged()
{
    Report("OnLoadOnStartupChanged", 15, Flag(PropBag()->ShouldLoadOnStartup));
}

// Plug-in codes follow the order of kPlugins, ten apart from 110, with 0 as the last digit for the
// switch and 1 for the threshold: LiveMail, at index 2, has 110 + 2 * 10 = 130 and 131.
void SettingsManager::OnOutlookExpressEnabledChanged()
{
    Report("OnOutlookExpressEnabledChanged", 110, Flag(PropBag()->OutlookExpressEnabled));
}

void SettingsManager::OnOutlookExpressThresholdFileSizeChanged()
{
    Report("OnOutlookExpressThresholdFileSizeChanged", 111,
           QString::number(PropBag()->OutlookExpressThresholdFileSize));
}

void SettingsManager::OnOutlookEnabledChanged()
{
    Report("OnOutlookEnabledChanged", 120, Flag(PropBag()->OutlookEnabled));
}

void SettingsManager::OnOutlookThresholdFileSizeChanged()
{
    Report("OnOutlookThresholdFileSizeChanged", 121, QString::number(PropBag()->OutlookThresholdFileSize));
}

void SettingsManager::OnLiveMailEnabledChanged()
{
    Report("OnLiveMailEnabledChanged", 130, Flag(PropBag()->LiveMailEnabled));
}

void SettingsManager::OnLiveMailThresholdFileSizeChanged()
{
    Report("OnLiveMailThresholdFileSizeChanged", 131, QString::number(PropBag()->LiveMailThresholdFileSize));
}

void SettingsManager::OnWinMailEnabledChanged()
{
    Report("OnWinMailEnabledChanged", 140, Flag(PropBag()->WinMailEnabled));
}

void SettingsManager::OnWinMailThresholdFileSizeChanged()
{
    Report("OnWinMailThresholdFileSizeChanged", 141, QString::number(PropBag()->WinMailThresholdFileSize));
}

// Index 4 in kPlugins, so 110 + 4 * 10 = 150, and 151 for the threshold below.
void SettingsManager::OnPicasaEnabledChanged()
{
    Report("OnPicasaEnabledChanged", 150, Flag(PropBag()->PicasaEnabled));
}

void SettingsManager::OnPicasaThresholdFileSizeChanged()
{
    Report("OnPicasaThresholdFileSizeChanged", 151, QString::number(PropBag()->PicasaThresholdFileSize));
}
