/*
 * Drives the share link container by hand and prints what it holds through qDebug. The buttons
 * reach their slots by name, through the connections setupUi makes, so renaming a slot or a button
 * in the form cuts them apart silently. Load, commit and show work on the same shared container,
 * so the listing shows its state in memory, including changes not yet committed.
 */
#include "testdialog.h"

#include <QDateTime>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <initializer_list>

#include "filenamelist.h"
#include "sharelink.h"
#include "sharelinkmanager.h"

TestDialog::TestDialog(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    // The form's fixed sizes were made for a narrower font: widen the
    // texts' widgets so no text is clipped.
    for (QWidget* widget : std::initializer_list<QWidget*>{pushButtonLoad, pushButtonCreate, pushButtonCommit,
                                                           pushButtonShow, label})
        widget->resize(widget->size().expandedTo(widget->sizeHint()));
}

TestDialog::~TestDialog() = default;

void TestDialog::on_pushButtonLoad_clicked()
{
    ShareLinkManager::Container()->Load();
}

void TestDialog::on_pushButtonCommit_clicked()
{
    // Acts on the whole container, not on a selection in this dialog.
    ShareLinkManager::Container()->CommitChanges();
}

// Finds a free name the way a new share's copy would get one, and only logs
// it: nothing is created.
void TestDialog::on_pushButtonCreate_clicked()
{
    // The two dialogs open one after the other, because one native file dialog does not pick files
    // and folders together. The folder joins the files in one list and is treated like them.
    QStringList entries =
        QFileDialog::getOpenFileNames(this, tr("Select one or more files to share"), QString(), QString());
    entries << QFileDialog::getExistingDirectory(this, tr("Select folder to share"), QString(),
                                                 QFileDialog::ShowDirsOnly);
    for (const QString& entry : entries) {
        qDebug() << "GetNameForNewFileSystemEntry: " << entry;
        const QFileInfo given(entry);
        QString candidate = entry;
        // Each try numbers the given name, not the last candidate, so numbers do not pile up. If
        // the entry and its first numbered name exist, the second try uses counter 2. A name that
        // is still free is kept unnumbered.
        for (int counter = 1; QFileInfo::exists(candidate); ++counter)
            candidate = given.absolutePath() + "/" + FileNameList::Numbered(given.fileName(), counter, true);
        qDebug() << "                         new: " << QFileInfo(candidate).absoluteFilePath();
    }
}

void TestDialog::on_pushButtonShow_clicked()
{
    qDebug() << "------------------------------";
    qDebug() << "ShareLink collection map start.";
    for (ShareLink* share : ShareLinkManager::Container()->ShareLinks) {
        // Aggregation is done on demand, and before the first field is printed, so the lines below
        // show the share as it is after that step.
        if (share->NeedsAggregate)
            share->Aggregate();
        qDebug() << "    ----------------";
        qDebug() << "    ShareLink start.";
        qDebug() << "    UID:   " << share->ShareUID.toString();
        // The creation time is held as milliseconds since the epoch; the conversion prints it in
        // local time.
        qDebug() << "    Time:  " << QDateTime::fromMSecsSinceEpoch(share->CreatedDateTime);
        qDebug() << "    Name:  " << share->Name;
        qDebug() << "    Type:  " << share->Type;
        qDebug() << "    LS:    " << share->GetLinkerString();
        qDebug() << "    Size:  " << share->TotalSize;
        qDebug() << "    Count: " << share->Files.size();
        qDebug() << "    Path:  " << share->BaseFolder;
        for (const ShareLinkFile* file : share->Files) {
            qDebug() << "        ----------------";
            qDebug() << "        ShareLinkFile start.";
            qDebug() << "        Path: " << file->RelativePath;
            qDebug() << "        Size: " << file->Size;
            qDebug() << "        Name: " << file->FileName();
            qDebug() << "        Type: " << file->FileType();
            qDebug() << "        ShareLinkFile end.";
        }
        qDebug() << "    ShareLink end.";
    }
    qDebug() << "ShareLink collection map end.";
}

#include "moc_testdialog.cpp"
