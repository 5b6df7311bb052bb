#include "cmessagebox.h"

CMessageBox::CMessageBox(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
}

CMessageBox::~CMessageBox() = default;

void CMessageBox::on_Caption_CloseButtonClicked()
{
    // This early form never closed from its caption.
}
