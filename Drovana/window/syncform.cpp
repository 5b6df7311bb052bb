/*
 * Fills a page from its Designer form and answers its two buttons with fixed sample text, one
 * through NotificationManager, the other through DMessageBox. No connect call is needed, as
 * setupUi ties both slots to the buttons by name.
 */
#include "syncform.h"

#include <QRect>

#include "dmessagebox.h"
#include "notificationmanager.h"

SyncForm::SyncForm(QWidget* parent)
    : QWidget(parent)
{
    // The widget pointers inherited from Ui_SyncForm are set here, so nothing may use them
    // earlier.
    setupUi(this);
}

SyncForm::~SyncForm() = default;

void SyncForm::on_pushButton_clicked()
{
    // A default QRect is null: it carries no position or size.
    NotificationManager::ShowNotification(QRect(), Notification::Information,
                                          "sssss ihi ijhiuh iuhiuh oijoijoi eeeee.<br>"
                                          "sssss ihi ijhiuh iuhiuh oijoijoi eeeee.<br>"
                                          "ssss ihi ijhiuh iuhiuh oijoijoi eeeee.<br>"
                                          "ssss ihi ijhiuh iuhiuh oijoijoi eeeee.",
                                          0);
}

// The answer is dropped, so Yes and No have the same effect here.
void SyncForm::on_pushButton_2_clicked()
{
    // A long first line and three short ones: how the box wraps and grows.
    DMessageBox::information(this, QString(),
                             "asdasd asdasd asdasd asdasdasd asdasd asdasd asdasdasd asdasd asdasd asdasdasd "
                             "asdasd asdasd asdasdasd asdasd asdasd asdasdasd asdasd asdasd asdasdasd asdasd "
                             "asdasd asdasdasd asdasd asdasd asdasdasd asdasd asdasd asdasdasd asdasd asdasd "
                             "asdasdasd asdasd.<br>"
                             "qweqwe qweqwe qweqwe qweqwe qweqwe qweqwe.<br>"
                             "zxczxc zxczxc zxczxc zxczxc zxczxc zxczxc.<br>"
                             "rtyrty rtyrty rtyrty rtyrty rtyrty rty END.",
                             DMessageBox::Yes | DMessageBox::No);
}

#include "moc_syncform.cpp"
