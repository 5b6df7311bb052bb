#include "commandrequestreader.h"

#include <algorithm>
#include <utility>

namespace
{

bool IsBlank(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
}

// The XML reader guesses a document's encoding from its first four bytes:
// it is given none before they are all there, so that the guess never
// depends on where the socket cut the bytes.
constexpr qsizetype kEncodingGuessBytes = 4;

// After those, a document goes to the XML reader in pieces cut by its own
// characters, never by the reads: given a piece that runs past the root
// element's end, the reader may report a fault in the bytes after it before
// the end, and what a message is would then depend on how much one read
// held. A piece ends after each character that is not part of a name, so the
// root's last '>' always ends one. The XML reader reads a name, a comment, a
// CDATA section or an instruction again from its start whenever its piece
// ends inside it: a long one given a byte at a time would cost the square of
// its length. So a name goes whole after its first character (which alone
// tells whether one may begin there), and the body of the others and the
// XML declaration whole with the mark that ends it, or with a character that
// no document holds.

// Characters of a name (of an element, attribute, entity or instruction), or
// of a word of text: ASCII letters, digits, ".-_:" and whatever is not ASCII.
bool IsNameUnit(char16_t unit)
{
    return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') || (unit >= '0' && unit <= '9') ||
           unit == '.' || unit == '-' || unit == '_' || unit == ':' || (unit >= 0x80 && unit < 0xFFFE);
}

// What the XML reader refuses wherever it stands: a piece ends at it, so the
// message is told as no document at once.
bool IsNoXmlCharacter(char16_t unit)
{
    return (unit < 0x20 && unit != '\t' && unit != '\n' && unit != '\r') || unit >= 0xFFFE;
}

constexpr char16_t kCdataOpen[] = u"[CDATA[";
constexpr char16_t kDoctype[] = u"DOCTYPE";

enum class Encoding { Utf8, Utf16LE, Utf16BE };

// As the XML reader tells it from a document's first bytes (a byte-order
// mark, or the '<' every document begins with).
Encoding EncodingOf(QByteArrayView bytes)
{
    if (bytes.size() < 2)
        return Encoding::Utf8;
    const uchar first = uchar(bytes[0]);
    const uchar second = uchar(bytes[1]);
    if ((first == 0xFF && second == 0xFE) || (first == '<' && second == 0))
        return Encoding::Utf16LE;
    if ((first == 0xFE && second == 0xFF) || (first == 0 && second == '<'))
        return Encoding::Utf16BE;
    return Encoding::Utf8;
}

}  // namespace

CommandRequestReader::State CommandRequestReader::Add(const QByteArray& piece)
{
    if (piece.isEmpty() || m_State == State::Refused)
        return m_State;
    m_Buffer += piece;
    if (m_State == State::Document || m_State == State::Line)
        return m_State;
    return Advance();
}

bool CommandRequestReader::EndsAtLineEnd() const
{
    const QByteArrayView held = QByteArrayView(m_Buffer).sliced(m_Start);
    if (m_State == State::NotXml)
        return held.endsWith('\n') && !held.endsWith("\r\n");
    // A zero byte alone is an empty line, unless the first character of a
    // UTF-16 document follows it, which no writer pauses inside.
    return m_Kind == Kind::Undecided && held == QByteArrayView("\0", 1);
}

CommandRequestReader::State CommandRequestReader::Advance()
{
    if (m_Kind == Kind::Undecided) {
        const State state = Decide();
        if (m_Kind == Kind::Undecided)
            return m_State = state;
    }
    return m_State = m_Kind == Kind::Xml ? ScanXml() : ScanText();
}

void CommandRequestReader::SkipGap()
{
    for (;;) {
        const qsizetype held = Held();
        const char* bytes = m_Buffer.constData() + m_Start;
        if (m_Gap == Gap::Bytes) {
            while (m_Start < m_Buffer.size() && IsBlank(m_Buffer[m_Start]))
                ++m_Start;
            return;
        }
        const bool bigEndian = m_Gap == Gap::Utf16BE;
        if (held == 0)
            return;
        if (held < 2) {
            // Half a unit: it may still become a blank.
            if (held == 1 && (bigEndian ? bytes[0] == '\0' : IsBlank(bytes[0])))
                return;
            m_Gap = Gap::Bytes;
            continue;
        }
        const char high = bigEndian ? bytes[0] : bytes[1];
        const char low = bigEndian ? bytes[1] : bytes[0];
        if (high != '\0' || !IsBlank(low)) {
            m_Gap = Gap::Bytes;
            continue;
        }
        m_Start += 2;
    }
}

// A document begins with '<' in its encoding, or with a byte-order mark;
// anything else is text. Undecided while the bytes that tell are not all
// there yet.
CommandRequestReader::State CommandRequestReader::Decide()
{
    SkipGap();
    const qsizetype held = Held();
    if (held == 0 || m_Gap != Gap::Bytes)
        return State::Incomplete;
    const uchar* bytes = reinterpret_cast<const uchar*>(m_Buffer.constData() + m_Start);
    auto startsAs = [&](std::initializer_list<uchar> start) {
        // -1: too few bytes to tell, 0: no, 1: yes.
        qsizetype at = 0;
        for (const uchar byte : start) {
            if (at == held)
                return -1;
            if (bytes[at++] != byte)
                return 0;
        }
        return 1;
    };
    int xml = 0;
    switch (bytes[0]) {
    case '<':
        xml = 1;
        break;
    case 0xFF:
        xml = startsAs({0xFF, 0xFE});
        break;
    case 0xFE:
        xml = startsAs({0xFE, 0xFF});
        break;
    case 0xEF:
        xml = startsAs({0xEF, 0xBB, 0xBF});
        break;
    case 0x00:
        // '<' in UTF-16 BE, not an empty line before a UTF-8 document.
        xml = startsAs({0x00, '<', 0x00});
        break;
    default:
        break;
    }
    if (xml < 0)
        return State::Incomplete;
    m_Kind = xml ? Kind::Xml : Kind::Text;
    m_Looked = 0;
    return State::Incomplete;
}

CommandRequestReader::State CommandRequestReader::ScanXml()
{
    const qsizetype available = std::min<qsizetype>(Held(), kMaxDocumentBytes);
    if (m_Looked == 0) {
        if (available < kEncodingGuessBytes)
            return State::Incomplete;
        const Encoding encoding = EncodingOf(QByteArrayView(m_Buffer).sliced(m_Start, kEncodingGuessBytes));
        m_Utf16 = encoding == Encoding::Utf16LE   ? QStringDecoder(QStringDecoder::Utf16LE)
                  : encoding == Encoding::Utf16BE ? QStringDecoder(QStringDecoder::Utf16BE)
                                                  : QStringDecoder();
    }
    for (;;) {
        bool cut = false;
        while (!cut && m_Looked < available) {
            const char byte = m_Buffer.at(m_Start + m_Looked++);
            if (m_Utf16.isValid()) {
                // A UTF-16 document is decoded here and given as text: given
                // bytes a few at a time, the XML reader switches its decoding
                // at a declaration that names UTF-16, with the bytes before
                // it gone, and reads the rest wrongly.
                const QString units = m_Utf16(QByteArrayView(&byte, 1));
                m_Unfed += units;
                for (const QChar unit : units)
                    cut = Lex(unit.unicode()) || cut;
            } else {
                // The first piece holds the bytes the encoding is told from.
                cut = Lex(uchar(byte)) && m_Looked >= kEncodingGuessBytes;
            }
        }
        if (m_Lexed == Lexed::Refused)
            return State::Refused;
        // Once the bound is reached, nothing held back can end a piece any more.
        if (!cut && (m_Looked < kMaxDocumentBytes || (m_Fed == m_Looked && m_Unfed.isEmpty())))
            return Held() > kMaxDocumentBytes ? State::Refused : State::Incomplete;
        Feed();
        switch (Scan()) {
        case Scanned::Closed:
            return CloseDocument();
        case Scanned::Refused:
            return State::Refused;
        case Scanned::NotXml:
            // Text from the message's first byte on: its end mark may be
            // anywhere in it.
            m_Kind = Kind::Text;
            m_Looked = 0;
            return ScanText();
        case Scanned::More:
            break;
        }
    }
}

bool CommandRequestReader::Lex(char16_t unit)
{
    const bool inName = std::exchange(m_InName, false);
    switch (m_Lexed) {
    case Lexed::Comment:
        // Ends with "--", which the XML reader takes only before '>'.
        if (unit == '-' && m_Matched == 1) {
            m_Lexed = Lexed::Tag;
            return true;
        }
        m_Matched = unit == '-' ? 1 : 0;
        return IsNoXmlCharacter(unit);
    case Lexed::Cdata:
        if (unit == '>' && m_Matched == 2) {
            m_Lexed = Lexed::Text;
            return true;
        }
        m_Matched = unit == ']' ? std::min(m_Matched + 1, 2) : 0;
        return IsNoXmlCharacter(unit);
    case Lexed::Instruction:
        if (unit == '>' && m_Matched == 1) {
            m_Lexed = Lexed::Text;
            return true;
        }
        m_Matched = unit == '?' ? 1 : 0;
        return IsNoXmlCharacter(unit);
    case Lexed::Target:
        // An instruction's body begins after its name and a blank.
        if (IsNameUnit(unit)) {
            m_Matched = m_Matched >= 0 && m_Matched < 3 && unit == u"xml"[m_Matched] ? m_Matched + 1 : -1;
            break;
        }
        m_Lexed = unit != ' ' && unit != '\t' && unit != '\r' && unit != '\n' ? Lexed::Tag
                  : m_Matched == 3                                            ? Lexed::Declaration
                                                                              : Lexed::Instruction;
        m_Matched = 0;
        m_Quote = 0;
        return true;
    case Lexed::Declaration:
        // Whole, up to the '>' outside its quotes: the XML reader reads the
        // blanks after "<?xml" again from their start at each piece. It
        // refuses a '<' anywhere in it, so a piece ends there too.
        if (unit == '<')
            return true;
        if (m_Quote != 0) {
            m_Quote = unit == m_Quote ? 0 : m_Quote;
        } else if (unit == '"' || unit == '\'') {
            m_Quote = unit;
        } else if (unit == '>') {
            m_Lexed = Lexed::Text;
            return true;
        }
        return IsNoXmlCharacter(unit);
    case Lexed::Refused:
        return true;
    case Lexed::Quoted:
        if (unit == m_Quote)
            m_Lexed = Lexed::Tag;
        break;
    case Lexed::Text:
        if (unit == '<') {
            m_Lexed = Lexed::Open;
            m_Attributes = 0;
        }
        break;
    case Lexed::Open:
        m_Lexed = unit == '!' ? Lexed::Bang : unit == '?' ? Lexed::Target : Lexed::Tag;
        m_Matched = 0;
        if (m_Lexed == Lexed::Tag)
            return Lex(unit);
        break;
    case Lexed::Bang:
        m_Lexed = unit == '-' ? Lexed::BangDash : unit == '[' ? Lexed::CdataOpen : Lexed::Keyword;
        m_Matched = m_Lexed == Lexed::CdataOpen ? 1 : 0;
        if (m_Lexed == Lexed::Keyword)
            return Lex(unit);
        break;
    case Lexed::Keyword:
        // A keyword is read a character at a time, and one that is none is
        // refused at its first wrong character. No request needs a DTD (the
        // XML reader takes one inside an element too), and the XML reader
        // reads an unfinished one again from its start at each piece: one is
        // refused at its keyword.
        if (IsNameUnit(unit)) {
            m_Matched = m_Matched >= 0 && unit == kDoctype[m_Matched] ? m_Matched + 1 : -1;
            if (m_Matched >= 0 && kDoctype[m_Matched] == 0)
                m_Lexed = Lexed::Refused;
            return true;
        }
        m_Lexed = Lexed::Tag;
        return Lex(unit);
    case Lexed::BangDash:
        m_Lexed = unit == '-' ? Lexed::Comment : Lexed::Tag;
        m_Matched = 0;
        return true;
    case Lexed::CdataOpen:
        if (unit != kCdataOpen[m_Matched]) {
            m_Lexed = Lexed::Tag;
            return Lex(unit);
        }
        if (kCdataOpen[++m_Matched] == 0) {
            m_Lexed = Lexed::Cdata;
            m_Matched = 0;
        }
        break;
    case Lexed::Tag:
        // Markup ends at '>' outside its quoted values. Each value is an
        // attribute's: the XML reader and the DOM check each attribute
        // against all before it in its element.
        if (unit == '"' || unit == '\'') {
            if (++m_Attributes > kMaxAttributes) {
                m_Lexed = Lexed::Refused;
                return true;
            }
            m_Lexed = Lexed::Quoted;
            m_Quote = unit;
        } else if (unit == '>') {
            m_Lexed = Lexed::Text;
        }
        break;
    }
    m_InName = IsNameUnit(unit);
    return !(inName && m_InName);
}

void CommandRequestReader::Feed()
{
    if (m_Utf16.isValid()) {
        m_Xml.addData(m_Unfed);
        m_Unfed.clear();
    } else {
        m_Xml.addData(m_Buffer.mid(m_Start + m_Fed, m_Looked - m_Fed));
    }
    m_Fed = m_Looked;
}

// Text is a whole line once its end mark has come within the bound.
CommandRequestReader::State CommandRequestReader::ScanText()
{
    const qsizetype within = std::min<qsizetype>(Held(), qsizetype(kMaxTextBytes) + 1);
    const qsizetype mark = QByteArrayView(m_Buffer).sliced(m_Start, within).indexOf('\0', m_Looked);
    if (mark >= 0) {
        m_Length = mark + 1;
        return State::Line;
    }
    m_Looked = within;
    return Held() > kMaxTextBytes ? State::Refused : State::NotXml;
}

// Goes on from where the last piece ended: each byte is looked at once.
CommandRequestReader::Scanned CommandRequestReader::Scan()
{
    for (;;) {
        switch (m_Xml.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++m_Depth > kMaxDepth)
                return Scanned::Refused;
            break;
        case QXmlStreamReader::EndElement:
            if (--m_Depth == 0)
                return Scanned::Closed;
            break;
        case QXmlStreamReader::DTD:
            // Refused at its keyword already; its entities could only grow
            // the text.
            return Scanned::Refused;
        case QXmlStreamReader::Invalid:
            return m_Xml.error() == QXmlStreamReader::PrematureEndOfDocumentError ? Scanned::More
                                                                                 : Scanned::NotXml;
        default:
            break;
        }
    }
}

// The root element has just closed with the last byte given to the XML
// reader: the document is the bytes through it, and whatever the sender
// wrote after it is the next message.
CommandRequestReader::State CommandRequestReader::CloseDocument()
{
    m_Length = m_Looked;
    // Within the bounds just checked the DOM is built in one pass, from the
    // text as it was read.
    const QByteArray bytes = m_Buffer.mid(m_Start, m_Length);
    const bool built = m_Utf16.isValid()
                           ? m_Document.setContent(QString(QStringDecoder(EncodingOf(bytes) == Encoding::Utf16LE
                                                                              ? QStringDecoder::Utf16LE
                                                                              : QStringDecoder::Utf16BE)(bytes)))
                           : m_Document.setContent(bytes);
    if (built)
        return State::Document;
    m_Document = QDomDocument();
    m_Kind = Kind::Text;
    m_Looked = 0;
    return ScanText();
}

QDomDocument CommandRequestReader::TakeDocument()
{
    QDomDocument document;
    if (m_State == State::Document) {
        document = m_Document;
        TakeBytes();
    }
    return document;
}

QByteArray CommandRequestReader::TakeBytes()
{
    if (m_State == State::Document || m_State == State::Line) {
        const QByteArray bytes = m_Buffer.mid(m_Start, m_Length);
        Gap gap = Gap::Bytes;
        if (m_State == State::Document) {
            const Encoding encoding = EncodingOf(bytes);
            gap = encoding == Encoding::Utf16LE   ? Gap::Utf16LE
                  : encoding == Encoding::Utf16BE ? Gap::Utf16BE
                                                  : Gap::Bytes;
        }
        StartNext(m_Length, gap);
        Advance();
        return bytes;
    }
    // Everything held: an unmarked line, a document that never became
    // whole, or what was refused.
    const QByteArray bytes = m_Buffer.mid(m_Start);
    m_Buffer.clear();
    m_Start = 0;
    StartNext(0, Gap::Bytes);
    m_State = State::Incomplete;
    return bytes;
}

void CommandRequestReader::StartNext(qsizetype length, Gap gap)
{
    m_Start += length;
    // What was taken goes once it is the larger part: each byte is moved
    // a bounded number of times, however many messages one read held.
    if (m_Start > 64 * 1024 && m_Start * 2 > m_Buffer.size()) {
        m_Buffer.remove(0, m_Start);
        m_Start = 0;
    }
    m_Looked = 0;
    m_Fed = 0;
    m_Unfed.clear();
    m_Lexed = Lexed::Text;
    m_Quote = 0;
    m_Matched = 0;
    m_InName = false;
    m_Attributes = 0;
    m_Length = 0;
    m_Kind = Kind::Undecided;
    m_Gap = gap;
    m_Xml.clear();
    m_Utf16 = QStringDecoder();
    m_Depth = 0;
    m_Document = QDomDocument();
    m_State = State::Incomplete;
}
