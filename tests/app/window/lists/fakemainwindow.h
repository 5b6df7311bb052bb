#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class MainWindow;

// The recording stand-in of the main window for the list pages: every
// operation the pages call appends one call here and does nothing else.
// Install() builds the window and stores it as the settings' main-window
// pointer; Uninstall() clears the pointer and deletes the window.
namespace FakeMain
{
struct Call
{
    QString name;        // the operation, "PauseTransfer"
    const void* object;  // the slot, share or contact passed, or null
    QStringList texts;   // the text arguments, in order
};

MainWindow* Install();
void Uninstall();
const QList<Call>& Calls();
QStringList Names();
void Clear();
}  // namespace FakeMain
