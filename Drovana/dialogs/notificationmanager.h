#pragma once

// In-application notices: the list of notices with their icons, owners,
// actions and lifetimes, rendered as one HTML page into the notification
// pop-up, expired by a 50 ms timer that runs while a notice can expire,
// kept across runs in "Notify.dat". A lifetime runs on the monotonic clock:
// the wall clock set back or ahead neither keeps a notice nor ends it. A
// render costs in proportion to the list, so a slow one holds the next back
// a while, and that one takes in every change made meanwhile. One property
// bag reached through NotificationManager; GUI thread.

#include <QDataStream>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QRect>
#include <QString>
#include <QUuid>
#include <memory>

class NotificationForm;
class QTimer;

class NotificationData
{
public:
    qint64 ID = 0;
    QDateTime Time;
    qint16 LifeTime = 0;
    qint8 Icon = 0;
    QString Text;
    QUuid UID;
    QString Actions;
    qint32 Reserved = 0;
};

QDataStream& operator<<(QDataStream& stream, const NotificationData& data);
QDataStream& operator>>(QDataStream& stream, NotificationData& data);

class Notification : public NotificationData
{
public:
    enum NotificationIcon { Information = 0, Warning = 1, Error = 2, Approve = 3, Completed = 4, Update = 5 };

    Notification() = default;
    explicit Notification(QDataStream& stream);

    // When a notice with a lifetime is due, on AppClock::MonotonicMs(); not
    // stored (the file keeps Time and LifeTime).
    qint64 DueMonotonicMs = 0;
    bool CanExpire() const { return LifeTime >= 1; }

    QString GetMSGImage() const;
    QString GenerateHTML(bool withCloseLink) const;
};

class NotificationManagerPropertyBag : public QObject
{
    Q_OBJECT
public:
    NotificationManagerPropertyBag();
    ~NotificationManagerPropertyBag() override;

    void ShowNotification(const QRect& rect, Notification::NotificationIcon icon, const QString& text,
                          const QUuid& owner, const QString& actions, int lifeTime);
    void RemoveNotifications(Notification::NotificationIcon icon, QUuid owner);
    void RemoveNotifications(Notification::NotificationIcon icon);
    // Renders the list into the pop-up and shows or hides it, at once or,
    // after a slow render, once its gap is over; Mutex held.
    void ReShowNotificationForm();
    QString GenerateHTML() const;
    int FindNotificationIndex(unsigned long long id) const;
    bool Save();
    bool Load();
    QString FileName() const;

    qint64 NextID = 0;
    QList<Notification*> Notifications;
    QMutex Mutex;
    std::unique_ptr<NotificationForm> Form;
    QTimer* ShowTimer = nullptr;
    QRect FormRect;
    // Runs the render held back by a slow one.
    QTimer* RenderTimer = nullptr;

signals:
    void ActionActivated(QUuid actionUID, QString action);
    void FormClosed();

public slots:
    void OnShowTimerTimeout();
    void OnRenderTimerTimeout();
    void OnFormLinkActivated(QString link);
    void OnFormClosed();

private:
    // Deletes the notices the test accepts; Mutex held. True when any went.
    template <class Test>
    bool DeleteWhere(Test test);
    // Runs the expiry timer while a listed notice has a lifetime and stops
    // it once none has; Mutex held.
    void ExpireInTime();
    bool AnyCanExpire() const;
    // Renders the list now; Mutex held.
    void RenderNotificationForm();

    // The last render's length and end, on AppClock::MonotonicMs().
    qint64 lastRenderMs = 0;
    qint64 lastRenderEndMs = 0;
    // The newest notice's id at the last render: those above it were never shown.
    qint64 lastRenderedId = 0;
};

class NotificationManager : public QObject
{
    Q_OBJECT
public:
    static bool CreatePropertyBagInstance();
    static void ShowNotification(const QRect& rect, Notification::NotificationIcon icon, const QString& text,
                                 int lifeTime);
    static NotificationManagerPropertyBag* _PropBag;
};

Q_DECLARE_METATYPE(NotificationData)
