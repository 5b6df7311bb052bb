/*
 * Checks typed names and e-mail addresses, turns a chosen image file into a user picture, and
 * formats the version and system lines for display. Errors runs both text checks and joins their
 * messages; it tests for empty text itself because NameIsValid accepts an empty string. The
 * functions keep no state between calls, and ChoosePicture hands its result back through two
 * out-parameters.
 */
#include "profileinput.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileDialog>
#include <QImageReader>
#include <QLabel>
#include <QStringList>
#include <QSysInfo>

#include "machelper.h"
#include "sv.h"

namespace ProfileInput
{

bool NameIsValid(const QString& name)
{
    for (const QChar c : name) {
        if (!c.isLetterOrNumber() && !c.isSpace())
            return false;
    }
    return true;
}

namespace
{
bool AllowedEmailCharacter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '@' || u == '_' ||
           u == '-' || u == '.';
}

// An empty piece means a dot at the start or end, or two dots in a row: "a..b" splits into "a", ""
// and "b" and fails.
bool NoEmptyPiece(const QStringList& pieces)
{
    for (const QString& piece : pieces) {
        if (piece.isEmpty())
            return false;
    }
    return true;
}
}  // namespace

bool EmailIsValid(const QString& email)
{
    for (const QChar c : email) {
        if (!AllowedEmailCharacter(c))
            return false;
    }
    if (email.count('@') != 1 || email.startsWith('@') || email.endsWith('@'))
        return false;
    const int at = email.indexOf('@');
    const QStringList local = email.left(at).split('.', Qt::KeepEmptyParts);
    const QStringList domain = email.mid(at + 1).split('.', Qt::KeepEmptyParts);
    // The domain needs at least one dot: "b" gives one piece and fails, "b.c" gives two and
    // passes.
    return NoEmptyPiece(local) && domain.size() >= 2 && NoEmptyPiece(domain);
}

QString Errors(const char* context, const QString& name, const QString& email)
{
    QString result;
    if (name.isEmpty())
        result += QCoreApplication::translate(context, "User Name cannot be empty.\n");
    else if (!NameIsValid(name))
        result += QCoreApplication::translate(context, "User Name can contain only Letters and Numbers.\n");
    if (email.isEmpty())
        result += QCoreApplication::translate(context, "User Email cannot be empty.\n");
    else if (!EmailIsValid(email))
        result += QCoreApplication::translate(context, "Invalid User Email.\n");
    return result;
}

bool ChoosePicture(QWidget* parent, const char* context, QPixmap* picture, bool* loaded)
{
    qDebug() << "--- Supported Image formats ----";
    QString patterns;
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    for (const QByteArray& format : formats) {
        qDebug() << "\"" + QString::fromLatin1(format) + "\"";
        // Each format adds its pattern and a space, so png and jpg give "*.png *.jpg " between the
        // brackets of the file filter.
        patterns += QString("*.%1 ").arg(QString::fromLatin1(format));
    }
    const QString file = QFileDialog::getOpenFileName(
        parent, QCoreApplication::translate(context, "Choose a profile picture"), QString(),
        QCoreApplication::translate(context, "Images (%1)").arg(patterns));
    // After a cancelled choice neither out-parameter has been written.
    if (file.isEmpty())
        return false;
    const QPixmap source(file);
    *loaded = !source.isNull();
    *picture = *loaded ? SV::CreateUserPixmap(source) : QPixmap();
    if (!*loaded)
        qDebug() << "<ChoosePicture> not a picture:" << file;
    return true;
}

void UpdatePictureLabelStyle(QLabel* label)
{
    // The empty style sheet takes the default image away again, so this has to run after each
    // change of the label's pixmap.
    label->setStyleSheet(label->pixmap().isNull() ? "image: url(:/Common/DefaultUser);" : QString());
}

QString VersionText(const QString& version)
{
    return version.section('.', 0, 1);
}

QString BuildText(const QString& version)
{
    // Sections count from 0; a version of only two numbers gives an empty text.
    return version.section('.', 2, 3);
}

QString WordSizeText()
{
    return QString(MacHelper::isAppRunningIn64Bit() ? "64" : "32") + " - Bit Operating System";
}

QString SystemText()
{
    return QSysInfo::prettyProductName();
}

}  // namespace ProfileInput
