#pragma once

#include <QTabWidget>

// The main window's tab widget: a tab widget with a class of its own.
class CTabWidget : public QTabWidget
{
    Q_OBJECT

public:
    explicit CTabWidget(QWidget* parent = nullptr);
    ~CTabWidget() override;
};
