#pragma once

#include <QPoint>
#include <QString>

class QTextBrowser;
class QWidget;

// Centre of the first link in a browser whose target is href, in viewport
// coordinates; (-1, -1) when the page has no such link.
QPoint LinkCentre(QTextBrowser* browser, const QString& href);

// Clicks the link of a text browser with real press and release events.
bool ClickLink(QTextBrowser* browser, const QString& href);
