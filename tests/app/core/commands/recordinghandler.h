#pragma once

// The main window's side of the command intake, recorded: each call as a
// line "<operation>|<arguments joined by ;>".

#include <QStringList>

#include "commandintake.h"

class RecordingHandler : public CommandIntakeHandler
{
public:
    void ActivateWindowToTop() override { Calls.append("Activate"); }
    ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact) override
    {
        Calls.append("Share|" + files.join(";") + "|" + (contact ? "contact" : "none"));
        return nullptr;
    }
    void HideProductTourTip() override { Calls.append("HideTip"); }
    void AddContactFromLink(const QString& link) override { Calls.append("Contact|" + link); }
    bool AddDownload(const QString& link, const std::function<void(bool)>&) override
    {
        Calls.append("Download|" + link);
        return !Refused.contains(link);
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
    // Links whose download is not stored.
    QStringList Refused;
};
