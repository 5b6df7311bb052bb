/*
 * A bare widget that sets nothing but its object name.
 */
#include "syncform.h"

SyncForm::SyncForm(QWidget* parent)
    : QWidget(parent)
{
    setObjectName("SyncForm");
}

SyncForm::~SyncForm() = default;

#include "moc_syncform.cpp"
