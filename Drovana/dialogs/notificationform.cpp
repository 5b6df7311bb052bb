/*
 * Sizes the pop-up and turns what the user does in it into signals. The owner sets the page first
 * and then calls ShowInPlace, which measures the laid-out document. A clicked anchor goes out as
 * LinkActivated if IsNotificationLink accepts it, and a close goes out as Closed; the form keeps
 * no list of notices itself.
 */
#include "notificationform.h"

#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QUrl>

#include "applicationlook.h"

namespace
{
// Height of the pop-up without its page: caption, footer and frame.
constexpr int kFrameHeight = 62;
}  // namespace

NotificationForm::NotificationForm(QWidget* parent)
    : QWidget(parent)
{
    // Also connects the on_<object>_<signal> slots by name, so renaming a widget or slot cuts the
    // connection without a compile error.
    setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    ApplyFramelessShadow(this, frameShadow, nullptr, QMargins());
    setAttribute(Qt::WA_ShowWithoutActivating);
    Caption->MaximizeButton()->hide();
    Caption->RestoreButton()->hide();
    Caption->MinimizeButton()->hide();
    // The page is replaced by the owner on every click; it never navigates.
    NotificationsBrowser->setOpenLinks(false);
    NotificationsBrowser->setOpenExternalLinks(false);
}

NotificationForm::~NotificationForm() = default;

void NotificationForm::ShowInPlace(const QRect&)
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    const int left = area.right() - area.width() / 4;
    const int right = area.right() - 1;
    const int bottom = area.bottom() - 1;

    // Shown at its final width first, so the page is laid out for it.
    setGeometry(QRect(QPoint(left, area.bottom() - kFrameHeight), QPoint(right, bottom)));
    show();
    // With an area 1040 high, a page of 200 gives 262, while a page of 400 is held to 346.
    const int height =
        qMin(area.height() / 3, static_cast<int>(NotificationsBrowser->document()->size().height() + kFrameHeight));
    setGeometry(QRect(QPoint(left, area.bottom() - height), QPoint(right, bottom)));
}

bool NotificationForm::IsNotificationLink(const QString& link)
{
    // Nineteen digits at most, so the id always fits the unsigned 64-bit number the manager parses
    // it into.
    static const QRegularExpression shape("^([0-9]{1,19})/(.+)$");
    static const QStringList actions = {"close", "Approve", "Reject", "Open File", "Open Folder", "Details"};
    const QRegularExpressionMatch match = shape.match(link);
    return match.hasMatch() && actions.contains(match.captured(2));
}

void NotificationForm::on_NotificationsBrowser_anchorClicked(const QUrl& url)
{
    const QString link = url.toString();
    qDebug() << "on_NotificationsBrowser_anchorClicked: " << link;
    if (!IsNotificationLink(link)) {
        qDebug() << "<NotificationForm::on_NotificationsBrowser_anchorClicked> dropped link" << link;
        return;
    }
    emit LinkActivated(link);
}

void NotificationForm::on_Caption_CloseButtonClicked()
{
    close();
}

void NotificationForm::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    // Reached by a close, not by hide(), so the manager hiding an emptied pop-up does not set off
    // its own close handling.
    emit Closed();
}

void NotificationForm::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi(this);
}

void NotificationForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
}

void NotificationForm::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
}
