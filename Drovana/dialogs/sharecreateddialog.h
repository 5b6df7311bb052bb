#pragma once

#include <QDialog>

#include "ui_sharecreateddialog.h"

class CustomFramePlugin;

// The note after a share was made without a recipient: the opener's rich
// text (file names, the link, that it was copied) beside a picture, and
// Close. The window grows in height to show every line of the text, between
// 400 px and half the available width wide. GUI thread.
class ShareCreatedDialog : public QDialog, public Ui::ShareCreatedDialog
{
    Q_OBJECT

public:
    explicit ShareCreatedDialog(QWidget* parent = nullptr);
    ~ShareCreatedDialog() override;

    CustomFramePlugin* FramePlugin() const { return framePlugin; }

public slots:
    void SetText(const QString& text);
    void DoMaximizeRestore();
    void UpdateFrameButtonsVisibility();
    QString ValidateInput();
    void done(int r) override;

private slots:
    void on_Caption_MaximizeButtonClicked();
    void on_Caption_RestoreButtonClicked();
    void on_Caption_MinimizeButtonClicked();
    void on_Caption_CloseButtonClicked();
    void on_labelText_linkActivated(const QString& link);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void RaiseTextHeight();

    CustomFramePlugin* framePlugin = nullptr;
    QString savedStyleSheet;
};
