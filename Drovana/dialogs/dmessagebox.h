#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QPixmap>

class CustomFramePlugin;
class QAbstractButton;
class QPushButton;
class Ui_DMessageBox;

// The application's own message box: a frameless dialog with a caption, a
// picture, a text and a button box, at most half the available desktop width
// wide. exec() gives 1 for a button of the accept (or yes) role and 0 for the
// reject and no roles, the caption's close button and Escape. GUI thread only.
class DMessageBox : public QDialog
{
    Q_OBJECT

public:
    enum Icon
    {
        NoIcon = 0,
        Information = 1,
        Warning = 2,
        Error = 3,
        Question = 4,
        Application = 5,
        Smiley = 6,
    };

    // Button flags and roles are those of the button box, passed unchanged.
    using StandardButton = QDialogButtonBox::StandardButton;
    using ButtonRole = QDialogButtonBox::ButtonRole;
    static constexpr StandardButton NoButton = QDialogButtonBox::NoButton;
    static constexpr StandardButton Ok = QDialogButtonBox::Ok;
    static constexpr StandardButton Yes = QDialogButtonBox::Yes;
    static constexpr StandardButton No = QDialogButtonBox::No;
    static constexpr StandardButton Close = QDialogButtonBox::Close;
    static constexpr StandardButton Cancel = QDialogButtonBox::Cancel;
    static constexpr ButtonRole AcceptRole = QDialogButtonBox::AcceptRole;
    static constexpr ButtonRole RejectRole = QDialogButtonBox::RejectRole;
    static constexpr ButtonRole ActionRole = QDialogButtonBox::ActionRole;

    explicit DMessageBox(QWidget* parent = nullptr);
    DMessageBox(QPixmap icon, const QString& title, const QString& text, int buttons, QWidget* parent = nullptr);
    DMessageBox(Icon icon, const QString& title, const QString& text, int buttons, QWidget* parent = nullptr);
    ~DMessageBox() override;

    static int information(QWidget* parent, const QString& title, const QString& text, int buttons);
    static int information(QWidget* parent, const QString& title, const QString& text);
    static int warning(QWidget* parent, const QString& title, const QString& text, int buttons);
    static int warning(QWidget* parent, const QString& title, const QString& text);
    static int error(QWidget* parent, const QString& title, const QString& text, int buttons);
    static int error(QWidget* parent, const QString& title, const QString& text);
    static int question(QWidget* parent, const QString& title, const QString& text, int buttons);
    static int question(QWidget* parent, const QString& title, const QString& text);

    QPushButton* addButton(StandardButton button);
    QPushButton* addButton(const QString& text, ButtonRole role);
    void addButton(QAbstractButton* button, ButtonRole role);
    void removeButton(QAbstractButton* button);
    void setStandardButtons(int buttons);
    void setButtonText(StandardButton button, const QString& text);
    QString buttonText(StandardButton button) const;
    void setIcon(const QPixmap& icon);
    void setIcon(Icon icon);
    static QPixmap getIcon(Icon icon);
    void setText(const QString& text);
    QString text() const;
    void SetSameSizeButtons();

    // The form's widgets, for callers and tests that look inside the box.
    Ui_DMessageBox* Form() const { return ui; }
    CustomFramePlugin* FramePlugin() const { return framePlugin; }

protected slots:
    void on_Caption_CloseButtonClicked();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void FitWidthToText();
    void Initialize(QPixmap icon, const QString& title, const QString& text, int buttons);

    Ui_DMessageBox* ui = nullptr;
    CustomFramePlugin* framePlugin = nullptr;
};
