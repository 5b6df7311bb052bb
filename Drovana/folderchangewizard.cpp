/*
 * Leads the user through a folder move in stages: a question, a wait and a result. It moves
 * nothing itself; the caller picks the stage with SetStage or reports leftovers with
 * SetFailedDownloads. Both also set whether the dialog can be closed, and the enabled state of the
 * caption's close button doubles as the flag that reject reads.
 */
#include "folderchangewizard.h"

#include <QMouseEvent>
#include <QPushButton>

#include "applicationlook.h"
#include "customframeplugin.h"
#include "richtext.h"

FolderChangeWizard::FolderChangeWizard(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    Caption->SetTitleText(windowTitle());
    Caption->MaximizeButton()->hide();
    Caption->RestoreButton()->hide();
    Caption->MinimizeButton()->hide();
    framePlugin = new CustomFramePlugin(this);
    framePlugin->SetResizable(false);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    ApplyFramelessShadow(this, frameShadow, framePlugin, QMargins(0, 0, 0, 0));
    // Comes last, as it fills the widgets made by setupUi and gives the dialog its first text and
    // buttons.
    SetStage(StageConfirm);
}

FolderChangeWizard::~FolderChangeWizard() = default;

// setStandardButtons replaces the whole set, so no button of an earlier stage remains. An unknown
// stage shows no text but can still be closed.
void FolderChangeWizard::SetStage(int stage)
{
    switch (stage) {
    case StageConfirm:
        labelText->setText(
            "You are about to move your incoming Drovana folder to a new location.<br>This will cause a "
            "<b>momentary stopping</b> of all your receiving tasks.<br>Do you wish to continue?");
        labelText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        buttonBox->setStandardButtons(QDialogButtonBox::Yes | QDialogButtonBox::No);
        break;
    case StageMoving:
        labelText->setText("Moving your incoming Drovana folder to a new location.<br>Please wait...");
        labelText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        buttonBox->setStandardButtons(QDialogButtonBox::Close);
        break;
    case StageDone:
        labelText->setText("You have successfully moved the location of Drovana incoming folder.<br>");
        labelText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        buttonBox->setStandardButtons(QDialogButtonBox::Close);
        break;
    default:
        labelText->setText(QString());
        buttonBox->setStandardButtons(QDialogButtonBox::Close);
        break;
    }
    // Set after the switch so that it applies to whichever buttons were just made. While moving,
    // Close is visible but disabled; leaving that stage enables it again.
    buttonBox->setEnabled(stage != StageMoving);
    Caption->CloseButton()->setEnabled(stage != StageMoving);
}

// Replaces the stage text without going through SetStage, so it must enable the buttons itself;
// after StageMoving the dialog could not be closed otherwise. The names are escaped because the
// label shows rich text, where a name holding "<b>" would be read as a tag.
void FolderChangeWizard::SetFailedDownloads(const QStringList& names)
{
    QStringList escaped;
    for (const QString& name : names)
        escaped << RichText::Escaped(name);
    labelText->setText("Some of your downloads could not be moved to the new location:<br><b>" +
                       escaped.join(", ") + "</b>");
    labelText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    buttonBox->setStandardButtons(QDialogButtonBox::Close);
    buttonBox->setEnabled(true);
    Caption->CloseButton()->setEnabled(true);
}

// Escape and close() both arrive here, so this one test covers them. It relies on SetStage and
// SetFailedDownloads keeping the button's state right.
void FolderChangeWizard::reject()
{
    // Nothing ends the dialog while the downloads are being moved.
    if (!Caption->CloseButton()->isEnabled())
        return;
    QDialog::reject();
}

void FolderChangeWizard::on_Caption_CloseButtonClicked()
{
    close();
}

// As with the three handlers below, the plugin sees the event before the base class does.
void FolderChangeWizard::mousePressEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMousePressEvent(event);
    QDialog::mousePressEvent(event);
}

void FolderChangeWizard::mouseMoveEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseMoveEvent(event);
    QDialog::mouseMoveEvent(event);
}

void FolderChangeWizard::mouseReleaseEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseReseaseEvent(event);
    QDialog::mouseReleaseEvent(event);
}

void FolderChangeWizard::leaveEvent(QEvent* event)
{
    framePlugin->FrameProcessLeaveEvent(event);
    QDialog::leaveEvent(event);
}

void FolderChangeWizard::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
}

#include "moc_folderchangewizard.cpp"
