/*
 * Collects a new user's name, e-mail and picture, stores and registers them on acceptance, and can
 * fill the fields from a Facebook import. The import is a state machine driven by a one-second
 * timer: state 0 requests the profile text, state 1 reads it and requests the picture, state 2
 * loads the picture. pendingReply holds the request the machine is waiting for, and each tick
 * first passes it through CheckDownloadAndRedirect. Acceptance goes through done, which stops the
 * timer, runs ValidateInput and keeps the dialog open as long as that returns a message.
 */
#include "registrationdialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QEvent>
#include <QImage>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "appclock.h"
#include "cappedreply.h"
#include "applicationlook.h"
#include "machelper.h"
#include "profileinput.h"
#include "serviceutils.h"
#include "settingsfile.h"
#include "settingsmanager.h"

namespace
{
const char kRegistrationContext[] = "RegistrationDialog";

// Filters the addresses that come out of a server's answer before they are requested: one with
// another scheme, such as file, or without a host is refused.
bool IsWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}
}  // namespace

RegistrationDialog::RegistrationDialog(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    label_7->setText(label_7->text().replace("https://www.drovana.com/PrivacyPolicy",
                                             WebUrl("/PrivacyPolicy").toString()));
    pendingReply = nullptr;
    importStartTime = 0;
    importState = 0;
    FacebookTimer = new QTimer(this);
    FacebookTimer->setInterval(1000);
    FacebookTimer->setSingleShot(false);
    connect(FacebookTimer, &QTimer::timeout, this, &RegistrationDialog::on_FacebookTimer_timeout);
    networkManager = new CappedNetworkManager(this);
    // Under this policy Qt follows redirects from http to http, http to https and https to https
    // by itself, and refuses a step down from https to http.
    networkManager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    Init();
    // Setting empty text in an empty field emits no textChanged, so the button's first state needs
    // this explicit call.
    UpdateSaveButtonEnabled();
}

RegistrationDialog::~RegistrationDialog()
{
    FacebookTimer->stop();
    // The timer is also a child of the dialog; deleting it here removes it from the parent's list,
    // so it is not deleted twice.
    delete FacebookTimer;
    if (pendingReply != nullptr)
        pendingReply->deleteLater();
}

// The environment variable wins over the settings file, and https is the fallback. The path is
// appended straight to the host, so it must begin with a slash.
QUrl RegistrationDialog::WebUrl(const QString& pathAndQuery)
{
    QString scheme = QString::fromLatin1(qgetenv("DROVANA_WEB_SCHEME"));
    if (scheme.isEmpty())
        scheme = SettingsFile::Read()->value("Hosts/Scheme", QString("https")).toString();
    return QUrl(scheme + "://" + ServiceUtils::Host(ServiceUtils::MainHost) + pathAndQuery);
}

void RegistrationDialog::Init()
{
    lineEditMyName->setText(SettingsManager::MyName());
    lineEditMyEmail->setText(SettingsManager::MyEmail());
    labelMyPicture->setPixmap(SettingsManager::MyPicture());
    UpdateMyPictureLabelStyle();
}

// Does more than check: once both fields pass, it writes name, e-mail and picture to the settings
// and sends the sign-up request. An empty result means success. When the request fails, the values
// already set stay in the settings, and another attempt runs all the steps again.
QString RegistrationDialog::ValidateInput()
{
    const QString name = lineEditMyName->text();
    const QString email = lineEditMyEmail->text();
    const QString errors = ProfileInput::Errors(kRegistrationContext, name, email);
    if (!errors.isEmpty())
        return errors;
    SettingsManager::SetMyName(name);
    SettingsManager::SetMyEmail(email);
    SettingsManager::SetMyPicture(labelMyPicture->pixmap());
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    const QString version = QCoreApplication::applicationVersion();
    if (bag->InstalledVersion != version)
        SettingsManager::SetInstalledVersion(version);
    const QDate today = AppClock::Now().date();
    if (bag->InstalledDate != today)
        SettingsManager::SetInstalledDate(today);
    const quint64 sid = ServiceUtils::SendUserStatistics();
    // Zero counts as failure, so UserSID is only ever set here to a non-zero value.
    if (sid == 0)
        return "Registration failed! \nPlease make sure you are connected to the Internet and try again.";
    bag->UserSID = sid;
    return QString();
}

void RegistrationDialog::done(int r)
{
    qDebug() << "done";
    // No import step may run inside the sign-up request's own event loop.
    FacebookTimer->stop();
    // 0 is QDialog::Rejected: leaving this way skips validation and the login question.
    if (r == 0) {
        QDialog::done(0);
        return;
    }
    const QString errors = ValidateInput();
    // The dialog stays open with the import timer stopped; another click on the connect button
    // starts it again.
    if (!errors.isEmpty()) {
        QMessageBox::information(this, "Drovana", errors);
        return;
    }
    QMessageBox question(this);
    question.setWindowTitle("Drovana");
    question.setIconPixmap(QPixmap(":/Common/DrovanaIcon").scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    question.setTextFormat(Qt::RichText);
    question.setText("<b>Run at Login?</b><br><br>Click \"Yes\" if you would like to run Drovana when you "
                     "login.<br>You can change this setting anytime you want in Preferences.");
    QPushButton* yes = question.addButton(QMessageBox::Yes);
    QPushButton* no = question.addButton(QMessageBox::No);
    // Escape or closing the box counts as No, while Enter takes Yes through the default button.
    question.setEscapeButton(no);
    question.setDefaultButton(yes);
    question.exec();
    const bool runAtLogin = question.clickedButton() == yes;
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    // The change handler runs only for a new value in loaded settings. SetLoginItem below gets the
    // answer each time, even when the stored flag already matched it.
    if (bag->ShouldLoadOnStartup != runAtLogin) {
        bag->ShouldLoadOnStartup = runAtLogin;
        if (bag->Loaded)
            SettingsManager::OnLoadOnStartupChanged();
    }
    MacHelper::SetLoginItem(runAtLogin);
    QDialog::done(r);
}

void RegistrationDialog::StoreSettings()
{
    SettingsManager::Save();
    SettingsManager::InitFolders();
}

void RegistrationDialog::UpdateSaveButtonEnabled()
{
    // Only emptiness counts here; a name such as "a!" enables Save and is turned down later by
    // ValidateInput.
    pushButtonSave->setEnabled(!lineEditMyName->text().isEmpty() && !lineEditMyEmail->text().isEmpty());
}

void RegistrationDialog::UpdateMyPictureLabelStyle()
{
    ProfileInput::UpdatePictureLabelStyle(labelMyPicture);
}

void RegistrationDialog::on_lineEditMyName_textChanged(const QString&)
{
    UpdateSaveButtonEnabled();
}

void RegistrationDialog::on_lineEditMyEmail_textChanged(const QString&)
{
    UpdateSaveButtonEnabled();
}

void RegistrationDialog::on_pushButtonSave_clicked()
{
    // accept calls done with QDialog::Accepted, which is where validation and the login question
    // run.
    accept();
}

void RegistrationDialog::on_pushButtonMyPicture_clicked()
{
    QPixmap picture;
    bool loaded = false;
    if (!ProfileInput::ChoosePicture(this, kRegistrationContext, &picture, &loaded))
        return;
    if (!loaded) {
        QMessageBox::information(this, "Drovana", tr("The chosen file is not a picture that Drovana can read."));
        return;
    }
    labelMyPicture->setPixmap(picture);
    UpdateMyPictureLabelStyle();
}

void RegistrationDialog::on_pushButtonResetMyPicture_clicked()
{
    // The label itself holds the picture until sign-up: ValidateInput reads its pixmap, so after a
    // reset a null pixmap is what gets stored.
    labelMyPicture->setPixmap(QPixmap());
    UpdateMyPictureLabelStyle();
}

void RegistrationDialog::on_label_7_linkActivated(const QString& link)
{
    OpenWebLink(link);
}

void RegistrationDialog::on_pushButtonFacebookConnect_clicked()
{
    ServiceUtils::SendGUIStatistics(992);
    // The same id goes into this address and into the later profile request, which is how the
    // answer can belong to the login made in the browser.
    const QUrl url =
        WebUrl(QString("/facebook/connect.php?id=%1").arg(ServiceUtils::GetStatisticsUID(SettingsManager::MyGUID())));
    qDebug() << "on_pushButtonFacebookConnect_clicked OPEN URL:" << "\"" + url.toString() + "\"";
    QDesktopServices::openUrl(url);
    // A further click renews the period but leaves importState alone, so an import under way
    // continues from its current state.
    importStartTime = AppClock::MonotonicMs();
    FacebookTimer->start();
}

bool RegistrationDialog::ImportTimeIsUp(qint64 now) const
{
    // The period runs from the last click on the connect button and is shared by the retries of
    // profile and picture; reaching kImportPeriodMs exactly already ends it.
    return now - importStartTime >= kImportPeriodMs;
}

// Leaves pendingReply alone. Code that ends a request must clear it, as RetryOrStop does, or hand
// back null for it, as CheckDownloadAndRedirect does.
void RegistrationDialog::StopImport()
{
    FacebookTimer->stop();
    importState = 0;
}

// Treats an answer without data as not ready yet and asks again until the period is over. The
// repeat uses the address first requested, not the one that redirects may have led to.
void RegistrationDialog::RetryOrStop(QNetworkReply* reply, qint64 now)
{
    const QUrl url = reply->request().url();
    reply->deleteLater();
    if (ImportTimeIsUp(now)) {
        pendingReply = nullptr;
        StopImport();
        return;
    }
    pendingReply = DoDownload(url);
}

void RegistrationDialog::on_FacebookTimer_timeout()
{
    const qint64 now = AppClock::MonotonicMs();
    if (pendingReply != nullptr)
        pendingReply = CheckDownloadAndRedirect(pendingReply);
    // StopImport has also put importState back to 0, so without this return the switch below would
    // start a new profile request at once.
    if (!FacebookTimer->isActive())
        return;  // a failed request ran out of time
    switch (importState) {
    case 0:
        pendingReply = DoDownload(WebUrl(QString("/facebook/getUserInfo.php?id=%1")
                                             .arg(ServiceUtils::GetStatisticsUID(SettingsManager::MyGUID()))));
        importState = 1;
        break;
    case 1: {
        // An unfinished reply may also be the new request that has just replaced a failed or
        // redirected one; it is looked at again on the next tick.
        if (pendingReply == nullptr || !pendingReply->isFinished())
            break;
        QNetworkReply* reply = pendingReply;
        if (reply->bytesAvailable() > 0) {
            const QString address = LoadInfoFromNetworkReply(reply);
            reply->deleteLater();
            pendingReply = nullptr;
            // deleteLater keeps the reply alive until control is back in the event loop, so its
            // address can still serve as the base: a reply from /a/x and the text "p.png" give
            // /a/p.png on the same host. An empty text would resolve to the reply's own address,
            // hence the separate test for it.
            const QUrl url = reply->url().resolved(QUrl(address));
            if (!address.isEmpty() && IsWebAddress(url)) {
                // Must come before DoDownload, which takes the size limit from importState; in the
                // other order the picture would be fetched under the profile limit.
                importState = 2;
                pendingReply = DoDownload(url);
            } else {
                if (!address.isEmpty())
                    qDebug() << "on_FacebookTimer_timeout, picture address refused";
                StopImport();
            }
            BringToFront();
        } else {
            qDebug() << "on_FacebookTimer_timeout, Stage 1, NO DATA";
            RetryOrStop(reply, now);
        }
        break;
    }
    case 2: {
        if (pendingReply == nullptr || !pendingReply->isFinished())
            break;
        QNetworkReply* reply = pendingReply;
        if (reply->bytesAvailable() > 0) {
            LoadImageFromNetworkReply(reply);
            reply->deleteLater();
            pendingReply = nullptr;
            StopImport();
            BringToFront();
        } else {
            // importState stays 2, so the repeated request keeps the picture limit.
            RetryOrStop(reply, now);
        }
        break;
    }
    default:
        StopImport();
        break;
    }
}

QNetworkReply* RegistrationDialog::DoDownload(const QUrl& url)
{
    qDebug() << "<DoDownload>: " << url;
    QNetworkRequest request(url);
    request.setMaximumRedirectsAllowed(5);
    // A reply not whole by the deadline fails and is asked for again, as
    // any failed one.
    return ServiceUtils::CappedGet(networkManager, request, importState == 2 ? kMaxPictureBytes : kMaxProfileBytes,
                                   ServiceUtils::AsyncDeadlineMs());
}

// Returns the reply to wait for from now on: the same one while it runs or when it succeeded, a
// new one after a failure or a redirect, null when the import is over. The caller must store the
// result, because a replaced reply is already due for deletion.
QNetworkReply* RegistrationDialog::CheckDownloadAndRedirect(QNetworkReply* reply)
{
    if (!reply->isFinished()) {
        qDebug() << "<CheckDownloadAndRedirect>: Not Finished";
        return reply;
    }
    const QUrl url = reply->request().url();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An answer too large for what it should hold is not asked for again.
    if (ServiceUtils::TooLarge(reply)) {
        reply->deleteLater();
        StopImport();
        return nullptr;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "<CheckDownloadAndRedirect> Download of '" << "\"" + url.toString() + "\""
                 << "' failed with code: " << reply->error() << "status" << status;
        reply->deleteLater();
        // Failed requests end with the same period as empty answers.
        if (ImportTimeIsUp(AppClock::MonotonicMs())) {
            StopImport();
            return nullptr;
        }
        return DoDownload(url);
    }
    qDebug() << "<CheckDownloadAndRedirect> Download of '" << "\"" + url.toString() + "\""
             << "' completed, status" << status << "bytes" << reply->bytesAvailable();
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isEmpty()) {
        // The target may be relative, so it is resolved against the reply's address before its
        // scheme and host are checked.
        const QUrl resolved = reply->url().resolved(target);
        qDebug() << "<CheckDownloadAndRedirect> Redirect to:'" << "\"" + resolved.toString() + "\"" << "'";
        reply->deleteLater();
        if (!IsWebAddress(resolved)) {
            StopImport();
            return nullptr;
        }
        return DoDownload(resolved);
    }
    return reply;
}

// Expects name, e-mail and picture address joined by "---": "Ann---mail---/p.png" fills both
// fields and returns "/p.png". Empty parts are kept so that "Ann------/p.png" still has its
// address in third place. Without a second part the e-mail field stays as it is; without a third
// the result is empty, which ends the import.
QString RegistrationDialog::LoadInfoFromNetworkReply(QNetworkReply* reply)
{
    const QString data = QString::fromUtf8(reply->readAll());
    qDebug() << "LoadInfoFromNetworkReply Data:\n" << data.size() << "characters";
    const QStringList pieces = data.split("---", Qt::KeepEmptyParts);
    lineEditMyName->setText(pieces.value(0));
    if (pieces.size() > 1)
        lineEditMyEmail->setText(pieces[1]);
    return pieces.size() > 2 ? pieces[2].trimmed() : QString();
}

// Data that is too large or cannot be decoded leaves the image null, which clears the label and
// brings back the default user image instead of keeping the earlier picture.
void RegistrationDialog::LoadImageFromNetworkReply(QNetworkReply* reply)
{
    QImage image;
    if (reply->bytesAvailable() > kMaxPictureBytes) {
        qDebug() << "LoadImageFromNetworkReply Data: " << reply->bytesAvailable() << "bytes, too large";
    } else {
        const QByteArray data = reply->readAll();
        qDebug() << "LoadImageFromNetworkReply Data: " << data.size() << "bytes";
        image = QImage::fromData(data);
    }
    // Expanding makes the shorter side 32 pixels and crops nothing: 64 x 128 becomes 32 x 64.
    const QImage scaled = image.isNull()
                              ? QImage()
                              : image.scaled(32, 32, Qt::KeepAspectRatioByExpanding, Qt::FastTransformation);
    labelMyPicture->setPixmap(scaled.isNull() ? QPixmap() : QPixmap::fromImage(scaled));
    UpdateMyPictureLabelStyle();
}

void RegistrationDialog::BringToFront()
{
    // Asking for the id makes Qt create the native window if there is none yet, so there is one to
    // activate.
    winId();
    activateWindow();
}

void RegistrationDialog::RunTest() {}

void RegistrationDialog::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LanguageChange)
        retranslateUi(this);
}

void RegistrationDialog::OnAuthenticationRequired(QNetworkReply*, QAuthenticator*) {}

void RegistrationDialog::OnFinished(QNetworkReply* reply)
{
    Q_UNUSED(reply->error());
}

void RegistrationDialog::OnProxyAuthenticationRequired(const QNetworkProxy&, QAuthenticator*) {}

void RegistrationDialog::OnSslErrors(QNetworkReply*, const QList<QSslError>&) {}

#include "moc_registrationdialog.cpp"
