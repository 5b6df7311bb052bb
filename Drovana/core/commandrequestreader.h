#pragma once

// Gathers the messages of a command-server connection from the pieces the
// socket delivers: an add-on's XML document, or text that is no XML (a
// second instance's command line). A command line's text counts up to its
// first zero byte, so a zero byte is where a sender may mark its end (this
// program's own second starts do); whatever follows the mark is the next
// message, kept until the line is taken, and so is whatever follows a
// document's root element. Each piece goes through one
// streaming pass that checks size, nesting depth and the absence of a DTD, so
// a DOM is built once, only for a complete document within those bounds.
// Used by one CommandProcessor; GUI thread.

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

    // A piece that comes while a whole message waits to be taken waits
    // behind it.
    State Add(const QByteArray& piece);
    State Current() const { return m_State; }
    bool IsEmpty() const { return m_Bytes.isEmpty() && m_Following.isEmpty(); }
    // Text that ends with a bare line feed (as a line written by `echo`
    // does): its writer has most likely said all, although no mark says so.
    // CR LF is what separates a command line's arguments, not what ends the
    // line: more arguments may follow it.
    bool EndsAtLineEnd() const
    {
        return m_State == State::NotXml && m_Bytes.endsWith('\n') && !m_Bytes.endsWith("\r\n");
    }

    // The document after Add said Document; the reader goes on with what
    // followed it.
    QDomDocument TakeDocument();
    // A line through its end mark, else everything gathered; the reader goes
    // on with what followed.
    QByteArray TakeBytes();

private:
    void Reset();
    // Starts afresh with the bytes that followed the message taken.
    void GoOn(QByteArray following);
    State Scan();
    State CloseDocument();
    static QByteArray AfterDocument(const QByteArray& following);
    State TextState(qsizetype from) const;

    QByteArray m_Bytes;
    // Come after a whole message, not looked at until it is taken.
    QByteArray m_Following;
    QXmlStreamReader m_Xml;
    int m_Depth = 0;
    State m_State = State::Incomplete;
    QDomDocument m_Document;
};
