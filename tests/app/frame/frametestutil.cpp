/*
 * Finds a link in a text browser by its target and clicks it with mouse events sent to the
 * viewport, so that the browser's own link handling runs.
 */
#include "frametestutil.h"

#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

QPoint LinkCentre(QTextBrowser* browser, const QString& href)
{
    QTextDocument* document = browser->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // The target is compared as it is written in the page, not resolved to a full address.
            if (!fragment.isValid() || fragment.charFormat().anchorHref() != href)
                continue;
            QTextCursor start(document);
            start.setPosition(fragment.position());
            QTextCursor end(document);
            end.setPosition(fragment.position() + fragment.length());
            // cursorRect() gives viewport coordinates, the ones the mouse events below take.
            const QRect a = browser->cursorRect(start), b = browser->cursorRect(end);
            return QPoint((a.left() + b.left()) / 2, a.center().y());
        }
    }
    return QPoint(-1, -1);
}

bool ClickLink(QTextBrowser* browser, const QString& href)
{
    const QPoint at = LinkCentre(browser, href);
    // A negative x is LinkCentre()'s sign for a link that was not found.
    if (at.x() < 0)
        return false;
    QTest::mouseMove(browser->viewport(), at);
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    return true;
}
