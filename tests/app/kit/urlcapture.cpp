/*
 * Registers one object as the QDesktopServices handler for four URL schemes; its Open slot, which
 * Qt calls by name, appends to the list the static methods share.
 */
#include "urlcapture.h"

#include <QDesktopServices>

namespace {
QList<QUrl>& Captured()
{
    static QList<QUrl> urls;
    return urls;
}
}  // namespace

void UrlCapture::Install()
{
    static UrlCapture* capture = new UrlCapture;
    for (const char* scheme : {"file", "http", "https", "mailto"})
        QDesktopServices::setUrlHandler(scheme, capture, "Open");
}

QList<QUrl> UrlCapture::Urls()
{
    return Captured();
}

void UrlCapture::Clear()
{
    Captured().clear();
}

void UrlCapture::Open(const QUrl& url)
{
    Captured().append(url);
}
