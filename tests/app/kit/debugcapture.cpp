/*
 * Redirects Qt's message handler to the newest live capture; captures link through `outer` as a
 * stack, so they must end in reverse order of creation.
 */
#include "debugcapture.h"

namespace
{
DebugCapture* sCurrent = nullptr;
}  // namespace

DebugCapture::DebugCapture()
    : outer(sCurrent)
{
    sCurrent = this;
    previous = qInstallMessageHandler(&DebugCapture::Handler);
}

DebugCapture::~DebugCapture()
{
    qInstallMessageHandler(previous);
    sCurrent = outer;
}

QStringList DebugCapture::Lines() const
{
    return lines;
}

QStringList DebugCapture::LinesStartingWith(const QString& prefix) const
{
    QStringList found;
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            found << line;
    return found;
}

void DebugCapture::Clear()
{
    lines.clear();
}

void DebugCapture::Handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Warnings and other types are dropped here, not handed to `previous`; an outer capture misses
    // these lines too.
    if (sCurrent != nullptr && type == QtDebugMsg)
        sCurrent->lines << message;
}
