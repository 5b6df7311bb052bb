#include "lookupwait.h"

#include <QNetworkReply>
#include <QPointer>

#include "waituntil.h"

ServiceUtils::LinkLookup LookUpAndWait(const QString& link, bool contact)
{
    const QUrl url = ServiceUtils::LookupUrl(link, contact);
    if (url.isEmpty())
        return ServiceUtils::LinkLookup();
    QNetworkReply* reply = ServiceUtils::StartLookup(url);
    // The lookup's own deadline ends it; this bound is only a backstop.
    WaitUntil([reply] { return reply->isFinished(); });
    const ServiceUtils::LinkLookup lookup = ServiceUtils::LookupOf(reply);
    reply->deleteLater();
    return lookup;
}
