/*
 * Collects a request that arrives in pieces and decides whether it is an XML document, plain text
 * or too much to take. Add checks the size, feeds the piece to a streaming parser and lets Scan
 * set the state. The caller takes the result as a document or as raw bytes, and either way the
 * reader is reset for the next request.
 */
#include "commandrequestreader.h"

CommandRequestReader::State CommandRequestReader::Add(const QByteArray& piece)
{
    if (piece.isEmpty() || m_State == State::Refused || m_State == State::Document)
        return m_State;
    m_Bytes += piece;
    if (m_State == State::NotXml) {
        if (m_Bytes.size() > kMaxTextBytes)
            m_State = State::Refused;
        return m_State;
    }
    if (m_Bytes.size() > kMaxDocumentBytes)
        return m_State = State::Refused;
    // Only the new piece is fed, since the parser keeps its place; m_Bytes holds the whole text
    // for the DOM.
    m_Xml.addData(piece);
    m_State = Scan();
    return m_State;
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
            // A premature end only means that more may come: "<a><b/>" leaves m_Depth at 1 and is
            // Incomplete until "</a>" brings it to 0.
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
    // This handle keeps the tree alive when Reset replaces m_Document.
    const QDomDocument document = m_Document;
    Reset();
    return document;
}

QByteArray CommandRequestReader::TakeBytes()
{
    QByteArray bytes;
    bytes.swap(m_Bytes);
    Reset();
    return bytes;
}

void CommandRequestReader::Reset()
{
    m_Bytes.clear();
    m_Xml.clear();
    m_Depth = 0;
    m_RootClosed = false;
    m_State = State::Incomplete;
    m_Document = QDomDocument();
}
