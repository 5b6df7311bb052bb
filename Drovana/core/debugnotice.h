#pragma once

// The debug-mode notices of the command server and intake. The core does not
// know the pop-up that shows notices: the notification manager installs
// itself as the presenter wherever it is part of the program, and until a
// presenter is installed a notice is dropped. GUI thread.

#include <QString>

namespace DebugNotice {

using Presenter = void (*)(const QString& html);

void SetPresenter(Presenter presenter);

// Hands our own rich text (outside text in it escaped) to the presenter
// when the settings ask for debug notices.
void Show(const QString& html);

}  // namespace DebugNotice
