#pragma once

#include <QDialog>

#include "ui_testdialog.h"

// A developer aid shown only by the test entry: loads, saves and lists the
// share links and tries out how a free name for a new file is found. GUI
// thread.
class TestDialog : public QDialog, public Ui_TestDialog
{
    Q_OBJECT

public:
    explicit TestDialog(QWidget* parent = nullptr);
    ~TestDialog() override;

public slots:
    void on_pushButtonLoad_clicked();
    void on_pushButtonCreate_clicked();
    void on_pushButtonCommit_clicked();
    void on_pushButtonShow_clicked();
};

// The developer test entry: the application object and the test dialog only.
int main_(int argc, char** argv);
