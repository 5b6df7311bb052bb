/*
 * Runs a frameless dialog whose caption, shadow and resize grip come from its own form. Mouse and
 * leave events go to the frame plug-in first, which does the moving and resizing and holds the
 * expanded state. The caption buttons and a double click on the caption flip that state, and the
 * plug-in's signal then brings buttons, shadow and grip in line with it. Ending the dialog with a
 * nonzero result requires that ValidateInput finds no error.
 */
#include "dialogtemplate.h"

#include <QDebug>
#include <QMouseEvent>

#include "applicationlook.h"
#include "customframeplugin.h"
#include "dmessagebox.h"

DialogTemplate::DialogTemplate(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    Caption->SetTitleText(windowTitle());
    framePlugin = new CustomFramePlugin(this);
    framePlugin->SetResizable(true);
    ApplyFramelessShadow(this, frameShadow, framePlugin, QMargins(13, 9, 13, 17));
    connect(framePlugin, &CustomFramePlugin::ExpandedChanged, this, &DialogTemplate::UpdateFrameButtonsVisibility);
    // Taken before the first UpdateFrameButtonsVisibility, which writes this text back to
    // frameShadow; taken later, the form's shadow style would already be lost.
    savedStyleSheet = frameShadow->styleSheet();
    UpdateFrameButtonsVisibility();
}

DialogTemplate::~DialogTemplate()
{
    delete framePlugin;
}

void DialogTemplate::DoMaximizeRestore()
{
    framePlugin->SetExpanded(!framePlugin->IsExpanded());
}

void DialogTemplate::on_Caption_MaximizeButtonClicked()
{
    DoMaximizeRestore();
}

void DialogTemplate::on_Caption_RestoreButtonClicked()
{
    DoMaximizeRestore();
}

void DialogTemplate::on_Caption_MinimizeButtonClicked()
{
    showMinimized();
}

void DialogTemplate::on_Caption_CloseButtonClicked()
{
    close();
}

void DialogTemplate::UpdateFrameButtonsVisibility()
{
    const bool expanded = framePlugin->IsExpanded();
    Caption->MaximizeButton()->setVisible(!expanded);
    Caption->RestoreButton()->setVisible(expanded);
    // No shadow while the window fills the available area.
    frameShadow->setStyleSheet(expanded ? QString() : savedStyleSheet);
    ShowResizeGrip(frameStatus, !expanded);
}

QString DialogTemplate::ValidateInput()
{
    return QString();
}

void DialogTemplate::done(int r)
{
    qDebug() << "done " << r;
    // Escape and close() end in done(0) and skip the check, so bad input can't hold the user in
    // the dialog. On an error the base call is left out and the dialog stays open.
    if (r != 0) {
        const QString error = ValidateInput();
        if (!error.isEmpty()) {
            DMessageBox::information(this, QString(), error);
            return;
        }
    }
    QDialog::done(r);
}

void DialogTemplate::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && framePlugin->HitZone() == CustomFramePlugin::ZoneCaption)
        DoMaximizeRestore();
}

void DialogTemplate::mousePressEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMousePressEvent(event);
    QDialog::mousePressEvent(event);
}

void DialogTemplate::mouseMoveEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseMoveEvent(event);
    QDialog::mouseMoveEvent(event);
}

void DialogTemplate::mouseReleaseEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseReseaseEvent(event);
    QDialog::mouseReleaseEvent(event);
}

void DialogTemplate::leaveEvent(QEvent* event)
{
    framePlugin->FrameProcessLeaveEvent(event);
    QDialog::leaveEvent(event);
}
