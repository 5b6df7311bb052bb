#pragma once

// One share: a set of the user's files offered under one link, with its
// base folder, the receivers that fetched it and the texts the pages and
// mails show; stored in a "ShareLink V2" file. GUI thread.

#include <functional>

#include <QByteArray>
#include <QDataStream>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QUuid>

class QTreeWidgetItem;

class ShareLinkFile
{
public:
    ShareLinkFile(const QString& relativePath, quint64 size, const QByteArray& bookmark, const QString& shareName);
    explicit ShareLinkFile(QDataStream& stream);
    ~ShareLinkFile();
    ShareLinkFile(const ShareLinkFile&) = delete;
    ShareLinkFile& operator=(const ShareLinkFile&) = delete;

    void AddFilePath(const QString& prefix);
    QString FileName() const;
    QString FileType() const;
    void Serialize(QDataStream& stream) const;

    QString RelativePath;
    QString ShareName;
    QByteArray Bookmark;
    quint64 Size = 0;
    bool Accessing = false;
};

QDataStream& operator<<(QDataStream& stream, const QList<ShareLinkFile*>& files);
QDataStream& operator>>(QDataStream& stream, QList<ShareLinkFile*>& files);

class ShareLink : public QObject
{
    Q_OBJECT
public:
    ShareLink();
    explicit ShareLink(QDataStream& stream);
    ~ShareLink() override;

    bool AddFile(const QFileInfo& file, const QString& shareName);
    QString GetRelativeFilePath(const QString& absolutePath);
    QString GetLinkerString();
    QString URL();
    QString GetFormatedFileNamesString();
    QString GetFormatedFileNames();
    QString GetToolTip() const;
    void Aggregate();

    void Serialize(QDataStream& stream);
    // A write of it still on its way on the data files' writer ends first.
    bool Save(const QString& path);
    // As Save, on the data files' writer: `done` runs on this thread once the
    // bytes made here are on disk (true) or could not be written (false;
    // the share found under its id is then marked changed again).
    void SaveInBackground(const QString& path, std::function<void(bool)> done);
    static ShareLink* Load(const QString& path);

    static bool CreatedDateTimeLessThanComparer(ShareLink* a, ShareLink* b);
    static bool NameLessThanComparer(ShareLink* a, ShareLink* b);
    static bool TypeLessThanComparer(ShareLink* a, ShareLink* b);
    static bool SizeLessThanComparer(ShareLink* a, ShareLink* b);

    qint64 CreatedDateTime = 0;
    QUuid ShareUID;
    QString OnlineLink;
    QString BaseFolder;
    QList<ShareLinkFile*> Files;
    QStringList Recipients;
    QString Name;
    QString Type;
    QString OfflineLink;
    quint64 TotalSize = 0;
    QPixmap Icon;
    bool NeedsAggregate = true;
    bool Modified = true;
    QTreeWidgetItem* ListItem = nullptr;

private:
    QStringList FileNames() const;
};
