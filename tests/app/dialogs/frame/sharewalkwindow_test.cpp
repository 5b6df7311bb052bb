// The box that shows a long walk of folders for a share and stops it.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "dmessagebox.h"
#include "sharefiles.h"
#include "sharewalkwindow.h"

// The window of a long walk: once the walk has taken its moment, a box above
// every window counts the files found, and its Cancel stops the walk; it is
// gone when the walk ends, and the cursor is the walk's again.
TEST(ShareWalkWindow, ItsCancelStopsTheWalk)
{
    QTemporaryDir root;
    const QString big = root.filePath("Big");
    for (int i = 0; i < 40; ++i) {
        QDir().mkpath(QString("%1/d%2").arg(big).arg(i % 4));
        QFile file(QString("%1/d%2/f%3.txt").arg(big).arg(i % 4).arg(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ShareWalkWindow window(0);
    SV::SetShareWalkWatch(&window);
    const auto forget = qScopeGuard([&] { SV::ForgetShareWalkWatch(&window); });
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    const auto restore = qScopeGuard([] { QApplication::restoreOverrideCursor(); });

    QString shownText;
    bool modal = false;
    Qt::CursorShape cursor = Qt::WaitCursor;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        DMessageBox* box = window.Box();
        if (!box || !box->isVisible() || !shownText.isEmpty())
            return;
        shownText = box->text();
        modal = box->windowModality() == Qt::ApplicationModal;
        cursor = QApplication::overrideCursor()->shape();
        for (QAbstractButton* button : box->findChildren<QPushButton*>())
            if (button->text() == "Cancel")
                button->click();
    });
    clicker.start(0);
    QList<QFileInfo> files;
    QStringList names;
    QElapsedTimer walking;
    walking.start();
    // The box may take some entries to show on a loaded machine: walk until
    // it was cancelled.
    bool whole = true;
    while (whole && !walking.hasExpired(60000)) {
        files.clear();
        names.clear();
        whole = PrepareFileInfoList({big}, files, names);
    }
    EXPECT_FALSE(whole) << "the box never showed or its Cancel did not stop the walk";
    EXPECT_TRUE(files.isEmpty());
    EXPECT_TRUE(shownText.contains("Looking for the files to share")) << shownText.toStdString();
    EXPECT_TRUE(modal);
    EXPECT_EQ(cursor, Qt::ArrowCursor);
    EXPECT_EQ(window.Box(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    // The next walk is not stopped by the last one's Cancel.
    clicker.stop();
    EXPECT_TRUE(PrepareFileInfoList({big}, files, names));
    EXPECT_EQ(files.size(), 40);
    EXPECT_EQ(window.Box(), nullptr);
}
