#pragma once

// The one store of settings and of the process-wide run-time flags: loads
// from QSettings on first use, pushes what the library needs through its
// settings functions, prepares the application's folders, reports changes
// of user-visible settings as statistics and follows sleep and wake. GUI
// thread; never destroyed.

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QUuid>

#include "usercontact.h"

class MainWindow;

class SettingsManager
{
public:
    struct PropertyBag {
        PropertyBag();

        quint64 UserSID = 0;
        UserContact MyContact;
        QString DownloadFolder;
        QByteArray DownloadFolderSSB;
        int MaxDownloads = 0;
        int MaxUploads = 0;
        int BandWidth = 0;
        bool AutoCheckUpdates = false;
        bool CreateShortcut = true;
        bool OutlookExpressEnabled = false;
        int OutlookExpressThresholdFileSize = 0;
        bool OutlookEnabled = false;
        int OutlookThresholdFileSize = 0;
        bool LiveMailEnabled = false;
        int LiveMailThresholdFileSize = 0;
        bool WinMailEnabled = false;
        int WinMailThresholdFileSize = 0;
        bool PicasaEnabled = false;
        int PicasaThresholdFileSize = 0;
        QString LastOpenFileFolder;
        QRect LastWindowGeometry;
        QRect LastTransfersWindowGeometry;
        int LastMainTab = 0;
        QString InstalledVersion;
        QDate InstalledDate;
        int UpdateState = 0;
        int UpdateCheckInterval = 1440;
        QDateTime UpdateCheckTime;
        int NotifiedUpdateState = 0;
        unsigned int OutboundSharesCount = 0;
        unsigned int InboundSharesCount = 0;
        int ProductTourMainStep = 0;
        bool ManualUpdateCheck = false;
        bool Loaded = false;
        MainWindow* MainWnd = nullptr;
        bool AppSuspended = false;
        bool DebugMode = false;
        bool Quitting = false;
        bool ShouldLoadOnStartup = false;
    };

    static PropertyBag* PropBag();
    static void CreateSettingsBagInstance();
    static bool Load();
    // Writes the settings to the store, those that differ from what it
    // holds (a save that changes nothing writes nothing); false when the
    // store could not be written (DataFile::LastFailure says why): the
    // settings then hold only while the program runs, until a later save is
    // written.
    static bool Save();
    static void Init();
    static void InitFolders();

    // The application's data folder (slashes only).
    static QString DataLocation();

    static QUuid MyGUID();
    static void SetMyGUID(const QUuid& uid);
    // The most characters of a user name, as the name fields take it.
    static constexpr int kMostNameCharacters = 30;
    // A stored name or address cut to the most characters the name fields
    // take, never inside a character, and said in the log when it was cut:
    // longer ones, written into a file by hand, would not fit the messages
    // that carry them to a peer.
    static QString HeldToNameField(QString text, const char* where, const char* what);
    static QString MyName();
    static void SetMyName(const QString& name);
    static QString MyEmail();
    static void SetMyEmail(const QString& email);
    static QPixmap MyPicture();
    static void SetMyPicture(const QPixmap& picture);
    static QString MyContactData(bool withPicture);

    static QString DownloadFolder();
    static void SetDownloadFolder(const QString& folder);
    static QString IncomingFolder();
    static QByteArray DownloadFolderSSB();
    static QString LastOpenFileFolder();
    static void SetLastOpenFileFolder(const QString& folder);
    static bool ValidatePath(const QString& path);

    static QRect LastWindowGeometry();
    static void SetLastWindowGeometry(const QRect& rect);
    static QRect LastTransfersWindowGeometry();
    static void SetLastTransfersWindowGeometry(const QRect& rect);
    static QDateTime UpdateCheckTime();
    static void SetUpdateCheckTime(const QDateTime& time);
    static bool IsUpdateExists();
    static QString InstalledVersion();
    static void SetInstalledVersion(const QString& version);
    static void SetInstalledDate(const QDate& date);
    static unsigned int ShareActionsCount();
    static void SetAutoCheckUpdates(bool value);

    static void SetAppSuspended(bool value);
    static bool RemoveInitialUIDFile();

    static void OnMyGUIDChanged();
    static void OnMyNameChanged();
    static void OnMyEmailChanged();
    static void OnMyPictureChanged();
    static void OnDownloadFolderChanged();
    static void OnMaxDownloadsChanged();
    static void OnMaxUploadsChanged();
    static void OnBandWidthChanged();
    static void OnAutoCheckUpdatesChanged();
    static void OnLoadOnStartupChanged();
    static void OnOutlookExpressEnabledChanged();
    static void OnOutlookExpressThresholdFileSizeChanged();
    static void OnOutlookEnabledChanged();
    static void OnOutlookThresholdFileSizeChanged();
    static void OnLiveMailEnabledChanged();
    static void OnLiveMailThresholdFileSizeChanged();
    static void OnWinMailEnabledChanged();
    static void OnWinMailThresholdFileSizeChanged();
    static void OnPicasaEnabledChanged();
    static void OnPicasaThresholdFileSizeChanged();

private:
    static PropertyBag* _PropBag;
};
