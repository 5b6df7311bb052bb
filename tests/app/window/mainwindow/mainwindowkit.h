#pragma once

// What the main-window tests share: the model fixture (web stand-in,
// hand-moved clock, clean fake) with complete settings and a writable
// download folder, a volume whose free bytes the test sets, and a main window
// that is the settings' main window.

#include <QString>
#include <QTemporaryDir>
#include <QUuid>
#include <memory>

#include "mainwindow.h"
#include "modelkit.h"
#include "sv.h"
#include "testenvironment.h"

class InboxEntry;
class TransferSlot;

// The ends a table of cases runs through the supervision, each with the
// status of the record it leaves.
struct EndCase {
    const char* Name;
    SV::TransferType Type;
    int Status;
    int Recorded;
};
extern const EndCase kEnds[4];

class MainWindowTest : public ModelTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the window (and PreInit when asked).
    MainWindow* Window(bool preInit = true);
    // A slot with a library id, appended to its list and written to its
    // file as the receiving work does; the fake reports `status` for it.
    TransferSlot* AddSlot(SV::TransferType type, unsigned long id, int status, const QStringList& files = {});
    // A slot of one file "a.txt" at the case's end, with a share of its id
    // (written by no one yet) for an upload's recipient.
    TransferSlot* AddEndingSlot(const EndCase& end, unsigned long id);
    // The program started again over what is on disk, as after a crash:
    // the window goes without writing anything, the writes still on the
    // data files' writer are never made, what the lists held is dropped,
    // and a new window loads the data folder.
    MainWindow* Restart();
    // Supervision passes 250 ms apart until the condition holds.
    bool PassUntil(const std::function<bool()>& condition, int passes = 40);
    // Today's folder of files from Ann in the download folder, made a link
    // to nowhere, so that what she sends waits for its folder; empty when
    // the link could not be made.
    QString BlockTodaysFolderFromAnn() const;
    // A completed download of `files` from Ann, with a library id, once the
    // supervision has taken it off the list of downloads: its transfer's id,
    // or a null one when that took longer than PassUntil's passes.
    QUuid ReceiveFromAnn(unsigned long id, const QStringList& files);
    // Supervision passes a minute apart for an hour: the retry of a file
    // that waits to be moved backs off to its longest.
    void PassAnHour();
    // Supervision passes until the entry has no file left to move, each
    // also taking what the window's event loop received meanwhile (a
    // watched folder's change); whether it came to that.
    bool PassUntilMoved(InboxEntry* entry);
    // Request lines of the stand-in that contain the text.
    QStringList RequestsWith(const QString& text) const;
    // The texts of the notices now listed.
    QStringList NoticeTexts() const;

    // Empties the process's lists; what they held stays reachable.
    static void DropLists();

    QTemporaryDir m_Case{TestEnvironment::Root() + "/case-XXXXXX"};
    QString m_Downloads;
    static quint64 s_Free;
    std::unique_ptr<MainWindow> m_Window;
};
