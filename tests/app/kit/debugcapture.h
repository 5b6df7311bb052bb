#pragma once

#include <QStringList>
#include <QtGlobal>

// Collects the application's Qt debug stream while it lives, one entry per
// message, text as the stream wrote it. Nests: the previous handler is
// restored when it ends. GUI thread.
class DebugCapture
{
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    QStringList Lines() const;
    // The lines that begin with the prefix.
    QStringList LinesStartingWith(const QString& prefix) const;
    void Clear();

private:
    static void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QtMessageHandler previous = nullptr;
    DebugCapture* outer = nullptr;
    QStringList lines;
};
