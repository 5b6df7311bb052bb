#include "sharefiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QSet>

#include "filenamelist.h"
#include "serviceutils.h"
#include "richtext.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sv.h"

namespace {
// Adding a file to a share takes microseconds: events are processed
// between so many.
constexpr int kFilesBetweenEvents = 256;
}  // namespace

bool PrepareFileInfoList(const QStringList& paths, QList<QFileInfo>& files, QStringList& names,
                         QStringList* leftOut)
{
    qDebug() << "PrepareFileInfoList loop start";
    const SV::ShareWalk walk;
    const auto infoOf = [](const QString& path) {
        const QFileInfo info(path);
        return path.endsWith('/') ? QFileInfo(info.absolutePath()) : info;
    };
    // A repeated name takes the first number that is free and that no path
    // given names itself: "x(1).txt" shared beside two "x.txt" keeps its name.
    QSet<QString> given;
    for (const QString& path : paths)
        if (!path.isEmpty())
            given.insert(infoOf(path).fileName().toLower());
    QSet<QString> taken;
    QHash<QString, int> lastNumber;  // per name: numbers up to it are used up
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        const QFileInfo info = infoOf(path);
        // Named but not there (gone meanwhile, or a link that leads
        // nowhere): named as left out like the rest.
        const bool gone = !info.exists();
        const QString name = info.fileName();
        QString shareName = name;
        if (taken.contains(name.toLower())) {
            int& number = lastNumber[name.toLower()];
            do
                shareName = FileNameList::Numbered(name, ++number, !info.isDir());
            while (taken.contains(shareName.toLower()) || given.contains(shareName.toLower()));
        }
        taken.insert(shareName.toLower());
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
        if (!SV::ShareWalk::GoesOn(int(files.size())))
            break;
    }
    // A quit or the user stopped the walk (a whole disk takes minutes): what
    // it found so far is not what was asked to be shared.
    if (SV::ShareWalk::Stopped()) {
        qDebug() << "PrepareFileInfoList stopped: nothing is shared";
        files.clear();
        names.clear();
        if (leftOut)
            leftOut->clear();
        return false;
    }
    qDebug() << "PrepareFileInfoList loop end";
    return true;
}

QString LeftOutOfShareText(const QStringList& leftOut, bool anyShared)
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
    const QString why = QCoreApplication::translate(
        "ShareFiles",
        "Not shared are links, special files, files that are gone or cannot be read, folders that cannot be "
        "opened or hold no file, hidden files, names that are not UTF-8 text, and names with \"..\", a backslash "
        "or a control character, which some receivers refuse.");
    if (!anyShared)
        return QCoreApplication::translate("ShareFiles", "Nothing is shared. Left out: %1. %2").arg(list, why);
    return QCoreApplication::translate("ShareFiles", "Left out of the share: %1. %2 The rest is shared.").arg(list, why);
}

QString SharedFilePath(const QUuid& shareUid, const QString& folder, const QString& shareName)
{
    if (const ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(shareUid))
        for (const ShareLinkFile* file : share->Files)
            if ((file->ShareName.isEmpty() ? file->RelativePath : file->ShareName) == shareName)
                return share->BaseFolder + file->RelativePath;
    for (QString name = shareName; !name.isEmpty(); name = name.section('/', 1)) {
        if (QFileInfo::exists(folder + name))
            return folder + name;
    }
    return folder + shareName;
}

ShareLink* CreateShareWithLink(const QList<QFileInfo>& files, const QStringList& names, const char* logTag,
                               const QUuid& shareUid)
{
    auto* share = new ShareLink();
    if (!shareUid.isNull())
        share->ShareUID = shareUid;
    qDebug() << "Adding" << files.size() << "files";
    // Part of the walk: hundreds of thousands of files take seconds, in
    // which the window answers, the walk's box stays and its Cancel counts.
    for (int i = 0; i < files.size() && i < names.size(); ++i) {
        share->AddFile(files[i], names[i]);
        if (i % kFilesBetweenEvents == kFilesBetweenEvents - 1 && !SV::ShareWalk::GoesOn(int(files.size())))
            break;
    }
    if (SV::ShareWalk::Stopped()) {
        qDebug().noquote() << logTag << "stopped while its files were added: nothing is shared";
        delete share;
        return nullptr;
    }
    qDebug() << "Adding files end";
    const QString linkString = share->GetLinkerString();
    const QString url = ServiceUtils::LinkStringToURL(linkString, share->ShareUID);
    // The lookup waits seconds for a slow link service: an asker that left
    // meanwhile reads no link, and a share nobody knows of is not stored.
    if (SV::ShareWalk::Stopped()) {
        qDebug().noquote() << logTag << "stopped while its link was asked for: nothing is shared";
        delete share;
        return nullptr;
    }
    qDebug().noquote() << logTag << "Share Link STR: " << linkString;
    qDebug().noquote() << logTag << "Share Link URL: " << url;
    if (!url.isEmpty())
        share->OnlineLink = url;
    else
        qDebug().noquote() << logTag << "Share OFFLINE Link URL: " << share->URL();
    return share;
}
