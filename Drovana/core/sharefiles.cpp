#include "sharefiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>

#include "serviceutils.h"
#include "sharelink.h"
#include "sv.h"

void PrepareFileInfoList(const QStringList& paths, QList<QFileInfo>& files, QStringList& names)
{
    qDebug() << "PrepareFileInfoList loop start";
    QHash<QString, int> taken;
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        QFileInfo info(path);
        if (path.endsWith('/'))
            info = QFileInfo(info.absolutePath());
        if (!info.exists())
            continue;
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
        if (info.isFile()) {
            files.append(info);
            names.append(shareName);
        } else if (info.isDir()) {
            SV::AddDir(info.absoluteFilePath(), info.absoluteFilePath(), shareName, files, names);
        }
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    qDebug() << "PrepareFileInfoList loop end";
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
