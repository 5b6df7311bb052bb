#pragma once

// What the gallery's list pictures share: the recording main window the
// pages talk to, a hovered row, and the Transfer Log shown on its lists.

class CTreeWidget;
class MainWindow;
class TransfersWindow;

namespace Gallery
{
// The recording main window, installed at the first call.
MainWindow* ListsMain();

// Hovers the row and lets its hover picture paint.
void HoverRow(CTreeWidget* tree, int row);

// The Transfer Log at the gallery's size, its three lists filled from the
// managers; false when the window was not exposed.
bool ShowTransferLog(TransfersWindow& window);
}  // namespace Gallery
