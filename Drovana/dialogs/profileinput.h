#pragma once

// What the preferences and the sign-up dialog share about the user's profile
// and the running system: the checks of name and e-mail, the choice of a
// picture, the look of the picture label and the version lines. GUI thread.
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

namespace ProfileInput
{
// The messages of the failing name and e-mail rules, name first, each ending
// with a line break and translated in the given context; empty when both pass.
QString Errors(const char* context, const QString& name, const QString& email);
bool NameIsValid(const QString& name);
bool EmailIsValid(const QString& email);

// Asks for a picture file; false when none was chosen. A file that does not
// load keeps the current picture: *picture is then null and *loaded false.
bool ChoosePicture(QWidget* parent, const char* context, QPixmap* picture, bool* loaded);

// The default user image while the label shows no picture.
void UpdatePictureLabelStyle(QLabel* label);

// "1.1" and "0.10" of "1.1.0.10".
QString VersionText(const QString& version);
QString BuildText(const QString& version);
// "64 - Bit Operating System" or "32 - Bit Operating System".
QString WordSizeText();
// The running system's name.
QString SystemText();
}  // namespace ProfileInput
