#pragma once

#include <QDialog>

#include "ui_dialogtemplate.h"

class CustomFramePlugin;

// The frameless dialog pattern written once as a class: shadow, caption bar,
// white main area and footer, moved, resized and maximised by the frame
// plug-in. Nothing constructs it; every window of the pattern repeats these
// steps with its own form. GUI thread only.
class DialogTemplate : public QDialog, public Ui::DialogTemplate
{
    Q_OBJECT

public:
    explicit DialogTemplate(QWidget* parent = nullptr);
    ~DialogTemplate() override;

    CustomFramePlugin* FramePlugin() const { return framePlugin; }

public slots:
    void DoMaximizeRestore();
    void UpdateFrameButtonsVisibility();
    // The first input error, or an empty text when the input is acceptable.
    virtual QString ValidateInput();
    void done(int r) override;

protected slots:
    void on_Caption_MaximizeButtonClicked();
    void on_Caption_RestoreButtonClicked();
    void on_Caption_MinimizeButtonClicked();
    void on_Caption_CloseButtonClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    CustomFramePlugin* framePlugin = nullptr;
    QString savedStyleSheet;
};
