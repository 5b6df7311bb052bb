/*
 * Shows a rich text message in a frameless window that fits itself to the text. SetText gives the
 * label a first minimum height from its size hint, and showEvent corrects it once the real width
 * is known, so the text should be set before the dialog is shown. Mouse events go to the frame
 * plugin first, then to the base class. Closing needs no check of input, and a clicked link is
 * handed to OpenWebLink.
 */
#include "sharecreateddialog.h"

#include <QDebug>
#include <QMouseEvent>
#include <QScreen>

#include "applicationlook.h"
#include "customframeplugin.h"

ShareCreatedDialog::ShareCreatedDialog(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    Caption->SetTitleText(windowTitle());
    framePlugin = new CustomFramePlugin(this);
    framePlugin->SetResizable(false);
    ApplyFramelessShadow(this, frameShadow, framePlugin, QMargins(13, 9, 13, 17));
    const QScreen* screen = parent != nullptr ? parent->screen() : this->screen();
    // Half the screen's usable width, but not below the minimum: 1920 gives 960, while 700 would
    // give 350 and is raised to the minimum of 400.
    if (screen != nullptr)
        setMaximumWidth(qMax(minimumWidth(), screen->availableGeometry().width() / 2));
    connect(framePlugin, &CustomFramePlugin::ExpandedChanged, this,
            &ShareCreatedDialog::UpdateFrameButtonsVisibility);
    // Must be saved before the call below, which writes this copy back to the frame and would
    // otherwise clear its style.
    savedStyleSheet = frameShadow->styleSheet();
    UpdateFrameButtonsVisibility();
}

ShareCreatedDialog::~ShareCreatedDialog()
{
    delete framePlugin;
}

void ShareCreatedDialog::RaiseTextHeight()
{
    labelText->setMinimumHeight(labelText->sizeHint().height());
}

void ShareCreatedDialog::SetText(const QString& text)
{
    labelText->setText(text);
    labelText->updateGeometry();
    RaiseTextHeight();
}

void ShareCreatedDialog::showEvent(QShowEvent* event)
{
    RaiseTextHeight();
    adjustSize();
    // A wrapped label's size hint is for a width of its own choosing; once
    // the dialog has its width, make room for every line at that width.
    layout()->activate();
    const int needed = labelText->heightForWidth(labelText->width());
    // If the hint gave 40 but the text needs 65 at the final width, the minimum becomes 65 and the
    // window is fitted again. A smaller need leaves the height alone.
    if (needed > labelText->minimumHeight()) {
        labelText->setMinimumHeight(needed);
        adjustSize();
    }
    QDialog::showEvent(event);
}

void ShareCreatedDialog::UpdateFrameButtonsVisibility()
{
    Caption->MaximizeButton()->hide();
    Caption->RestoreButton()->hide();
    Caption->MinimizeButton()->hide();
    // The frame drops its own style while the window is expanded and gets the saved one back
    // afterwards.
    frameShadow->setStyleSheet(framePlugin->IsExpanded() ? QString() : savedStyleSheet);
}

void ShareCreatedDialog::DoMaximizeRestore() {}
void ShareCreatedDialog::on_Caption_MaximizeButtonClicked() {}
void ShareCreatedDialog::on_Caption_RestoreButtonClicked() {}

void ShareCreatedDialog::on_Caption_MinimizeButtonClicked()
{
    showMinimized();
}

void ShareCreatedDialog::on_Caption_CloseButtonClicked()
{
    close();
}

void ShareCreatedDialog::on_labelText_linkActivated(const QString& link)
{
    OpenWebLink(link);
}

QString ShareCreatedDialog::ValidateInput()
{
    return QString();
}

void ShareCreatedDialog::done(int r)
{
    qDebug() << "done " << r;
    QDialog::done(r);
}

// Without the base call a double click does not turn into another mousePressEvent for the plugin.
void ShareCreatedDialog::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

void ShareCreatedDialog::mousePressEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMousePressEvent(event);
    QDialog::mousePressEvent(event);
}

void ShareCreatedDialog::mouseMoveEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseMoveEvent(event);
    QDialog::mouseMoveEvent(event);
}

void ShareCreatedDialog::mouseReleaseEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseReseaseEvent(event);
    QDialog::mouseReleaseEvent(event);
}

void ShareCreatedDialog::leaveEvent(QEvent* event)
{
    framePlugin->FrameProcessLeaveEvent(event);
    QDialog::leaveEvent(event);
}

#include "moc_sharecreateddialog.cpp"
