#include "notificationmanager.h"

#include <QDebug>
#include <QFile>
#include <QMutexLocker>
#include <QTextBrowser>
#include <QTimer>
#include <algorithm>
#include <limits>

#include "appclock.h"
#include "datafile.h"
#include "debugnotice.h"
#include "notificationform.h"
#include "settingsmanager.h"

NotificationManagerPropertyBag* NotificationManager::_PropBag = nullptr;

namespace {

const char* const kHeader = "Notify V1";
constexpr int kExpiryTickMs = 50;
// Hundreds of downloads ending in a row each add a notice, and a render of
// the whole list for each grows with the list: the window's time would go
// in renders. A render that took this long holds the next one back for
// kRenderGapFactor times its length, so renders take at most a fifth of the
// window's time; a quicker one (a short list) lets the next come at once.
constexpr qint64 kSlowRenderMs = 10;
constexpr qint64 kRenderGapFactor = 4;
// A render measured long because the program was stopped in it (a suspend,
// a stopped process) holds no notice back for long.
constexpr qint64 kLongestRenderGapMs = 1000;

void ShowDebugNotice(const QString& html)
{
    NotificationManager::ShowNotification(QRect(), Notification::Information, html, 0);
}

// The core's debug notices come to this pop-up wherever the manager is part
// of the program.
[[maybe_unused]] const bool kDebugNoticesPresented = (DebugNotice::SetPresenter(&ShowDebugNotice), true);

}  // namespace

QDataStream& operator<<(QDataStream& stream, const NotificationData& data)
{
    return stream << data.ID << data.Time << data.LifeTime << data.Icon << data.Text << data.UID << data.Actions
                  << data.Reserved;
}

QDataStream& operator>>(QDataStream& stream, NotificationData& data)
{
    return stream >> data.ID >> data.Time >> data.LifeTime >> data.Icon >> DataFile::In(data.Text) >> data.UID >>
           DataFile::In(data.Actions) >> data.Reserved;
}

Notification::Notification(QDataStream& stream)
{
    stream >> static_cast<NotificationData&>(*this);
}

QString Notification::GetMSGImage() const
{
    switch (Icon) {
    case Warning: return ":/NotificationIcon/Warning";
    case Error: return ":/NotificationIcon/Error";
    case Approve: return ":/NotificationIcon/Approve";
    case Completed: return ":/NotificationIcon/Completed";
    case Update: return ":/NotificationIcon/Update";
    default: return ":/NotificationIcon/Information";
    }
}

QString Notification::GenerateHTML(bool withCloseLink) const
{
    const QString id = QString::number(ID);
    QString html = "<div style=\"margin-left:10px; margin-right:10px;\">";
    if (withCloseLink)
        html += QString("<div align=\"right\"><a href=\"%1/close\" ><img src=\":/Common/Frame/Close\" /></a></div>")
                    .arg(id);
    html += QString("<table><tr><td rowspan = '2'><img src=\"%1\" /></td><td style=\"color:#7989A0\">%2</td></tr>"
                    "<tr><td>%3</td></tr></table>")
                .arg(GetMSGImage(), Time.time().toString(Qt::TextDate), Text);
    if (!Actions.isEmpty()) {
        html += "<div align=\"right\">";
        const QStringList names = Actions.split(',');
        for (int i = 0; i < names.size(); ++i) {
            if (i > 0)
                html += "     ";
            const QString& name = names[i];
            if (name == "Approve")
                html += QString("<a style=\"font-weight:bold; color:#009200\" href=\"%1/Approve\">"
                                "<img src=\":/NotificationIcon/V\" /> Approve</a>")
                            .arg(id);
            else if (name == "Reject")
                html += QString("<a style=\"font-weight:bold; color:#f94e47\" href=\"%1/Reject\">"
                                "<img src=\":/NotificationIcon/X\" /> Reject</a>")
                            .arg(id);
            else
                html += QString("<a style=\"font-weight:bold; color:#0080f0\" href=\"%1/%2\">%2</a>").arg(id, name);
        }
        html += "</div>";
    }
    html += "</div><div style=\"font-size:8px;\"> </div>";
    return html;
}

NotificationManagerPropertyBag::NotificationManagerPropertyBag() : Form(std::make_unique<NotificationForm>())
{
    connect(Form.get(), &NotificationForm::LinkActivated, this, &NotificationManagerPropertyBag::OnFormLinkActivated);
    connect(Form.get(), &NotificationForm::Closed, this, &NotificationManagerPropertyBag::OnFormClosed);
    // Started by the first notice that can expire: with none, nothing is
    // due, and an idle program must not wake twenty times a second.
    ShowTimer = new QTimer(this);
    ShowTimer->setInterval(kExpiryTickMs);
    connect(ShowTimer, &QTimer::timeout, this, &NotificationManagerPropertyBag::OnShowTimerTimeout);
    RenderTimer = new QTimer(this);
    RenderTimer->setSingleShot(true);
    connect(RenderTimer, &QTimer::timeout, this, &NotificationManagerPropertyBag::OnRenderTimerTimeout);
}

NotificationManagerPropertyBag::~NotificationManagerPropertyBag()
{
    ShowTimer->stop();
    delete ShowTimer;
    delete RenderTimer;
    Form.reset();
    qDeleteAll(Notifications);
    qDebug() << "<NotificationManager::PropertyBag> destroyed";
}

QString NotificationManagerPropertyBag::FileName() const
{
    return SettingsManager::DataLocation() + "/Notify.dat";
}

void NotificationManagerPropertyBag::ShowNotification(const QRect& rect, Notification::NotificationIcon icon,
                                                      const QString& text, const QUuid& owner,
                                                      const QString& actions, int lifeTime)
{
    ++NextID;
    FormRect = rect;
    auto* notice = new Notification;
    notice->ID = NextID;
    notice->Time = AppClock::Now();
    // The file keeps 16 bits; a longer lifetime is cut to the longest, not
    // wrapped into a negative (everlasting) one.
    notice->LifeTime = qint16(std::clamp<int>(lifeTime, std::numeric_limits<qint16>::min(),
                                              std::numeric_limits<qint16>::max()));
    notice->Icon = qint8(icon);
    notice->Text = text;
    notice->UID = owner;
    notice->Actions = actions;
    notice->DueMonotonicMs = AppClock::MonotonicMs() + notice->LifeTime;
    QMutexLocker lock(&Mutex);
    Notifications.append(notice);
    ExpireInTime();
    ReShowNotificationForm();
}

bool NotificationManagerPropertyBag::AnyCanExpire() const
{
    return std::any_of(Notifications.begin(), Notifications.end(),
                       [](const Notification* n) { return n->CanExpire(); });
}

void NotificationManagerPropertyBag::ExpireInTime()
{
    // A running timer keeps its phase: restarting it at every new notice
    // would hold back the expiry of the older ones.
    if (!AnyCanExpire())
        ShowTimer->stop();
    else if (!ShowTimer->isActive())
        ShowTimer->start();
}

template <class Test>
bool NotificationManagerPropertyBag::DeleteWhere(Test test)
{
    bool removed = false;
    for (int i = Notifications.size() - 1; i >= 0; --i) {
        if (test(*Notifications[i])) {
            delete Notifications.takeAt(i);
            removed = true;
        }
    }
    return removed;
}

void NotificationManagerPropertyBag::RemoveNotifications(Notification::NotificationIcon icon, QUuid owner)
{
    QMutexLocker lock(&Mutex);
    if (DeleteWhere([&](const Notification& n) { return n.Icon == icon && n.UID == owner; }) && Form->isVisible())
        RenderNotificationForm();
    ExpireInTime();
}

void NotificationManagerPropertyBag::RemoveNotifications(Notification::NotificationIcon icon)
{
    QMutexLocker lock(&Mutex);
    if (DeleteWhere([&](const Notification& n) { return n.Icon == icon; }) && Form->isVisible())
        RenderNotificationForm();
    ExpireInTime();
}

void NotificationManagerPropertyBag::ReShowNotificationForm()
{
    // One already held back takes this change in.
    if (RenderTimer->isActive())
        return;
    const qint64 gap = lastRenderMs >= kSlowRenderMs ? qMin(lastRenderMs * kRenderGapFactor, kLongestRenderGapMs) : 0;
    const qint64 since = AppClock::MonotonicMs() - lastRenderEndMs;
    if (since >= gap)
        RenderNotificationForm();
    else
        RenderTimer->start(int(gap - since));
}

// Also what takes a removal in: a notice gone stays gone on the screen at
// once, and a click on what is shown is a click on what is listed.
void NotificationManagerPropertyBag::RenderNotificationForm()
{
    RenderTimer->stop();
    const qint64 begun = AppClock::MonotonicMs();
    lastRenderedId = NextID;
    Form->NotificationsBrowser->setHtml(GenerateHTML());
    if (Notifications.isEmpty())
        Form->hide();
    else
        Form->ShowInPlace(FormRect);
    lastRenderEndMs = AppClock::MonotonicMs();
    lastRenderMs = lastRenderEndMs - begun;
}

void NotificationManagerPropertyBag::OnRenderTimerTimeout()
{
    QMutexLocker lock(&Mutex);
    RenderNotificationForm();
}

QString NotificationManagerPropertyBag::GenerateHTML() const
{
    QString html = QString("%1\n%2\n%3")
                       .arg("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" "
                            "\"http://www.w3.org/TR/REC-html40/strict.dtd\"><html>",
                            "<head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">"
                            "p, li { white-space: pre-wrap; }</style></head>",
                            "<body style=\"width: 400px; text-overflow:clip; line-break:strict;\">"
                            "<div style=\"font-size:6px;\"> </div>");
    const bool closeLinks = Notifications.size() > 1;
    for (int i = Notifications.size() - 1; i >= 0; --i) {
        if (i != Notifications.size() - 1)
            html += "<hr/>";
        html += Notifications[i]->GenerateHTML(closeLinks);
    }
    html += "</body></html>";
    return html;
}

int NotificationManagerPropertyBag::FindNotificationIndex(unsigned long long id) const
{
    for (int i = 0; i < Notifications.size(); ++i)
        if (quint64(Notifications[i]->ID) == id)
            return i;
    return -1;
}

void NotificationManagerPropertyBag::OnShowTimerTimeout()
{
    const qint64 now = AppClock::MonotonicMs();
    QMutexLocker lock(&Mutex);
    const bool expired =
        DeleteWhere([&](const Notification& n) { return n.CanExpire() && now > n.DueMonotonicMs; });
    if (expired && Form->isVisible())
        RenderNotificationForm();
    ExpireInTime();
}

void NotificationManagerPropertyBag::OnFormLinkActivated(QString link)
{
    qDebug() << "OnFormLinkActivated:" << link;
    const int slash = link.indexOf('/');
    bool numbered = false;
    const unsigned long long id = link.left(slash).toULongLong(&numbered);
    const QString action = slash < 0 ? QString() : link.mid(slash + 1);
    if (!numbered || action.isEmpty())
        return;
    QUuid owner;
    {
        QMutexLocker lock(&Mutex);
        const int index = FindNotificationIndex(id);
        // Only a notice still listed, and only for "close" or its own actions.
        if (index < 0 || (action != "close" && !Notifications[index]->Actions.split(',').contains(action)))
            return;
        owner = Notifications[index]->UID;
        delete Notifications.takeAt(index);
        RenderNotificationForm();
        ExpireInTime();
    }
    emit ActionActivated(owner, action);
}

void NotificationManagerPropertyBag::OnFormClosed()
{
    qDebug() << "OnFormClosed:";
    {
        QMutexLocker lock(&Mutex);
        // The close ends what the user saw; a notice come since the last
        // render was never on the screen and is shown by the render held back.
        DeleteWhere([this](const Notification& n) { return n.LifeTime >= 0 && n.ID <= lastRenderedId; });
        if (!std::any_of(Notifications.begin(), Notifications.end(),
                         [this](const Notification* n) { return n->ID > lastRenderedId; }))
            RenderTimer->stop();
        ExpireInTime();
    }
    emit FormClosed();
}

bool NotificationManagerPropertyBag::Save()
{
    const QString path = FileName();
    qDebug() << "<NotificationManager::PropertyBag::Save> Saving to file: " << path;
    const bool saved = DataFile::Write(path, [&](QDataStream& stream) {
        stream << QString(kHeader) << NextID;
        QMutexLocker lock(&Mutex);
        stream << quint32(Notifications.size());
        for (const Notification* notice : Notifications)
            stream << static_cast<const NotificationData&>(*notice);
    });
    if (!saved) {
        qWarning() << "<NotificationManager::PropertyBag::Save> Cannot open file for write.";
        return false;
    }
    qDebug() << "<NotificationManager::PropertyBag::Save> Saved to stream";
    return true;
}

bool NotificationManagerPropertyBag::Load()
{
    const QString path = FileName();
    QFile file(path);
    QDataStream stream;
    if (DataFile::OpenForReading(file, stream, kHeader, "<NotificationManager::PropertyBag::Load>") !=
        DataFile::OpenResult::Opened)
        return false;
    qint64 nextId = 0;
    stream >> nextId;
    bool damaged = stream.status() != QDataStream::Ok;
    if (!damaged)
        NextID = nextId;
    {
        QMutexLocker lock(&Mutex);
        qDeleteAll(Notifications);
        Notifications.clear();
        quint32 count = 0;
        stream >> count;
        damaged = damaged || stream.status() != QDataStream::Ok;
        // Up to the count or the end of the file; a notice cut short keeps
        // what was read of it.
        quint32 read = 0;
        const qint64 nowMs = AppClock::NowMs();
        const qint64 monotonicMs = AppClock::MonotonicMs();
        while (read < count && !damaged && !stream.atEnd()) {
            auto* notice = new Notification(stream);
            Notifications.append(notice);
            // What is left of a lifetime begun in an earlier run can only be
            // read off the wall clock. An expiry further ahead than the whole
            // lifetime was stored under a clock set ahead (or is read under
            // one set back): due now, or it would stay for as long as the
            // clock was off.
            const qint64 left = notice->Time.toMSecsSinceEpoch() + notice->LifeTime - nowMs;
            notice->DueMonotonicMs = monotonicMs + (left > notice->LifeTime ? -1 : left);
            ++read;
            if (stream.status() != QDataStream::Ok)
                break;
        }
        // Bytes after the last notice the count names: damaged as well.
        damaged = damaged || read < count || stream.status() != QDataStream::Ok || !stream.atEnd();
        ExpireInTime();
    }
    file.close();
    if (damaged)
        DataFile::KeepDamaged(path);
    qDebug() << "<NotificationManager::PropertyBag::Load> Loaded from stream";
    return true;
}

bool NotificationManager::CreatePropertyBagInstance()
{
    qRegisterMetaType<NotificationData>("NotificationData");
    _PropBag = new NotificationManagerPropertyBag;
    return _PropBag->Load();
}

void NotificationManager::ShowNotification(const QRect& rect, Notification::NotificationIcon icon,
                                           const QString& text, int lifeTime)
{
    if (_PropBag == nullptr)
        CreatePropertyBagInstance();
    _PropBag->ShowNotification(rect, icon, text, QUuid(), QString(), lifeTime);
}

// The meta-object code stays in this object, so that linking one Qt class
// of the application does not pull in every other.
#include "moc_notificationmanager.cpp"
