/*
 * Adds nothing to QTabWidget but a meta-object of its own.
 */
#include "ctabwidget.h"

CTabWidget::CTabWidget(QWidget* parent)
    : QTabWidget(parent)
{
}

CTabWidget::~CTabWidget() = default;

#include "moc_ctabwidget.cpp"
