#include "settingsfile.h"

#include <QDebug>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "datafile.h"

namespace SettingsFile {

QString Path()
{
    return QSettings().fileName();
}

bool Write(const std::function<void(QSettings&)>& change)
{
    const QString path = Path();
    const QString folder = QFileInfo(path).absolutePath();
    DataFile::MakePrivateFolder(folder);
    // Qt writes a store through a link at its name. Its text is made here,
    // in a folder no one else may enter, from what the store holds now, and
    // written to the store's name as a data file is.
    QTemporaryDir work(folder + "/.Drovana.conf-XXXXXX");
    if (!work.isValid()) {
        // A read-only folder or a file at its name refuses it as a full
        // disk does: the log names what happened.
        qWarning().noquote() << "<SettingsFile::Write> The settings could not be made in" << folder << "-"
                             << work.errorString();
        return false;
    }
    const QString draft = work.path() + "/" + QFileInfo(path).fileName();
    QFile now(path);
    // The copy fails at either end: a store that cannot be read, or a
    // full disk under the draft. The log gives what the copy met.
    if (now.exists() && !now.copy(draft)) {
        qWarning().noquote() << "<SettingsFile::Write> The settings could not be copied to be changed:" << path
                             << "-" << now.errorString();
        return false;
    }
    {
        QSettings settings(draft, QSettings::IniFormat);
        change(settings);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            qWarning() << "<SettingsFile::Write> The settings could not be made:" << draft;
            return false;
        }
    }
    QFile made(draft);
    if (!made.open(QIODevice::ReadOnly)) {
        qWarning() << "<SettingsFile::Write> The settings could not be read back:" << draft;
        return false;
    }
    const QByteArray bytes = made.readAll();
    return DataFile::Write(path, [&](QDataStream& stream) {
        stream.writeRawData(bytes.constData(), int(bytes.size()));
    });
}

int RemoveLeftovers()
{
    const QFileInfo store(Path());
    const QString name = store.fileName();
    // The names Write gives its draft folder and the data file writer its
    // whole file before it takes the store's name.
    return DataFile::RemoveLeftovers(store.absolutePath(), {"." + name + "-??????", name + ".tmp-????????"}, false,
                                     "<SettingsFile>");
}

}  // namespace SettingsFile
