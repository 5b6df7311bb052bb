// A name's bytes as the user is shown them: its UTF-8 text as characters,
// every byte that is no part of such text as \xNN (a QString cannot hold
// it, and U+FFFD in its place would be another file's name).
#include <QByteArray>
#include <QString>
#include <gtest/gtest.h>

#include "filenamelist.h"

TEST(FileNameShown, BytesThatAreNoTextAreShownAsBytes)
{
    const struct {
        const char* name;
        QByteArray bytes;
        QString shown;
        bool text;
    } cases[] = {
        {"plain", "report.pdf", "report.pdf", true},
        {"two bytes that begin no character", "a\xff\xfe.txt", "a\\xFF\\xFE.txt", false},
        {"a character cut at its end", "\xc3\xa9t\xc3", QString::fromUtf8("\xc3\xa9t") + "\\xC3", false},
        {"U+FFFD itself, written in the name", "a\xef\xbf\xbd.txt", QString::fromUtf8("a\xef\xbf\xbd.txt"), true},
        {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF", false},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", false},
        {"four bytes", "\xf0\x9f\x98\x80!", QString::fromUtf8("\xf0\x9f\x98\x80!"), true},
        {"a backslash of its own", "a\\xFF", "a\\xFF", true},
        {"empty", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileNameList::Shown(c.bytes), c.shown);
        EXPECT_EQ(FileNameList::IsText(c.bytes), c.text);
    }
}
