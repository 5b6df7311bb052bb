#include "commandrequestreader.h"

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
                m_RootClosed = true;
            break;
        case QXmlStreamReader::DTD:
            // No request needs one, and its entities could only grow the text.
            return State::Refused;
        case QXmlStreamReader::Invalid:
            if (m_Xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
                return State::NotXml;
            if (!m_RootClosed)
                return State::Incomplete;
            [[fallthrough]];
        case QXmlStreamReader::EndDocument:
            // Within the bounds just checked the DOM is built in one pass.
            if (!m_RootClosed || !m_Document.setContent(m_Bytes))
                return State::NotXml;
            return State::Document;
        default:
            break;
        }
    }
}

QDomDocument CommandRequestReader::TakeDocument()
{
    const QDomDocument document = m_Document;
    GoOn(m_Following);
    return document;
}

QByteArray CommandRequestReader::TakeBytes()
{
    QByteArray bytes;
    bytes.swap(m_Bytes);
    QByteArray following = m_Following;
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
    m_RootClosed = false;
    m_State = State::Incomplete;
    m_Document = QDomDocument();
}
