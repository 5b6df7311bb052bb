#pragma once

#include <QWidget>

// The synchronisation page of the main window's stacked pages: placed as
// page 2, reached by no tab, action or code.
class SyncForm : public QWidget
{
    Q_OBJECT

public:
    explicit SyncForm(QWidget* parent = nullptr);
    ~SyncForm() override;
};
