#pragma once

#include <QDialog>

#include "ui_cmessagebox.h"

// An earlier form of the styled message box, kept but built by nothing: the
// form only, without frame flags or frame plug-in. GUI thread only.
class CMessageBox : public QDialog, public Ui::CMessageBox
{
    Q_OBJECT

public:
    explicit CMessageBox(QWidget* parent = nullptr);
    ~CMessageBox() override;

protected slots:
    void on_Caption_CloseButtonClicked();
};
