#pragma once

#include <QWidget>

#include "ui_syncform.h"

// A placeholder page of the main window with two buttons that try out the
// notification pop-up and the styled message box. No tab selects it. GUI
// thread.
class SyncForm : public QWidget, public Ui_SyncForm
{
    Q_OBJECT

public:
    explicit SyncForm(QWidget* parent = nullptr);
    ~SyncForm() override;

public slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
};
