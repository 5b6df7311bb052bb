#pragma once

#include <QElapsedTimer>
#include <QString>

#include "sv.h"

class DMessageBox;

// Shows a walk of folders for a share once it takes longer than a moment (a
// whole disk takes minutes) and lets the user stop it: a box above every
// window with the number of files found so far and Cancel, which stops the
// walk and shares nothing. Until the box shows, the user's input waits, as
// the walk has it; while it shows, only the box takes input. GUI thread.
class ShareWalkWindow : public SV::ShareWalkWatch
{
public:
    explicit ShareWalkWindow(int delayMs = 1000);
    ~ShareWalkWindow() override;

    void WalkBegins() override;
    bool WalkGoesOn(int filesFound) override;
    void WalkEnds() override;

    // The box while it shows, else nullptr.
    DMessageBox* Box() const { return box; }
    static QString Text(int filesFound);

private:
    void Close();

    const int delayMs;
    QElapsedTimer walking;
    QElapsedTimer sinceText;
    QElapsedTimer sinceInput;
    DMessageBox* box = nullptr;
    bool cancelled = false;
};
