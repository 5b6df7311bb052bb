// The command server's reader of a connection's bytes: the messages a stream
// holds are the same however the socket cuts it, and each bound holds for
// the message it is about.
#include <QByteArray>
#include <QDomDocument>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <time.h>

#include "commandrequestreader.h"

namespace
{

using State = CommandRequestReader::State;

QByteArray Zero()
{
    return QByteArray(1, '\0');
}

QByteArray Utf16(const QString& text, bool bigEndian, bool mark)
{
    QByteArray bytes;
    if (mark)
        bytes += bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (const QChar unit : text) {
        const char high = char(unit.unicode() >> 8);
        const char low = char(unit.unicode() & 0xFF);
        bytes += bigEndian ? QByteArray{&high, 1} + QByteArray{&low, 1} : QByteArray{&low, 1} + QByteArray{&high, 1};
    }
    return bytes;
}

QString Shown(const QByteArray& bytes)
{
    QString shown;
    for (const char byte : bytes)
        shown += byte == '\0' ? QString("\\0") : QString(QChar(uchar(byte)));
    return shown;
}

// What a connection's pieces come to, in order: each document as its DOM
// writes it, each marked line and, once the sender is gone, whatever text is
// left, or where a bound refused the rest.
QStringList Messages(const QList<QByteArray>& pieces)
{
    CommandRequestReader reader;
    QStringList messages;
    for (const QByteArray& piece : pieces) {
        for (State state = reader.Add(piece);; state = reader.Current()) {
            if (state == State::Document) {
                messages << "document " + reader.TakeDocument().toString(-1);
            } else if (state == State::Line) {
                messages << "line " + Shown(reader.TakeBytes());
            } else if (state == State::Refused) {
                messages << "refused";
                return messages;
            } else {
                break;
            }
        }
    }
    if (!reader.IsEmpty())
        messages << "text " + Shown(reader.TakeBytes());
    return messages;
}

struct Stream {
    const char* name;
    QByteArray bytes;
    QStringList messages;
};

QString Doc(const QString& text)
{
    return "document " + text;
}

// A document as its DOM writes it, read whole.
QString DomOf(const QByteArray& bytes)
{
    QDomDocument dom;
    dom.setContent(bytes);
    return dom.toString(-1);
}

QList<Stream> Streams()
{
    const QString request =
        QString::fromUtf8("<R><ACTION>ReceiveFile</ACTION><L>/h/\xc3\xa4\xf0\x9f\x98\x80.txt</L></R>");
    const QString requestDom = request;
    const QByteArray line = QByteArray("/usr/bin/drovana\r\n/home/a b.txt") + Zero();
    const QString lineShown = "line /usr/bin/drovana\r\n/home/a b.txt\\0";
    QList<Stream> streams;
    streams.append({"UTF-8 documents, a marked line and an unmarked one",
                    request.toUtf8() + "\r\n<S a=\"\xc3\xa4\"/>" + line + "tail\n",
                    {Doc(requestDom), Doc(QString::fromUtf8("<S a=\"\xc3\xa4\"/>")), lineShown, "text tail\n"}});
    streams.append({"UTF-8 with a mark, then a line",
                    "\xEF\xBB\xBF" + request.toUtf8() + "\n" + line,
                    {Doc(requestDom), lineShown}});
    for (const bool bigEndian : {false, true}) {
        for (const bool mark : {false, true}) {
            const QByteArray document = Utf16(request + "\r\n", bigEndian, mark);
            const char* name = bigEndian ? (mark ? "UTF-16 BE with a mark" : "UTF-16 BE")
                                         : (mark ? "UTF-16 LE with a mark" : "UTF-16 LE");
            streams.append({name,
                            document + document + line + Utf16("<S/>", bigEndian, mark),
                            {Doc(requestDom), Doc(requestDom), lineShown, Doc("<S/>")}});
        }
    }
    // An add-on that writes UTF-16 may say so in the document's declaration.
    const char* declaredNames[2][2] = {{"UTF-16 LE declared", "UTF-16 LE declared, with a mark"},
                                       {"UTF-16 BE declared", "UTF-16 BE declared, with a mark"}};
    for (const bool bigEndian : {false, true}) {
        for (const bool mark : {false, true}) {
            const QString declared = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + request;
            QDomDocument dom;
            dom.setContent(declared);
            const QByteArray document = Utf16(declared, bigEndian, mark);
            streams.append({declaredNames[bigEndian][mark], document + line + document,
                            {Doc(dom.toString(-1)), lineShown, Doc(dom.toString(-1))}});
        }
    }
    streams.append({"a UTF-16 document whose blank after it ends in a zero byte",
                    Utf16("<R/> ", false, false) + Utf16("<S/>\n", true, false) + Zero(),
                    {Doc("<R/>"), Doc("<S/>"), "text \\0"}});
    streams.append({"empty lines and a document after one",
                    Zero() + Zero() + "<R/>" + Zero() + "x",
                    {"line \\0", "line \\0", Doc("<R/>"), "line \\0", "text x"}});
    streams.append({"text that looks like a document for a while",
                    QByteArray("<R><A>") + Zero() + "<R></S>" + Zero(),
                    {"line <R><A>\\0", "line <R></S>\\0"}});
    streams.append({"a document right before bytes that are no UTF-8",
                    "<a/>" + Utf16("<b/>", true, true) + QByteArray("<R><A>") + Zero(),
                    {Doc("<a/>"), Doc("<b/>"), "line <R><A>\\0"}});
    // Bodies whose marks of markup are not markup, and what ends them.
    const QByteArray marked = "<R a='x>y' b=\"'\"><!-- a > b - c --><![CDATA[ <R/> ]] ]]]><?p a ? > ?><?q?>x&amp;y</R>";
    const QString markedDom = DomOf(marked);
    streams.append({"comments, CDATA and instructions holding marks of markup", marked + line,
                    {Doc(markedDom), lineShown}});
    streams.append({"the same in UTF-16", Utf16(QString::fromUtf8(marked), false, true) + line,
                    {Doc(markedDom), lineShown}});
    const QByteArray prolog = "<?xml version='1.0' encoding='UTF-8'?><!-- c --><?p x?>\n<R/>";
    streams.append({"a declaration, a comment and an instruction before the root", prolog + line,
                    {Doc(DomOf(prolog)), lineShown}});
    streams.append({"a zero byte inside a comment", QByteArray("<R><!-- a") + Zero() + " --></R>x",
                    {"line <R><!-- a\\0", "text --></R>x"}});
    streams.append({"a document never finished", QByteArray("<R><A>x"), {"text <R><A>x"}});
    streams.append({"blanks alone", QByteArray(" \r\n\t"), {}});
    streams.append({"a DTD", QByteArray("<!DOCTYPE R><R/>"), {"refused"}});
    streams.append({"a DTD inside the root", QByteArray("<R><!DOCTYPE R></R>"), {"refused"}});
    const QByteArray spaced = "<?xml  version = \"1.0\"\n encoding='UTF-8'  ?>\n<R/>";
    streams.append({"a declaration with blanks between its words", spaced + line, {Doc(DomOf(spaced)), lineShown}});
    streams.append({"a declaration with a '>' in a quoted value", "<?xml version='1.0' encoding='a>b'?><R/>" + line,
                    {"line <?xml version='1.0' encoding='a>b'?><R/>/usr/bin/drovana\r\n/home/a b.txt\\0"}});
    // The XML reader takes a zero byte in a declaration's name, and refuses
    // the '<' that a quote left open reaches.
    streams.append({"a declaration with a zero byte and an open quote",
                    QByteArray("<?xml version='1.0' st") + Zero() + "andalone='yes?><R/>'>" + line,
                    {"line <?xml version='1.0' st\\0", "line andalone='yes?><R/>'>" + lineShown.mid(5)}});
    return streams;
}

}  // namespace

// Every stream of the table, written whole, cut once at every byte, and fed
// a byte at a time, gives the same messages: those expected.
TEST(CommandRequestReaderTest, TheSameMessagesWhereverTheReadsAreCut)
{
    for (const Stream& stream : Streams()) {
        SCOPED_TRACE(stream.name);
        const QStringList whole = Messages({stream.bytes});
        EXPECT_EQ(whole, stream.messages) << whole.join("\n | ").toStdString();
        for (qsizetype cut = 1; cut < stream.bytes.size(); ++cut) {
            const QStringList split = Messages({stream.bytes.left(cut), stream.bytes.mid(cut)});
            ASSERT_EQ(split, stream.messages) << "cut after byte " << cut << ": " << split.join("\n | ").toStdString();
        }
        QList<QByteArray> bytes;
        for (const char byte : stream.bytes)
            bytes.append(QByteArray(1, byte));
        EXPECT_EQ(Messages(bytes), stream.messages) << "a byte at a time";
    }
}

// A bound holds for its own message: a long marked line or several
// requests in one read are not measured as one document, and a message
// just within its bound is taken while one just beyond is refused.
TEST(CommandRequestReaderTest, EachBoundHoldsForTheMessageItBounds)
{
    const auto document = [](qsizetype bytes) {
        const QByteArray open = "<R><ACTION>GetParam</ACTION><PARAMS>";
        const QByteArray close = "</PARAMS></R>";
        QByteArray body;
        while (open.size() + body.size() + close.size() + 4 <= bytes)
            body += "<P/>";
        body += QByteArray(bytes - open.size() - body.size() - close.size(), ' ');
        return open + body + close;
    };
    const auto lineOf = [](qsizetype bytes) {
        return QByteArray("/usr/bin/drovana\r\n") + QByteArray(bytes - 19, 'a') + '\0';
    };
    const QByteArray longLine = lineOf(300 * 1024);
    const QByteArray shortRequest = document(1024);
    const QByteArray halfRequest = document(150 * 1024);
    const QByteArray fullRequest = document(CommandRequestReader::kMaxDocumentBytes);
    ASSERT_EQ(fullRequest.size(), CommandRequestReader::kMaxDocumentBytes);
    const auto attributes = [](int count) {
        QByteArray list;
        for (int i = 0; i < count; ++i)
            list += " a" + QByteArray::number(i) + (i % 2 ? "='1'" : "=\"1\"");
        return list;
    };
    const QByteArray fullElement = "<P" + attributes(CommandRequestReader::kMaxAttributes) + "/>";
    const QByteArray fullLine = lineOf(CommandRequestReader::kMaxTextBytes + 1);
    ASSERT_EQ(fullLine.size(), CommandRequestReader::kMaxTextBytes + 1) << "the bound counts the text before its mark";
    struct Case {
        const char* name;
        QByteArray bytes;
        QList<char> kinds;  // d a document, l a line, r refused
    };
    const Case cases[] = {
        {"a 300 KiB marked line", longLine, {'l'}},
        {"a request and then such a line", shortRequest + longLine, {'d', 'l'}},
        {"two 150 KiB requests", halfRequest + halfRequest, {'d', 'd'}},
        {"a request as long as allowed, twice", fullRequest + fullRequest, {'d', 'd'}},
        {"a request a byte longer", document(CommandRequestReader::kMaxDocumentBytes + 1), {'r'}},
        {"a line as long as allowed and another", fullLine + longLine, {'l', 'l'}},
        {"a line a byte longer", fullLine.left(fullLine.size() - 1) + "a" + Zero(), {'r'}},
        {"elements with as many attributes as allowed",
         "<R" + attributes(CommandRequestReader::kMaxAttributes) + ">" + fullElement.repeated(20) + "</R>", {'d'}},
        {"an element with an attribute more",
         "<R>" + fullElement + "<P" + attributes(CommandRequestReader::kMaxAttributes + 1) + "/></R>", {'r'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QList<QByteArray>& pieces :
             {QList<QByteArray>{c.bytes}, QList<QByteArray>{c.bytes.left(7), c.bytes.mid(7)},
              QList<QByteArray>{c.bytes.left(c.bytes.size() / 2), c.bytes.mid(c.bytes.size() / 2)}}) {
            QList<char> kinds;
            for (const QString& message : Messages(pieces))
                kinds << message.at(0).toLatin1();
            EXPECT_EQ(kinds, c.kinds) << "in " << pieces.size() << " pieces, the first " << pieces[0].size();
        }
    }
}

// Many small messages in one read cost each about its own size, not the
// size of all that follows it.
TEST(CommandRequestReaderTest, ManyMessagesInOneReadAreTakenOneAfterAnother)
{
    CommandRequestReader reader;
    const int count = 60000;
    ASSERT_EQ(reader.Add(QByteArray(count, '\0') + QByteArray("<a/>").repeated(count)), State::Line);
    int documents = 0;
    int lines = 0;
    for (State state = reader.Current();; state = reader.Current()) {
        if (state == State::Document) {
            EXPECT_EQ(reader.TakeDocument().documentElement().tagName(), "a");
            ++documents;
        } else if (state == State::Line) {
            EXPECT_EQ(reader.TakeBytes(), Zero());
            ++lines;
        } else {
            break;
        }
    }
    EXPECT_EQ(documents, count);
    EXPECT_EQ(lines, count);
    EXPECT_TRUE(reader.IsEmpty());
}

namespace
{

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace

// One long token, of any kind, costs time in proportion to its bytes, also
// when its sender writes it a byte at a time: nothing else on the window's
// thread waits for the square of its length. Each document is within the
// bound; the time allowed is many times what a case takes (tens of ms),
// and a small part of what reading a long token again at each byte took.
TEST(CommandRequestReaderTest, ALongTokenCostsInProportionToItsBytes)
{
    constexpr qsizetype kLong = 200 * 1024;
    const QByteArray a(kLong, 'a');
    const QByteArray request = "<R><ACTION>GetParam</ACTION>";
    const QByteArray blanks(kLong, ' ');
    // A name is at most 4096 characters long: many of them.
    QByteArray names;
    for (int i = 0; names.size() < kLong; ++i)
        names += " a" + QByteArray::number(i) + QByteArray(4000, 'n') + "='1'";
    QByteArray attributes;
    for (int i = 0; attributes.size() < kLong; ++i)
        attributes += " a" + QByteArray::number(i) + "='1'";
    QByteArray references;
    while (references.size() < kLong)
        references += "&amp;&#65;&#x42;";
    // In UTF-16 a character takes two bytes: half as many within the bound.
    QByteArray utf16;
    for (const char byte : "<?xml" + QByteArray(kLong / 2, ' ') + "version='1.0'?>" + request + "</R>")
        utf16 += QByteArray(1, byte) + QByteArray(1, '\0');
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* message;  // a document, refused, or text
    };
    const Case cases[] = {
        {"a comment", request + "<!--" + a + "--></R>", "document"},
        {"a CDATA section", request + "<![CDATA[" + a + "]]></R>", "document"},
        {"an instruction", request + "<?p " + a + "?></R>", "document"},
        {"text", request + "<T>" + a + "</T></R>", "document"},
        {"an attribute", "<R v='" + a + "'><ACTION>GetParam</ACTION></R>", "document"},
        {"blanks in a tag", "<R" + blanks + "/>", "document"},
        {"blanks between attributes", "<R a='1'" + blanks + "b='2'/>", "document"},
        {"blanks around '='", "<R a" + blanks + "=" + blanks.left(kLong / 4) + "'1'/>", "document"},
        {"blanks in an end tag", request + "</R" + blanks + ">", "document"},
        {"long names", "<R" + names + "/>", "document"},
        {"many attributes", "<R" + attributes + "/>", "refused"},
        {"a name longer than the XML reader takes", "<R" + a + "/>", "text"},
        {"entity and character references", request + "<T>" + references + "</T></R>", "document"},
        {"references in an attribute", "<R v='" + references + "'/>", "document"},
        {"a long character reference", request + "<T>&#" + QByteArray(kLong, '0') + "65;</T></R>", "document"},
        {"a comment in a DTD", "<!DOCTYPE R [<!--" + a + "-->]><R/>", "refused"},
        {"blanks in a DTD", "<!DOCTYPE" + blanks + "R><R/>", "refused"},
        {"blanks in a DTD inside the root", "<R><!DOCTYPE" + blanks + "R></R>", "refused"},
        {"blanks in the declaration", "<?xml" + blanks + "version='1.0'?>" + request + "</R>", "document"},
        {"blanks at the end of the declaration", "<?xml version='1.0'" + blanks + "?>" + request + "</R>", "document"},
        {"blanks in a UTF-16 declaration", utf16, "document"},
        {"a long encoding in the declaration", "<?xml version='1.0' encoding='" + a + "'?><R/>", "text"},
        {"a long version in the declaration", "<?xml version='1." + QByteArray(kLong, '0') + "'?><R/>", "text"},
        {"marks of markup in the declaration", "<?xml version='1.0' encoding='" + QByteArray(kLong, '<') + "'?><R/>",
         "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.bytes.size(), CommandRequestReader::kMaxDocumentBytes);
        QDomDocument expected;
        if (c.bytes.at(1) == '\0')
            expected.setContent(QString::fromUtf16(reinterpret_cast<const char16_t*>(c.bytes.constData()), c.bytes.size() / 2));
        else
            expected.setContent(c.bytes);
        // As a socket gives a long message, and as a sender that writes a
        // byte at a time does.
        for (const qsizetype piece : {qsizetype(16 * 1024), qsizetype(1)}) {
            SCOPED_TRACE(piece == 1 ? "a byte at a time" : "in pieces of 16 KiB");
            const double start = ThreadSeconds();
            CommandRequestReader reader;
            State state = State::Incomplete;
            qsizetype at = 0;
            for (; at < c.bytes.size() && state == State::Incomplete; at += piece) {
                state = reader.Add(c.bytes.mid(at, piece));
                // The square of a long token's length took minutes: the case
                // stops at the bound, and the next one is tried.
                if (at % 4096 == 0 && ThreadSeconds() - start >= 1.0)
                    break;
            }
            if (state == State::Document) {
                EXPECT_EQ(reader.TakeDocument().toString(-1).size(), expected.toString(-1).size());
                EXPECT_TRUE(reader.IsEmpty());
            }
            EXPECT_LT(ThreadSeconds() - start, 1.0) << "after " << at << " of " << c.bytes.size() << " bytes";
            const char* told = state == State::Document ? "document"
                               : state == State::Refused ? "refused"
                               : state == State::NotXml  ? "text"
                                                         : "unfinished";
            EXPECT_STREQ(told, c.message);
        }
    }
}
