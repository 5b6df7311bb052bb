#pragma once

// Gathers the messages of a command-server connection from the pieces the
// socket delivers: an add-on's XML document (UTF-8, or UTF-16 of either byte
// order, with or without a byte-order mark), or text that is no XML (a second
// instance's command line, UTF-8). A command line's text counts up to its
// first zero byte, so a zero byte is where a sender may mark its end (this
// program's own second starts do). What a message is, and where it ends,
// depends on its bytes alone, never on how the socket cut them: the kind is
// told from the first bytes after the white space between messages, and
// white space after a UTF-16 document is read in its units. Each bound holds
// for the one message it is about. A document goes through one streaming
// pass that checks size, nesting depth, each element's attributes and the
// absence of a DTD and ends with the byte that closes its root, so a DOM is
// built once, only for a complete document within those bounds. Each byte
// costs the same whatever token it lies in. Used by one CommandProcessor;
// GUI thread.

#include <QByteArray>
#include <QDomDocument>
#include <QString>
#include <QStringDecoder>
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
    // line may name many files (the system's own bound is 2 MiB). Each is
    // the bound of one message.
    static constexpr int kMaxDocumentBytes = 256 * 1024;
    static constexpr int kMaxTextBytes = 2 * 1024 * 1024;
    // As deep as the library lets any XML document nest.
    static constexpr int kMaxDepth = 256;
    // An element's attributes (a request's have one or two): the XML
    // reader's cost grows with the square of their number.
    static constexpr int kMaxAttributes = 256;

    // A piece that comes while a whole message waits to be taken waits
    // behind it, unread.
    State Add(const QByteArray& piece);
    State Current() const { return m_State; }
    // Nothing is held but the white space between messages.
    bool IsEmpty() const { return m_Start == m_Buffer.size(); }
    // Text that ends with a bare line feed (as a line written by `echo`
    // does): its writer has most likely said all, although no mark says so.
    // CR LF is what separates a command line's arguments, not what ends the
    // line: more arguments may follow it. So is a zero byte alone, which
    // waits to be told from the start of a UTF-16 document.
    bool EndsAtLineEnd() const;

    // The document after Add said Document; the reader goes on with what
    // followed it.
    QDomDocument TakeDocument();
    // A line through its end mark or a whole document's bytes, else
    // everything gathered; the reader goes on with what followed.
    QByteArray TakeBytes();

private:
    enum class Kind { Undecided, Xml, Text };
    // How the white space before the next message is written: after a
    // UTF-16 document, in its units (a zero byte there is half a blank, not
    // an empty command line).
    enum class Gap { Bytes, Utf16LE, Utf16BE };
    enum class Scanned { More, Closed, NotXml, Refused };
    // Where a document's bytes stand, as far as the XML reader's pieces need
    // to know: in text, in markup, inside a quoted value, in the XML
    // declaration, or in the body of a comment, CDATA section or
    // instruction, which ends with its own mark; or at a DTD's keyword or
    // past an element's last allowed attribute, where the document is
    // refused.
    enum class Lexed {
        Text, Open, Bang, BangDash, CdataOpen, Keyword, Tag, Quoted, Comment, Cdata, Target, Instruction, Declaration,
        Refused
    };

    State Advance();
    State Decide();
    State ScanXml();
    State ScanText();
    Scanned Scan();
    // Moves the lexer on by one character (a byte of UTF-8, a unit of
    // UTF-16): whether the XML reader may be given the piece through it.
    bool Lex(char16_t unit);
    // Gives the XML reader what was lexed and not given yet.
    void Feed();
    State CloseDocument();
    void SkipGap();
    // The message of the given length is taken: the next one begins after it.
    void StartNext(qsizetype length, Gap gap);
    qsizetype Held() const { return m_Buffer.size() - m_Start; }

    QByteArray m_Buffer;
    qsizetype m_Start = 0;   // where the message under way begins
    qsizetype m_Looked = 0;  // of it, the bytes lexed for the XML reader or searched for a mark
    qsizetype m_Fed = 0;     // of a UTF-8 document, the bytes given to the XML reader
    QString m_Unfed;         // of a UTF-16 one, the units decoded and not given yet
    Lexed m_Lexed = Lexed::Text;
    char16_t m_Quote = 0;    // the mark that ends a quoted value
    int m_Matched = 0;       // of "[CDATA[", "DOCTYPE" or a body's end mark, the characters met
    bool m_InName = false;   // the last character lexed was part of a name
    int m_Attributes = 0;    // of the markup under way, the quoted values met
    qsizetype m_Length = 0;  // a whole message's length
    Kind m_Kind = Kind::Undecided;
    Gap m_Gap = Gap::Bytes;
    QXmlStreamReader m_Xml;
    // A UTF-16 document's decoder; not valid for one in UTF-8.
    QStringDecoder m_Utf16;
    int m_Depth = 0;
    State m_State = State::Incomplete;
    QDomDocument m_Document;
};
