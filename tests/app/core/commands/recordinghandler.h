#pragma once

// The main window's side of the command intake, recorded: each call as a
// line "<operation>|<arguments joined by ;>".

#include <QList>
#include <QStringList>
#include <QUuid>
#include <functional>

#include "commandintake.h"

class RecordingHandler : public CommandIntakeHandler
{
public:
    void ActivateWindowToTop() override { Calls.append("Activate"); }
    ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact, const QUuid& shareUid) override
    {
        Calls.append("Share|" + files.join(";") + "|" + (contact ? "contact" : "none"));
        ShareUids.append(shareUid);
        if (DuringShare)
            DuringShare(files);
        return nullptr;
    }
    void HideProductTourTip() override { Calls.append("HideTip"); }
    LinkOutcome AddContactFromLink(const QString& link) override
    {
        Calls.append("Contact|" + link);
        return Unreachable.contains(link) ? LinkServiceUnreachable : LinkTaken;
    }
    LinkOutcome AddDownload(const QString& link, qint64 heldSinceMs) override
    {
        Calls.append("Download|" + link);
        HeldSince.append(heldSinceMs);
        if (DuringDownload)
            DuringDownload(link);
        return Unreachable.contains(link) ? LinkServiceUnreachable : LinkTaken;
    }
    void OpenSettingsDialog(int page, const QString& subTab) override
    {
        Calls.append(QString("Settings|%1|%2").arg(page).arg(subTab));
    }
    void TellLeftOutOfShare(const QStringList& leftOut, bool anyShared) override
    {
        Calls.append(QString("LeftOut|") + (anyShared ? "" : "nothing shared|") + leftOut.join(";"));
    }

    // The calls other than raising the window.
    QStringList Work() const
    {
        QStringList work;
        for (const QString& call : Calls)
            if (call != "Activate")
                work.append(call);
        return work;
    }

    QStringList Calls;
    // Beside each share call: the id its share is to get (null: a new one).
    QList<QUuid> ShareUids;
    // Beside each download call: when an earlier run held its link (0: none).
    QList<qint64> HeldSince;
    // Runs inside each download call, as the window's boxes would.
    std::function<void(const QString& link)> DuringDownload;
    // Runs inside each share call, as its walk would.
    std::function<void(const QStringList& files)> DuringShare;
    // Links whose lookup the link service does not answer.
    QStringList Unreachable;
};
