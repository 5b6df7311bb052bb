#pragma once

#include <QWidget>

#include "ui_notificationform.h"

class QUrl;

// The always-on-top pop-up in the bottom-right corner that shows the pending
// notifications as one HTML page without taking the focus. Built once by the
// notification manager, which fills "NotificationsBrowser", places it with
// ShowInPlace and answers LinkActivated and Closed. GUI thread only.
class NotificationForm : public QWidget, public Ui::NotificationForm
{
    Q_OBJECT

public:
    explicit NotificationForm(QWidget* parent = nullptr);
    ~NotificationForm() override;

    // Bottom right of the available area, a quarter of its width wide, as
    // high as the page needs up to a third of its height. The rectangle is
    // not used.
    void ShowInPlace(const QRect& rect);

    // "<decimal id>/<action>" with an action the notification manager knows.
    static bool IsNotificationLink(const QString& link);

signals:
    void LinkActivated(QString link);
    void Closed();

public slots:
    void on_Caption_CloseButtonClicked();

private slots:
    void on_NotificationsBrowser_anchorClicked(const QUrl& url);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};
