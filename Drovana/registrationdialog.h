#pragma once

#include <QDialog>
#include <QNetworkAccessManager>

#include "ui_registrationdialog.h"

class QAuthenticator;
class QNetworkProxy;
class QNetworkReply;
class QSslError;
class QTimer;

// The first-run sign-up: name, e-mail and picture typed in or imported from
// the user's social-network profile through the web service; accepting
// stores the profile, signs up with the statistics service and asks whether
// to run at login. It has the window system's frame and standard message
// boxes. GUI thread.
class RegistrationDialog : public QDialog, public Ui::RegistrationDialog
{
    Q_OBJECT

public:
    // How long an import keeps asking after the last click on connect.
    static constexpr qint64 kImportPeriodMs = 600000;
    // The largest picture an import fetches and decodes, and the largest
    // profile answer (name, e-mail and picture address) it takes.
    static constexpr qint64 kMaxPictureBytes = 1024 * 1024;
    static constexpr qint64 kMaxProfileBytes = 64 * 1024;

    explicit RegistrationDialog(QWidget* parent = nullptr);
    ~RegistrationDialog() override;

    void Init();
    QString ValidateInput();
    void done(int r) override;
    void StoreSettings();
    void UpdateSaveButtonEnabled();
    void UpdateMyPictureLabelStyle();
    QNetworkReply* DoDownload(const QUrl& url);
    QNetworkReply* CheckDownloadAndRedirect(QNetworkReply* reply);
    QString LoadInfoFromNetworkReply(QNetworkReply* reply);
    void LoadImageFromNetworkReply(QNetworkReply* reply);
    void BringToFront();
    void RunTest();

    // "<scheme>://<web host><path>": the scheme from DROVANA_WEB_SCHEME, else
    // the setting "Hosts/Scheme", else https.
    static QUrl WebUrl(const QString& pathAndQuery);

    int ImportState() const { return importState; }
    QNetworkReply* PendingReply() const { return pendingReply; }
    QTimer* FacebookTimer = nullptr;

protected:
    void changeEvent(QEvent* e) override;

private slots:
    void on_lineEditMyName_textChanged(const QString& text);
    void on_lineEditMyEmail_textChanged(const QString& text);
    void on_pushButtonSave_clicked();
    void on_pushButtonMyPicture_clicked();
    void on_pushButtonResetMyPicture_clicked();
    void on_pushButtonFacebookConnect_clicked();
    void on_FacebookTimer_timeout();
    void on_label_7_linkActivated(const QString& link);
    void OnAuthenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void OnFinished(QNetworkReply* reply);
    void OnProxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* authenticator);
    void OnSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    bool ImportTimeIsUp(qint64 now) const;
    void StopImport();
    // The same request once more, or the end of the import when its time is up.
    void RetryOrStop(QNetworkReply* reply, qint64 now);

    QNetworkAccessManager* networkManager = nullptr;
    QNetworkReply* pendingReply = nullptr;
    int importState = 0;
    qint64 importStartTime = 0;
};
