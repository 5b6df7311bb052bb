/*
 * Checks how Exec lines and keys of desktop entries are read. The first test feeds single values
 * through unescaping and then splitting, the two steps in the order a value from a file needs
 * them. The second writes a small entry to a temporary directory and reads it back by key and as a
 * finished argument list, so group selection, unescaping and field codes are tested together.
 */
#include "desktopentry.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
struct ExecCase
{
    const char* value; // as it stands in the file, string escapes included
    bool valid;
    // Left empty in the cases that must be refused, where the list is not compared with it.
    QStringList arguments;
};

// What the field codes expand to in the table below: %c gives the first value, %i gives "--icon"
// and the second, %k gives the third.
const DesktopEntry::Fields kFields{QStringLiteral("Drovana"), QStringLiteral("drovana"),
                                   QStringLiteral("/apps/drovana.desktop")};

TEST(DesktopEntryExec, SplitsByTheQuotingRules)
{
    const ExecCase cases[] = {
        {R"("/opt/with space/Drovana.app/bin/Drovana" %U)", true,
         {"/opt/with space/Drovana.app/bin/Drovana"}},
        {"/usr/bin/prog  --flag   %f", true, {"/usr/bin/prog", "--flag"}},
        // In the file a backslash is doubled; in quotes " ` $ \ are escaped.
        {R"("/a \\"b\\" \\$HOME \\` \\\\" next)", true, {R"(/a "b" $HOME ` \)", "next"}},
        {R"(prog "" "%f")", true, {"prog", "", "%f"}},
        {"prog\\sarg", true, {"prog", "arg"}},
        {"prog 100%% --name=%c %i %k", true,
         {"prog", "100%", "--name=Drovana", "--icon", "drovana", "/apps/drovana.desktop"}},
        {"prog --file=%u", true, {"prog", "--file="}},
        // Shell syntax is not understood: it has to be quoted to be taken.
        {"prog a;b", false, {}},
        {"prog $HOME", false, {}},
        {"prog 'single quoted'", false, {}},
        {"prog >out", false, {}},
        {R"(prog --x="y")", false, {}},
        {R"("prog"x)", false, {}},
        {R"("unterminated)", false, {}},
        {R"("bad \\x escape")", false, {}},
        {"prog --files=%F", false, {}},
        {"prog %z", false, {}},
        {"prog %", false, {}},
        {"", false, {}},
        {"   %U", false, {}},
        {R"("" arg)", false, {}},
    };
    for (const ExecCase& c : cases) {
        // A marker that shows whether the call wrote to the list: a refused line must leave it as
        // it was, not half filled.
        QStringList arguments{QStringLiteral("untouched")};
        const bool valid = DesktopEntry::SplitExec(DesktopEntry::UnescapeString(QString::fromUtf8(c.value)),
                                                   kFields, &arguments);
        EXPECT_EQ(valid, c.valid) << c.value;
        if (c.valid)
            EXPECT_EQ(arguments, c.arguments) << c.value;
        else
            EXPECT_EQ(arguments, QStringList{QStringLiteral("untouched")}) << c.value;
    }
}

TEST(DesktopEntryFile, ReadsTheMainGroupOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("entry.desktop"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Each decoy sits where a careless reader would take it: in a comment, in a group before or
    // after the main one, or under a key with a language suffix. Line ends are mixed, and "Name"
    // has blanks around its equals sign.
    file.write("# Exec=/not/this\r\n"
               "[Desktop Action other]\n"
               "Exec=/not/this/either\n"
               "\n"
               "[Desktop Entry]\r\n"
               "Name[de]=Nicht\n"
               "Name = Drovana\\sApp\n"
               "Exec[de]=/nor/this\n"
               "Exec=\"/opt/Drovana.app/bin/Drovana\" %k %c\r\n"
               "[Other Group]\n"
               "Icon=/not/this.svg\n");
    file.close();

    QString name;
    ASSERT_TRUE(DesktopEntry::ReadValue(path, QStringLiteral("Name"), &name));
    EXPECT_EQ(name, QStringLiteral("Drovana App"));
    QString icon;
    EXPECT_FALSE(DesktopEntry::ReadValue(path, QStringLiteral("Icon"), &icon));

    QStringList exec;
    ASSERT_TRUE(DesktopEntry::ReadExec(path, &exec));
    // The blank that \s puts into the name does not split %c: it stays one argument.
    EXPECT_EQ(exec, (QStringList{QStringLiteral("/opt/Drovana.app/bin/Drovana"), path,
                                 QStringLiteral("Drovana App")}));

    EXPECT_FALSE(DesktopEntry::ReadExec(dir.filePath(QStringLiteral("missing.desktop")), &exec));
}
} // namespace
