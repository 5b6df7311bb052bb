#pragma once

// Captures every URL the application opens through QDesktopServices
// (file, http, https, mailto) instead of handing it to the desktop.

#include <QList>
#include <QObject>
#include <QUrl>

class UrlCapture : public QObject
{
    Q_OBJECT
public:
    static void Install();
    static QList<QUrl> Urls();
    static void Clear();

public slots:
    void Open(const QUrl& url);
};
