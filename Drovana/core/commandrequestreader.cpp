#include "commandrequestreader.h"

#include <algorithm>

CommandRequestReader::State CommandRequestReader::Add(const QByteArray& piece)
{
    if (piece.isEmpty() || m_State == State::Refused)
        return m_State;
    if (m_State == State::Document || m_State == State::Line) {
        m_Following += piece;
        return m_State;
    }
    const qsizetype before = m_Bytes.size();
    m_Bytes += piece;
    if (m_State == State::Incomplete) {
        if (m_Bytes.size() > kMaxDocumentBytes)
            return m_State = State::Refused;
        m_Xml.addData(piece);
        m_State = Scan();
        // No document holds a zero byte, however short the text is that the
        // XML reader still waits on.
        if (m_State == State::Incomplete && piece.contains('\0'))
            m_State = State::NotXml;
        if (m_State != State::NotXml)
            return m_State;
        // Text from its first byte on: its end mark may be anywhere in it.
        return m_State = TextState(0);
    }
    return m_State = TextState(before);
}

// Text is a whole line once its end mark has come within the bound.
CommandRequestReader::State CommandRequestReader::TextState(qsizetype from) const
{
    const qsizetype end = m_Bytes.indexOf('\0', from);
    if (end >= 0 && end <= kMaxTextBytes)
        return State::Line;
    return m_Bytes.size() > kMaxTextBytes ? State::Refused : State::NotXml;
}

// Goes on from where the last piece ended: each byte is looked at once.
CommandRequestReader::State CommandRequestReader::Scan()
{
    for (;;) {
        switch (m_Xml.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++m_Depth > kMaxDepth)
                return State::Refused;
            break;
        case QXmlStreamReader::EndElement:
            if (--m_Depth == 0)
                return CloseDocument();
            break;
        case QXmlStreamReader::DTD:
            // No request needs one, and its entities could only grow the text.
            return State::Refused;
        case QXmlStreamReader::Invalid:
            if (m_Xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
                return State::NotXml;
            return State::Incomplete;
        default:
            break;
        }
    }
}

namespace
{

// Whether the bytes hold a root element that closes.
bool RootClosesWithin(const QByteArray& bytes)
{
    QXmlStreamReader xml(bytes);
    int depth = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement)
            ++depth;
        else if (token == QXmlStreamReader::EndElement && --depth == 0)
            return true;
    }
    return false;
}

}  // namespace

// The root element has just closed: the document is the bytes through its
// end tag, and whatever the sender wrote after it is the next message. The
// reader counts characters, not bytes, and the encoding is the document's:
// the end is found as the shortest run of bytes whose root closes, at no
// fewer bytes than characters read.
CommandRequestReader::State CommandRequestReader::CloseDocument()
{
    qsizetype low = std::clamp<qsizetype>(m_Xml.characterOffset(), 1, m_Bytes.size());
    qsizetype high = m_Bytes.size();
    if (!RootClosesWithin(m_Bytes.left(low))) {
        while (low + 1 < high) {
            const qsizetype middle = low + (high - low) / 2;
            if (RootClosesWithin(m_Bytes.left(middle)))
                high = middle;
            else
                low = middle;
        }
    } else {
        high = low;
    }
    m_Following.prepend(m_Bytes.mid(high));
    m_Bytes.truncate(high);
    // Within the bounds just checked the DOM is built in one pass.
    return m_Document.setContent(m_Bytes) ? State::Document : State::NotXml;
}

QDomDocument CommandRequestReader::TakeDocument()
{
    const QDomDocument document = m_Document;
    GoOn(AfterDocument(m_Following));
    return document;
}

// White space after the root element still belongs to its document (a
// writer may end each with a line end).
QByteArray CommandRequestReader::AfterDocument(const QByteArray& following)
{
    qsizetype start = 0;
    while (start < following.size() && QByteArrayView(" \t\r\n").contains(following[start]))
        ++start;
    return following.mid(start);
}

QByteArray CommandRequestReader::TakeBytes()
{
    QByteArray bytes;
    bytes.swap(m_Bytes);
    QByteArray following = m_State == State::Document ? AfterDocument(m_Following) : m_Following;
    if (m_State == State::Line) {
        const qsizetype end = bytes.indexOf('\0');
        following.prepend(bytes.mid(end + 1));
        bytes.truncate(end + 1);
    }
    GoOn(following);
    return bytes;
}

void CommandRequestReader::GoOn(QByteArray following)
{
    Reset();
    Add(following);
}

void CommandRequestReader::Reset()
{
    m_Bytes.clear();
    m_Following.clear();
    m_Xml.clear();
    m_Depth = 0;
    m_State = State::Incomplete;
    m_Document = QDomDocument();
}
