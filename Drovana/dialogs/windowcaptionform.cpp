/*
 * Prepares the caption's widgets and passes button clicks on as signals; what a click does to the
 * window is left to the host.
 */
#include "windowcaptionform.h"

WindowCaptionForm::WindowCaptionForm(QWidget* parent)
    : QWidget(parent)
{
    setupUi(this);
    // Only one set of window buttons is shown, on the left.
    frameWinSysButtons->hide();
    frameWinMenuButton->hide();
    MacRestoreButton->hide();
    // Stays disabled until a host calls EnableMenuButtonPupupStyle.
    MacMenuButton->setEnabled(false);
    // Clears the form's own text, so a host that sets no title shows none.
    labelTitle->setText(QString());
}

WindowCaptionForm::~WindowCaptionForm() = default;

void WindowCaptionForm::SetTitleText(const QString& text)
{
    labelTitle->setText(text);
}

QString WindowCaptionForm::TitleText() const
{
    return labelTitle->text();
}

void WindowCaptionForm::EnableMenuButtonPupupStyle()
{
    MacMenuButton->setMinimumWidth(82);
    MacMenuButton->setEnabled(true);
}

// Both button sets emit the same four signals, so a host needs one slot per action whichever set
// is visible.
void WindowCaptionForm::on_MacMinimizeButton_clicked() { emit MinimizeButtonClicked(); }
void WindowCaptionForm::on_WinMinimizeButton_clicked() { emit MinimizeButtonClicked(); }
void WindowCaptionForm::on_MacRestoreButton_clicked() { emit RestoreButtonClicked(); }
void WindowCaptionForm::on_WinRestoreButton_clicked() { emit RestoreButtonClicked(); }
void WindowCaptionForm::on_MacMaximizeButton_clicked() { emit MaximizeButtonClicked(); }
void WindowCaptionForm::on_WinMaximizeButton_clicked() { emit MaximizeButtonClicked(); }
void WindowCaptionForm::on_MacCloseButton_clicked() { emit CloseButtonClicked(); }
void WindowCaptionForm::on_WinCloseButton_clicked() { emit CloseButtonClicked(); }
