#pragma once

// The main window's side of the command intake, recorded: each call as a
// line "<operation>|<arguments joined by ;>".

#include <QList>
#include <QPair>
#include <QUrl>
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
    LinkOutcome AddContactFromLink(const QString& link, const ServiceUtils::LinkLookup* lookup) override
    {
        Calls.append("Contact|" + link);
        return lookup && !lookup->Reached ? LinkServiceUnreachable : LinkTaken;
    }
    LinkOutcome AddDownload(const QString& link, qint64 heldSinceMs, const ServiceUtils::LinkLookup* lookup) override
    {
        Calls.append("Download|" + link);
        HeldSince.append(heldSinceMs);
        if (DuringDownload)
            DuringDownload(link);
        return lookup && !lookup->Reached ? LinkServiceUnreachable : LinkTaken;
    }
    // Answered at once (within the call): not reached for the links of
    // Unreachable, else a link string; the links of Pending wait for Answer.
    void StartLookup(const QString& link, const QUrl& url, QObject* context, LookupDone done) override
    {
        (void)context;
        Lookups.append(link);
        LookupUrls.append(url);
        if (Pending.contains(link)) {
            Waiting.append({link, std::move(done)});
            return;
        }
        ServiceUtils::LinkLookup lookup;
        lookup.Reached = !Unreachable.contains(link);
        lookup.Text = lookup.Reached ? "pg=1&fg=2" : QString();
        done(lookup);
    }
    // Answers the first lookup of the link that waits; false when none does.
    bool Answer(const QString& link, bool reached)
    {
        for (int i = 0; i < Waiting.size(); ++i) {
            if (Waiting[i].first != link)
                continue;
            const LookupDone done = Waiting.takeAt(i).second;
            ServiceUtils::LinkLookup lookup;
            lookup.Reached = reached;
            lookup.Text = reached ? "pg=1&fg=2" : QString();
            done(lookup);
            return true;
        }
        return false;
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
    // Links whose lookups the test answers (Answer), and those out now.
    QStringList Pending;
    QList<QPair<QString, LookupDone>> Waiting;
    // Each lookup started, in order: its link and its address.
    QStringList Lookups;
    QList<QUrl> LookupUrls;
};
