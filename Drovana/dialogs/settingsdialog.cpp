/*
 * Moves settings between the store and the widgets of a dialog, in two one-way passes. Init copies
 * the settings into the widgets while the dialog is built, and StoreSettings copies them back and
 * saves. In between, edits live in the widgets alone, so cancelling leaves the edited settings as
 * they were. A nonzero result must pass ValidateInput in done before the dialog may close, and
 * StoreSettings relies on that because it checks nothing itself. Slots named on_... are connected
 * by setupUi, so filling a widget can already run one.
 */
#include "settingsdialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMouseEvent>

#include "SVService.h"
#include "applicationlook.h"
#include "commandserver.h"
#include "customframeplugin.h"
#include "datafile.h"
#include "dmessagebox.h"
#include "machelper.h"
#include "profileinput.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sv.h"
#include "sysutils.h"

namespace
{
const char kSettingsContext[] = "SettingsDialog";

// Writes a value into the settings record only when it changed, then runs
// the store's change handler while the record is loaded.
template <typename T>
void StoreWhenChanged(T& field, const T& value, void (*changed)())
{
    // Equal values return before the handler, so storing an untouched dialog runs none. With a
    // field at 50, a widget still at 50 does nothing, while 60 is written and then reported.
    if (field == value)
        return;
    field = value;
    // The handler comes after the write, so it finds the new value in the record. A record that is
    // not loaded still takes the value, without a report.
    if (SettingsManager::PropBag()->Loaded)
        changed();
}
}  // namespace

std::function<bool(const QString&)> SettingsDialog::FolderIsWritable = [](const QString& folder) {
    return QFileInfo(folder).isWritable();
};

SettingsDialog::SettingsDialog(QWidget* parent)
    : QDialog(parent)
{
    // Must come first: it creates the widgets used below and connects the on_... slots by name.
    setupUi(this);
    listWidgetTabs->setAttribute(Qt::WA_MacShowFocusRect, false);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    Caption->SetTitleText(windowTitle());
    Caption->MinimizeButton()->hide();
    Caption->MaximizeButton()->hide();
    Caption->RestoreButton()->hide();
    framePlugin = new CustomFramePlugin(this);
    framePlugin->SetResizable(false);
    // Needs the plugin made above. The margins run left, top, right, bottom, so the bottom one is
    // the widest at 17.
    ApplyFramelessShadow(this, frameShadow, framePlugin, QMargins(13, 9, 13, 17));
    connect(framePlugin, &CustomFramePlugin::ExpandedChanged, this, &SettingsDialog::UpdateFrameButtonsVisibility);
    Init();
}

SettingsDialog::~SettingsDialog()
{
    // Deleted in the body, while the dialog and its widgets still exist.
    delete framePlugin;
}

// Runs once, from the constructor, after setupUi. Sliders and spin boxes clamp to their own range,
// so a stored value outside it is shown, and later written back, as the nearest limit.
void SettingsDialog::Init()
{
    frameUpdate->hide();
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    checkBoxLoadOnStartup->setChecked(bag->ShouldLoadOnStartup);
    checkBoxAutoCheckUpdates->setChecked(bag->AutoCheckUpdates);
    lineEditDownloadsFolder->setText(SV::PathToOSPath(SettingsManager::DownloadFolder()));
    lineEditMyName->setText(SettingsManager::MyName());
    lineEditMyEmail->setText(SettingsManager::MyEmail());
    labelMyPicture->setPixmap(SettingsManager::MyPicture());
    UpdateMyPictureLabelStyle();
    sliderBandWidth->setValue(bag->BandWidth);
    spinBoxMaxDownloads->setValue(bag->MaxDownloads);
    spinBoxMaxUploads->setValue(bag->MaxUploads);
    checkBox_EnableOutlookExpress->setChecked(bag->OutlookExpressEnabled);
    spinBoxFS_OutlookExpress->setValue(bag->OutlookExpressThresholdFileSize);
    checkBox_EnableOutlook->setChecked(bag->OutlookEnabled);
    spinBoxFS_Outlook->setValue(bag->OutlookThresholdFileSize);
    checkBox_EnableLiveMail->setChecked(bag->LiveMailEnabled);
    spinBoxFS_LiveMail->setValue(bag->LiveMailThresholdFileSize);
    checkBox_EnableWinMail->setChecked(bag->WinMailEnabled);
    spinBoxFS_WinMail->setValue(bag->WinMailThresholdFileSize);

    // One string names the installed clients, and each tab stays only if its client's name occurs
    // in it. With just "Outlook Express" in the string, the Outlook and Live Mail tabs go.
    // removeTab does not delete the page, so StoreSettings can still read the widgets on a removed
    // tab and their values survive a save.
    const QString clients = SysUtils::GetInstalledMailClientsString();
    qDebug() << "<GetInstalledEmailClientStrings> " << "\"" + clients + "\"";
    if (!clients.contains("Outlook Express"))
        tabWidget->removeTab(tabWidget->indexOf(tabOutlookExpress));
    if (!clients.contains("Microsoft Outlook"))
        tabWidget->removeTab(tabWidget->indexOf(tabOutlook));
    if (!clients.contains("Windows Live Mail"))
        tabWidget->removeTab(tabWidget->indexOf(tabLiveMail));
    // These two tabs go whatever is installed.
    tabWidget->removeTab(tabWidget->indexOf(tabWinMail));
    tabWidget->removeTab(tabWidget->indexOf(tabPicasa));
    // With no tab left the Plugins row is hidden rather than removed, so the later rows keep their
    // numbers and SelectRow(3) still means Profile.
    if (tabWidget->count() == 0)
        listWidgetTabs->item(1)->setHidden(true);
    else
        tabWidget->setCurrentIndex(0);

    const QString version = QCoreApplication::applicationVersion();
    labelVersion->setText(ProfileInput::VersionText(version));
    labelBuild->setText(ProfileInput::BuildText(version));
    labelPlatform->setText(ProfileInput::WordSizeText());
    labelSystem->setText(ProfileInput::SystemText());
    lineEditMyGUID->setText(SettingsManager::MyGUID().toString());
    labelLastUpdate->setText(QString("Last updated: %1").arg(bag->InstalledDate.toString(Qt::TextDate)));
    // In debug mode the GUID label also tells how the command server stands. With 4000 configured
    // and 4001 in use it names both ports; a configured port of 0 leaves nothing to compare, so a
    // listening server gets the plain text.
    if (bag->DebugMode) {
        const bool listening = CommandServer::IsListening();
        const quint16 port = CommandServer::Instance()->ServerPort();
        const quint16 configured = CommandServer::ConfiguredPort();
        // Off the command port (it is taken) only this user's own starts
        // reach the server.
        const QString state = !listening ? "NOT Listeting, Error: " + CommandServer::ErrorString()
                              : configured != 0 && port != configured
                                  ? QString("Listeting on port %1 (port %2 is taken)").arg(port).arg(configured)
                                  : QString("Listeting");
        labelGUID->setText(QString("Client GUID: %1").arg(SettingsManager::MyGUID().toString()) + "<br>" +
                           QString("Command Server status: %1").arg(state));
    }
    // Reads the folder from its line edit, so it has to follow the filling of that field.
    UpdateDownloadFolderInfo();
}

// A change of the current row emits currentRowChanged, whose slot turns the page. Choosing the row
// that is already current emits nothing.
void SettingsDialog::SelectRow(int row)
{
    listWidgetTabs->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

// Returns the error texts joined, or an empty string when the input is good. It also has side
// effects: it moves to the page at fault and rewrites a good folder path. With both a profile and
// a folder error, the text lists the profile first, but the folder page ends up in front because
// its SelectRow runs last.
QString SettingsDialog::ValidateInput()
{
    QString result = ProfileInput::Errors(kSettingsContext, lineEditMyName->text(), lineEditMyEmail->text());
    if (!result.isEmpty())
        SelectRow(3);
    const QString folder = lineEditDownloadsFolder->text();
    QString folderError;
    // The empty case has to be tested first: QDir takes an empty path as the current directory,
    // which would pass as existing.
    if (folder.isEmpty())
        folderError = tr("You must select a Download folder for receiving digital media.\n");
    else if (!QDir(folder).exists())
        folderError = tr("Download folder does not exist.\n");
    else if (!FolderIsWritable(folder))
        folderError = tr("Download folder is not writable.\n");
    if (!folderError.isEmpty()) {
        result += folderError;
        SelectRow(0);
    } else {
        // A relative path is resolved against the working directory here, so the field shows the
        // folder that will really be used.
        lineEditDownloadsFolder->setText(SV::PathToOSPath(QFileInfo(folder).absoluteFilePath()));
    }
    return result;
}

// Overrides done rather than accept so that the check covers any nonzero result code. Zero is
// QDialog::Rejected, so cancelling works even with bad input. Returning without the base call
// keeps the dialog open on the page that ValidateInput chose.
void SettingsDialog::done(int r)
{
    qDebug() << "<SettingsDialog::done>" << r;
    if (r != 0) {
        const QString text = ValidateInput();
        if (!text.isEmpty()) {
            DMessageBox::information(this, QString(), text);
            return;
        }
    }
    QDialog::done(r);
}

void SettingsDialog::SetCurrentTab(int page, const QString& subTab)
{
    qDebug() << "SetCurrentTab:" << page;
    SelectRow(page);
    // Set directly as well, because SelectRow emits no signal when the row is already current.
    stackedWidget->setCurrentIndex(page);
    if (subTab.isEmpty())
        return;
    QWidget* tab = nullptr;
    // "Express" is tested before "Outlook" since a name such as "OutlookExpress" contains both and
    // would otherwise open the Outlook tab.
    if (subTab.contains("Express"))
        tab = tabOutlookExpress;
    else if (subTab.contains("Outlook"))
        tab = tabOutlook;
    else if (subTab.contains("LiveMail"))
        tab = tabLiveMail;
    else if (subTab.contains("WinMail"))
        tab = tabWinMail;
    // An unknown name, or a tab that Init removed, gives -1 and leaves the current tab in place.
    const int index = tab != nullptr ? tabWidget->indexOf(tab) : -1;
    if (index >= 0)
        tabWidget->setCurrentIndex(index);
}

int SettingsDialog::CurrentTab() const
{
    return listWidgetTabs->currentRow();
}

// Expects input that passed ValidateInput. The record is brought up to date first, then saved in
// one go.
void SettingsDialog::StoreSettings()
{
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    SettingsManager::SetAutoCheckUpdates(checkBoxAutoCheckUpdates->isChecked());
    // The field holds the text made by SV::PathToOSPath, so it goes through SV::NormalizePath on
    // its way back.
    SettingsManager::SetDownloadFolder(SV::NormalizePath(lineEditDownloadsFolder->text()));
    StoreWhenChanged(bag->ShouldLoadOnStartup, checkBoxLoadOnStartup->isChecked(),
                     &SettingsManager::OnLoadOnStartupChanged);
    MacHelper::SetLoginItem(checkBoxLoadOnStartup->isChecked());
    SettingsManager::SetMyName(lineEditMyName->text());
    SettingsManager::SetMyEmail(lineEditMyEmail->text());
    SettingsManager::SetMyPicture(labelMyPicture->pixmap());
    // The change handler runs only for a new value in a loaded record, whereas the SMSet call
    // after it runs on each store, changed or not. The two download and upload limits below follow
    // the same pattern.
    StoreWhenChanged(bag->BandWidth, sliderBandWidth->value(), &SettingsManager::OnBandWidthChanged);
    SMSetBandWidth(sliderBandWidth->value());
    StoreWhenChanged(bag->MaxDownloads, spinBoxMaxDownloads->value(), &SettingsManager::OnMaxDownloadsChanged);
    SMSetMaxDownloads(spinBoxMaxDownloads->value());
    StoreWhenChanged(bag->MaxUploads, spinBoxMaxUploads->value(), &SettingsManager::OnMaxUploadsChanged);
    SMSetMaxUploads(spinBoxMaxUploads->value());
    StoreWhenChanged(bag->OutlookExpressEnabled, checkBox_EnableOutlookExpress->isChecked(),
                     &SettingsManager::OnOutlookExpressEnabledChanged);
    StoreWhenChanged(bag->OutlookExpressThresholdFileSize, spinBoxFS_OutlookExpress->value(),
                     &SettingsManager::OnOutlookExpressThresholdFileSizeChanged);
    StoreWhenChanged(bag->OutlookEnabled, checkBox_EnableOutlook->isChecked(),
                     &SettingsManager::OnOutlookEnabledChanged);
    StoreWhenChanged(bag->OutlookThresholdFileSize, spinBoxFS_Outlook->value(),
                     &SettingsManager::OnOutlookThresholdFileSizeChanged);
    StoreWhenChanged(bag->WinMailEnabled, checkBox_EnableWinMail->isChecked(),
                     &SettingsManager::OnWinMailEnabledChanged);
    StoreWhenChanged(bag->WinMailThresholdFileSize, spinBoxFS_WinMail->value(),
                     &SettingsManager::OnWinMailThresholdFileSizeChanged);
    StoreWhenChanged(bag->LiveMailEnabled, checkBox_EnableLiveMail->isChecked(),
                     &SettingsManager::OnLiveMailEnabledChanged);
    StoreWhenChanged(bag->LiveMailThresholdFileSize, spinBoxFS_LiveMail->value(),
                     &SettingsManager::OnLiveMailThresholdFileSizeChanged);
    if (!SettingsManager::Save()) {
        // The changes hold in this run only: the user is told, not left to
        // find them gone at the next start.
        const DataFile::WriteFailure& failure = DataFile::LastFailure();
        // The opener calls this after acceptance, when the dialog is already hidden, so the
        // warning belongs to the parent if there is one. Passing both texts to a single arg call
        // keeps a "%2" inside the path from being replaced by the reason.
        DMessageBox::warning(parentWidget() != nullptr ? parentWidget() : this, QString(),
                             RichText::Plain(tr("Your settings could not be saved in \"%1\": %2.\nThey apply while "
                                                "Drovana runs, and it tries to save them again at its next save.")
                                                 .arg(QDir::toNativeSeparators(failure.path), failure.reason)));
    }
    // Runs after a failed save too, since the new download folder already applies to this run.
    SettingsManager::InitFolders();
}

void SettingsDialog::on_listWidgetTabs_currentRowChanged(int row)
{
    stackedWidget->setCurrentIndex(row);
}

// Checks the whole dialog, not the pressed row. On an error SelectRow, called within
// ValidateInput, brings the faulty page to the front, so the user is led back from the page just
// pressed.
void SettingsDialog::on_listWidgetTabs_itemPressed(QListWidgetItem*)
{
    const QString text = ValidateInput();
    if (!text.isEmpty())
        DMessageBox::information(this, QString(), text);
}

void SettingsDialog::on_pushButtonCheckUpdates_clicked()
{
    ServiceUtils::CheckForUpdate(false);
    SettingsManager::PropBag()->ManualUpdateCheck = true;
}

void SettingsDialog::on_pushButtonDownloadFolder_clicked()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Select a downloads folder"),
                                                             lineEditDownloadsFolder->text(),
                                                             QFileDialog::ShowDirsOnly);
    // An empty result means the user cancelled. A chosen folder goes into the field alone and
    // reaches the settings through StoreSettings.
    if (folder.isEmpty())
        return;
    lineEditDownloadsFolder->setText(SV::PathToOSPath(folder));
    UpdateDownloadFolderInfo();
}

void SettingsDialog::UpdateDownloadFolderInfo()
{
    if (!SettingsManager::PropBag()->DebugMode)
        return;
    // Starting at zero makes the answer "No" if the call fills in nothing. The comparison is
    // strict: 104857601 free still reads "No", 104857602 reads "Yes".
    quint64 total = 0;
    quint64 free = 0;
    SysUtils::GetFreeTotalSpace(lineEditDownloadsFolder->text(), total, free);
    labelDownloadFolderInfo->setText(QString("Total space: %1 , Free space: %2, Is OK: %3")
                                         .arg(total)
                                         .arg(free)
                                         .arg(free > 104857601ULL ? "Yes" : "No"));
}

void SettingsDialog::on_pushButtonMyPicture_clicked()
{
    QPixmap picture;
    bool loaded = false;
    // Two outcomes are kept apart: false ends quietly, while true with loaded still false means a
    // file was chosen but could not be read, which the user is told. Either way the old picture
    // stays.
    if (!ProfileInput::ChoosePicture(this, kSettingsContext, &picture, &loaded))
        return;
    if (!loaded) {
        DMessageBox::information(this, QString(), tr("The chosen file is not a picture that Drovana can read."));
        return;
    }
    labelMyPicture->setPixmap(picture);
    UpdateMyPictureLabelStyle();
}

void SettingsDialog::on_pushButtonResetMyPicture_clicked()
{
    // A null pixmap stands for no picture, and StoreSettings passes it on as such.
    labelMyPicture->setPixmap(QPixmap());
    UpdateMyPictureLabelStyle();
}

// To be called after each change of the label's pixmap, as Init and both picture buttons do.
void SettingsDialog::UpdateMyPictureLabelStyle()
{
    ProfileInput::UpdatePictureLabelStyle(labelMyPicture);
}

// The four step buttons need no range check: the spin box clamps, so a step past its limit changes
// nothing.
void SettingsDialog::on_toolButtonMaxDownloadsMinus_clicked()
{
    spinBoxMaxDownloads->setValue(spinBoxMaxDownloads->value() - 1);
}

void SettingsDialog::on_toolButtonMaxDownloadsPlus_clicked()
{
    spinBoxMaxDownloads->setValue(spinBoxMaxDownloads->value() + 1);
}

void SettingsDialog::on_toolButtonMaxUploadsMinus_clicked()
{
    spinBoxMaxUploads->setValue(spinBoxMaxUploads->value() - 1);
}

void SettingsDialog::on_toolButtonMaxUploadsPlus_clicked()
{
    spinBoxMaxUploads->setValue(spinBoxMaxUploads->value() + 1);
}

// Each slider and its spin box drive one another. This does not loop, because setValue with the
// present value emits nothing: a slider moved to 7 sets the box to 7, the box sets the slider to
// 7, and there it ends. Init fills the boxes alone and leaves the sliders to these slots.
void SettingsDialog::on_sliderFS_OutlookExpress_valueChanged(int value)
{
    spinBoxFS_OutlookExpress->setValue(value);
}

void SettingsDialog::on_spinBoxFS_OutlookExpress_valueChanged(int value)
{
    sliderFS_OutlookExpress->setValue(value);
}

void SettingsDialog::on_sliderFS_Outlook_valueChanged(int value)
{
    spinBoxFS_Outlook->setValue(value);
}

void SettingsDialog::on_spinBoxFS_Outlook_valueChanged(int value)
{
    sliderFS_Outlook->setValue(value);
}

void SettingsDialog::on_sliderFS_LiveMail_valueChanged(int value)
{
    spinBoxFS_LiveMail->setValue(value);
}

void SettingsDialog::on_spinBoxFS_LiveMail_valueChanged(int value)
{
    sliderFS_LiveMail->setValue(value);
}

void SettingsDialog::on_sliderFS_WinMail_valueChanged(int value)
{
    spinBoxFS_WinMail->setValue(value);
}

void SettingsDialog::on_spinBoxFS_WinMail_valueChanged(int value)
{
    sliderFS_WinMail->setValue(value);
}

// close() leads through QDialog's close event to reject and so to done(0), which skips the input
// check.
void SettingsDialog::on_Caption_CloseButtonClicked()
{
    close();
}

void SettingsDialog::on_Caption_MinimizeButtonClicked()
{
    if (!isMinimized())
        showMinimized();
}

// Nothing to do in these four: the constructor hides the buttons for good and the window keeps its
// size.
void SettingsDialog::on_Caption_MaximizeButtonClicked() {}
void SettingsDialog::on_Caption_RestoreButtonClicked() {}
void SettingsDialog::DoMaximizeRestore() {}
void SettingsDialog::UpdateFrameButtonsVisibility() {}

// Leaves out the base call, since QWidget's version would pass the double click on to
// mousePressEvent and so to the frame plugin.
void SettingsDialog::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

// The plugin gets press, move, release and leave events before the base class, so that it can
// follow a drag of the window from start to end.
void SettingsDialog::mousePressEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMousePressEvent(event);
    QDialog::mousePressEvent(event);
}

void SettingsDialog::mouseMoveEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseMoveEvent(event);
    QDialog::mouseMoveEvent(event);
}

void SettingsDialog::mouseReleaseEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseReseaseEvent(event);
    QDialog::mouseReleaseEvent(event);
}

void SettingsDialog::leaveEvent(QEvent* event)
{
    framePlugin->FrameProcessLeaveEvent(event);
    QDialog::leaveEvent(event);
}

void SettingsDialog::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
}

#include "moc_settingsdialog.cpp"
