#pragma once

// Gathers one message of a command-server connection from the pieces the
// socket delivers: an add-on's XML document, or text that is no XML (a
// second instance's command line). A command line's text counts up to its
// first zero byte, so a zero byte is where a sender may mark its end (this
// program's own second starts do). Each piece goes through one streaming
// pass that checks size, nesting depth and the absence of a DTD, so a DOM is
// built once, only for a complete document within those bounds. Used by one
// CommandProcessor; GUI thread.

#include <QByteArray>
#include <QDomDocument>
#include <QXmlStreamReader>

class CommandRequestReader
{
public:
    enum class State {
        Incomplete,  // more may follow
        Document,    // a whole document: TakeDocument
        NotXml,      // text, complete once the sender is silent or gone: TakeBytes
        Line,        // text up to its end mark, complete at once: TakeBytes
        Refused,     // over a bound; the connection is not worth keeping
    };

    // The add-on requests are short lists of paths and names; a command
    // line may name many files (the system's own bound is 2 MiB).
    static constexpr int kMaxDocumentBytes = 256 * 1024;
    static constexpr int kMaxTextBytes = 2 * 1024 * 1024;
    // As deep as the library lets any XML document nest.
    static constexpr int kMaxDepth = 256;

    State Add(const QByteArray& piece);
    State Current() const { return m_State; }
    bool IsEmpty() const { return m_Bytes.isEmpty(); }

    // The document after Add said Document; the reader starts afresh.
    QDomDocument TakeDocument();
    // Everything gathered; the reader starts afresh.
    QByteArray TakeBytes();

private:
    void Reset();
    State Scan();
    State TextState(qsizetype from) const;

    QByteArray m_Bytes;
    QXmlStreamReader m_Xml;
    int m_Depth = 0;
    bool m_RootClosed = false;
    State m_State = State::Incomplete;
    QDomDocument m_Document;
};
