/*
 * Fills the about box once, in the constructor, and hands mouse and leave events to the frame
 * plug-in, which moves the frameless window. The plug-in has to exist before an event arrives,
 * since the handlers use it without a null check.
 */
#include "aboutdialog.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include "applicationlook.h"
#include "customframeplugin.h"
#include "profileinput.h"
#include "settingsmanager.h"

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent)
{
    ui.setupUi(this);
    ui.Caption->SetTitleText(windowTitle());
    ui.Caption->MaximizeButton()->hide();
    ui.Caption->RestoreButton()->hide();
    ui.Caption->MinimizeButton()->hide();
    // The dialog is the plug-in's QObject parent and deletes it, so the destructor has nothing to
    // do.
    framePlugin = new CustomFramePlugin(this);
    // Turns off the resize cursors and edge dragging; dragging by the caption still works.
    framePlugin->SetResizable(false);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // Comes after the plug-in is created, because it also sets the plug-in's margins.
    ApplyFramelessShadow(this, ui.frameShadow, framePlugin, QMargins(0, 0, 0, 0));

    const QString version = QCoreApplication::applicationVersion();
    ui.labelVersion->setText(ProfileInput::VersionText(version));
    ui.labelBuild->setText(ProfileInput::BuildText(version));
    // The box pairs the captions the other way round from the preferences.
    ui.labelPlatform->setText(ProfileInput::WordSizeText());
    ui.labelSystem->setText(ProfileInput::SystemText());
    if (SettingsManager::PropBag()->DebugMode)
        ui.lineEditMyGUID->setText(SettingsManager::MyGUID().toString());
}

AboutDialog::~AboutDialog() = default;

void AboutDialog::on_Caption_CloseButtonClicked()
{
    close();
}

void AboutDialog::mousePressEvent(QMouseEvent* event)
{
    // The plug-in sees the event first, then the normal dialog handling runs as well.
    framePlugin->FrameProcessMousePressEvent(event);
    QDialog::mousePressEvent(event);
}

void AboutDialog::mouseReleaseEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseReseaseEvent(event);
    QDialog::mouseReleaseEvent(event);
}

void AboutDialog::mouseMoveEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseMoveEvent(event);
    QDialog::mouseMoveEvent(event);
}

void AboutDialog::leaveEvent(QEvent* event)
{
    framePlugin->FrameProcessLeaveEvent(event);
    QDialog::leaveEvent(event);
}

void AboutDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
}

#include "moc_aboutdialog.cpp"
