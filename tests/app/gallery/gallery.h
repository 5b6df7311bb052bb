#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Helpers of the gallery's test cases. A case builds a window, shows it,
// and calls Shot(): the window's grab() is written to <build>/gallery/<name>.png
// and every expected text must be shown by a visible label, button, text
// browser or the window title inside it.
namespace Gallery
{
QString Directory();

// Waits until the window is exposed and painted, saves its grab and checks
// the texts; returns the texts that were missing (empty when all shown).
QStringList Shot(QWidget* window, const QString& name, const QStringList& expectedTexts);

// Every text a user can read in the window.
QStringList ShownTexts(QWidget* window);

// Saves the whole screen as <name>.png.
bool ScreenShot(const QString& name);
}  // namespace Gallery
