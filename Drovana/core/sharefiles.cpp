#include "sharefiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>

#include "serviceutils.h"
#include "richtext.h"
#include "sharelink.h"
#include "sv.h"

void PrepareFileInfoList(const QStringList& paths, QList<QFileInfo>& files, QStringList& names,
                         QStringList* leftOut)
{
    qDebug() << "PrepareFileInfoList loop start";
    QHash<QString, int> taken;
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        QFileInfo info(path);
        if (path.endsWith('/'))
            info = QFileInfo(info.absolutePath());
        // Named but not there (gone meanwhile, or a link that leads
        // nowhere): named as left out like the rest.
        const bool gone = !info.exists();
        const QString name = info.fileName();
        const QString key = name.toLower();
        const int before = taken.value(key, -1);
        taken.insert(key, before + 1);
        QString shareName = name;
        if (before != -1) {
            shareName = info.suffix().isEmpty()
                            ? QString("%1(%2)").arg(info.completeBaseName()).arg(before + 1)
                            : QString("%1(%2).%3").arg(info.completeBaseName()).arg(before + 1).arg(info.suffix());
        }
        if (gone || !SV::NameEveryReceiverTakes(shareName)) {
            if (leftOut)
                leftOut->append(shareName);
        } else if (info.isFile()) {
            if (info.isReadable()) {
                files.append(info);
                names.append(shareName);
            } else if (leftOut) {
                leftOut->append(shareName);
            }
        } else if (info.isDir()) {
            if (info.isReadable() && info.isExecutable())
                SV::AddDir(info.absoluteFilePath(), info.absoluteFilePath(), shareName, files, names, leftOut);
            else if (leftOut)
                leftOut->append(shareName);
        } else if (leftOut) {
            leftOut->append(shareName);  // a pipe, socket or device
        }
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    qDebug() << "PrepareFileInfoList loop end";
}

QString LeftOutOfShareText(const QStringList& leftOut)
{
    if (leftOut.isEmpty())
        return QString();
    constexpr int kShown = 10;
    QStringList shown;
    for (int i = 0; i < leftOut.size() && i < kShown; ++i)
        shown << "<b>" + RichText::Escaped(leftOut[i]) + "</b>";
    QString list = shown.join(", ");
    if (leftOut.size() > kShown)
        list += QCoreApplication::translate("ShareFiles", " and %1 more").arg(leftOut.size() - kShown);
    return QCoreApplication::translate("ShareFiles",
                                       "Left out of the share: %1. Not shared are links, special files, files "
                                       "that are gone or cannot be read, folders that cannot be opened, hidden "
                                       "files, and names with \"..\", a backslash or a control character, which "
                                       "some receivers refuse. The rest is shared.")
        .arg(list);
}

ShareLink* CreateShareWithLink(const QList<QFileInfo>& files, const QStringList& names, const char* logTag)
{
    auto* share = new ShareLink();
    qDebug() << "---------------------";
    qDebug() << "Adding files start";
    for (int i = 0; i < files.size() && i < names.size(); ++i) {
        qDebug().noquote() << '"' + files[i].absoluteFilePath() + '"' << " = " << '"' + names[i] + '"';
        share->AddFile(files[i], names[i]);
    }
    qDebug() << "Adding files end";
    qDebug() << "---------------------";
    const QString linkString = share->GetLinkerString();
    const QString url = ServiceUtils::LinkStringToURL(linkString, share->ShareUID);
    qDebug().noquote() << logTag << "Share Link STR: " << linkString;
    qDebug().noquote() << logTag << "Share Link URL: " << url;
    if (!url.isEmpty())
        share->OnlineLink = url;
    else
        qDebug().noquote() << logTag << "Share OFFLINE Link URL: " << share->URL();
    return share;
}
