/*
 * Shows a modal message box in the application's own frame and reports whether it was accepted.
 * The static calls fill in default buttons where none are given and meet in RunBox, which builds a
 * box and runs it. Each constructor goes through Initialize, so the setters can rely on a complete
 * form. The final size is settled only on showing, from the text set by then, and mouse events are
 * forwarded to the frame plug-in.
 */
#include "dmessagebox.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <cmath>

#include "applicationlook.h"
#include "customframeplugin.h"
#include "ui_dmessagebox.h"

DMessageBox::DMessageBox(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_DMessageBox)
{
    Initialize(QPixmap(), QString(), QString(), NoButton);
}

DMessageBox::DMessageBox(QPixmap icon, const QString& title, const QString& text, int buttons, QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_DMessageBox)
{
    Initialize(icon, title, text, buttons);
}

DMessageBox::DMessageBox(Icon icon, const QString& title, const QString& text, int buttons, QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_DMessageBox)
{
    Initialize(getIcon(icon), title, text, buttons);
}

DMessageBox::~DMessageBox()
{
    delete framePlugin;
    // The form object holds just pointers; the widgets are children of the dialog and go with the
    // QDialog base afterwards.
    delete ui;
}

void DMessageBox::Initialize(QPixmap icon, const QString& title, const QString& text, int buttons)
{
    ui->setupUi(this);
    ui->Caption->MaximizeButton()->hide();
    ui->Caption->RestoreButton()->hide();
    ui->Caption->MinimizeButton()->hide();
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    framePlugin = new CustomFramePlugin(this);
    framePlugin->SetResizable(false);
    ApplyFramelessShadow(this, ui->frameShadow, framePlugin, QMargins());

    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // On a desktop 1920 pixels wide the box stops at 960, and FitWidthToText takes this maximum as
    // its upper bound. With no screen at all, the limit stays as the form left it.
    if (screen)
        setMaximumWidth(screen->availableGeometry().width() / 2);

    ui->Caption->SetTitleText(title);
    ui->label_icon->setPixmap(icon);
    ui->label_text->setText(text);
    ui->buttonBox->setStandardButtons(QDialogButtonBox::StandardButtons(buttons));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Rich texts may carry links: only web pages open, in the browser.
    connect(ui->label_text, &QLabel::linkActivated, this, [](const QString& link) { OpenWebLink(link); });
}

namespace
{
int RunBox(DMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text, int buttons)
{
    DMessageBox box(icon, title, text, buttons, parent);
    // The result is the dialog code of accept() or reject(), not the flag of the button pressed:
    // test it against 0, not against Yes.
    return box.exec();
}
}  // namespace

int DMessageBox::information(QWidget* parent, const QString& title, const QString& text, int buttons)
{
    return RunBox(Information, parent, title, text, buttons);
}

int DMessageBox::information(QWidget* parent, const QString& title, const QString& text)
{
    return information(parent, title, text, Ok);
}

int DMessageBox::warning(QWidget* parent, const QString& title, const QString& text, int buttons)
{
    return RunBox(Warning, parent, title, text, buttons);
}

int DMessageBox::warning(QWidget* parent, const QString& title, const QString& text)
{
    return warning(parent, title, text, Ok);
}

int DMessageBox::error(QWidget* parent, const QString& title, const QString& text, int buttons)
{
    return RunBox(Error, parent, title, text, buttons);
}

int DMessageBox::error(QWidget* parent, const QString& title, const QString& text)
{
    return error(parent, title, text, Ok);
}

int DMessageBox::question(QWidget* parent, const QString& title, const QString& text, int buttons)
{
    return RunBox(Question, parent, title, text, buttons);
}

int DMessageBox::question(QWidget* parent, const QString& title, const QString& text)
{
    return question(parent, title, text, Yes | No);
}

QPushButton* DMessageBox::addButton(StandardButton button)
{
    return ui->buttonBox->addButton(button);
}

QPushButton* DMessageBox::addButton(const QString& text, ButtonRole role)
{
    return ui->buttonBox->addButton(text, role);
}

void DMessageBox::addButton(QAbstractButton* button, ButtonRole role)
{
    ui->buttonBox->addButton(button, role);
}

// The button box lets go of the button without deleting it and clears its parent, so the caller
// owns it from here on.
void DMessageBox::removeButton(QAbstractButton* button)
{
    ui->buttonBox->removeButton(button);
}

// Deletes the present standard buttons and creates new ones: pointers to the old ones and texts
// given by setButtonText are lost, while buttons added with a role stay.
void DMessageBox::setStandardButtons(int buttons)
{
    ui->buttonBox->setStandardButtons(QDialogButtonBox::StandardButtons(buttons));
}

void DMessageBox::setButtonText(StandardButton button, const QString& text)
{
    if (QPushButton* b = ui->buttonBox->button(button))
        b->setText(text);
}

QString DMessageBox::buttonText(StandardButton button) const
{
    const QPushButton* b = ui->buttonBox->button(button);
    return b ? b->text() : QString();
}

void DMessageBox::setIcon(const QPixmap& icon)
{
    ui->label_icon->setPixmap(icon);
}

void DMessageBox::setIcon(Icon icon)
{
    ui->label_icon->setPixmap(getIcon(icon));
}

QPixmap DMessageBox::getIcon(Icon icon)
{
    switch (icon) {
    case Information: return QPixmap(":/NotificationIcon/Information");
    case Warning: return QPixmap(":/NotificationIcon/Warning");
    case Error: return QPixmap(":/NotificationIcon/Error");
    case Question: return QPixmap(":/NotificationIcon/Question");
    case Application: return QPixmap(":/NotificationIcon/Application");
    case Smiley: return QPixmap(":/NotificationIcon/Smiley");
    default: return QPixmap();
    }
}

void DMessageBox::setText(const QString& text)
{
    ui->label_text->setText(text);
}

QString DMessageBox::text() const
{
    return ui->label_text->text();
}

// Two passes, since the greatest width must be known before a button can be widened: widths of 70
// and 110 both become at least 110, and 70 and 80 both become 90. Checkable buttons neither count
// nor change. Current widths are read, so call it once the buttons and their texts are in place.
void DMessageBox::SetSameSizeButtons()
{
    int width = 90;
    const QList<QAbstractButton*> buttons = ui->buttonBox->buttons();
    for (QAbstractButton* b : buttons) {
        if (!b->isCheckable())
            width = qMax(width, b->width());
    }
    for (QAbstractButton* b : buttons) {
        if (!b->isCheckable())
            b->setMinimumWidth(width);
    }
}

void DMessageBox::on_Caption_CloseButtonClicked()
{
    close();
}

void DMessageBox::showEvent(QShowEvent* event)
{
    // Take the size the text needs, within the minimum and maximum width.
    adjustSize();
    // Needs the size adjustSize has just given, because it starts from the current width and can
    // only narrow it.
    FitWidthToText();
    QDialog::showEvent(event);
}

void DMessageBox::FitWidthToText()
{
    // A word-wrapped label asks for a wide box even for one short line: the
    // box is only as wide as the text's longest unwrapped line needs.
    QLabel* label = ui->label_text;
    // Lays the text out a second time with the label's font and no width limit, so that idealWidth
    // is the longest line without wrapping.
    QTextDocument document;
    document.setDefaultFont(label->font());
    document.setDocumentMargin(0);
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich)
        document.setHtml(label->text());
    else
        document.setPlainText(label->text());
    // Rounded up: for 210.3 a width of 210 could push the last word to a new line.
    const int textWidth = int(std::ceil(document.idealWidth()));
    // Brings the label's width up to date with the dialog's before one is subtracted from the
    // other.
    if (QLayout* box = layout())
        box->activate();
    const QMargins margins = label->contentsMargins();
    // The width that isn't text, plus 8. A box of 500 with a label of 400 and no margins gives
    // 108, so a text 150 wide asks for 258.
    const int chrome = width() - label->width() + margins.left() + margins.right() + 2 * label->margin() + 8;
    const int wanted = qBound(minimumWidth(), chrome + textWidth, maximumWidth());
    if (wanted >= width())
        return;
    // The height depends on the width, so it is worked out anew for the narrower box.
    const int height = layout() && layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(wanted)
                                                                   : sizeHint().height();
    resize(wanted, qMax(height, minimumHeight()));
}

void DMessageBox::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
}

void DMessageBox::mousePressEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMousePressEvent(event);
    QDialog::mousePressEvent(event);
}

void DMessageBox::mouseMoveEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseMoveEvent(event);
    QDialog::mouseMoveEvent(event);
}

void DMessageBox::mouseReleaseEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseReseaseEvent(event);
    QDialog::mouseReleaseEvent(event);
}

void DMessageBox::leaveEvent(QEvent* event)
{
    framePlugin->FrameProcessLeaveEvent(event);
    QDialog::leaveEvent(event);
}
