#include "sharewalkwindow.h"

#include <QApplication>
#include <QCursor>
#include <QLocale>

#include "dmessagebox.h"

namespace {
// A walk passes thousands of entries a second: the count is written again
// at most every 100 ms, and the box's input looked at every 20 ms.
constexpr int kTextEveryMs = 100;
constexpr int kInputEveryMs = 20;
}  // namespace

ShareWalkWindow::ShareWalkWindow(int delayMs)
    : delayMs(delayMs)
{
}

ShareWalkWindow::~ShareWalkWindow()
{
    Close();
}

QString ShareWalkWindow::Text(int filesFound)
{
    return QCoreApplication::translate("ShareWalkWindow",
                                       "Looking for the files to share: %1 found so far.<br>Cancel to share none of them.")
        .arg(QLocale().toString(filesFound));
}

void ShareWalkWindow::WalkBegins()
{
    cancelled = false;
    walking.start();
}

bool ShareWalkWindow::WalkGoesOn(int filesFound)
{
    if (cancelled)
        return false;
    if (!box) {
        if (walking.elapsed() < delayMs)
            return true;
        box = new DMessageBox(DMessageBox::Information, QCoreApplication::translate("ShareWalkWindow", "Share"),
                              Text(filesFound), DMessageBox::Cancel, nullptr);
        box->setWindowModality(Qt::ApplicationModal);
        QObject::connect(box, &QDialog::finished, [this] { cancelled = true; });
        // The walk shows a wait cursor; the box is to be clicked.
        QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
        box->show();
        sinceText.start();
        sinceInput.start();
    } else if (sinceText.hasExpired(kTextEveryMs)) {
        box->setText(Text(filesFound));
        sinceText.restart();
    }
    // Only the box takes input: the other windows are blocked by it.
    if (sinceInput.hasExpired(kInputEveryMs)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        sinceInput.restart();
    }
    return !cancelled;
}

void ShareWalkWindow::WalkEnds()
{
    Close();
}

void ShareWalkWindow::Close()
{
    if (!box)
        return;
    DMessageBox* shown = box;
    box = nullptr;
    QObject::disconnect(shown, &QDialog::finished, nullptr, nullptr);
    shown->hide();
    shown->deleteLater();
    QApplication::restoreOverrideCursor();
}
