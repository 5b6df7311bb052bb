#pragma once

#include <QDialog>

#include "ui_aboutdialog.h"

class CustomFramePlugin;

// The about box: description, version, build, word size and system, and the
// user's own id in debug mode. Frameless, moved by its caption only. GUI
// thread.
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    Ui_AboutDialog ui;

private slots:
    void on_Caption_CloseButtonClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    CustomFramePlugin* framePlugin = nullptr;
};
