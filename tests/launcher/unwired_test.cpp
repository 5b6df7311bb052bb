// The routes nothing calls: a desktop file looked up by its id, and a start
// with a chosen argument. They run in this process, with the recorder as the
// program they start.
#include "launcher.h"
#include "processkit.h"

#include "../support/PosixRegex.h"

#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace
{
// Gives each test a fresh folder holding an application tree, a decoy program and a data home,
// then points the environment at them. Launchers run in this process and inherit those variables,
// so the started recorder writes its record where the test looks for it.
class UnwiredRoutes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_root = fs::path(m_dir.path().toStdString());
        // The space in "home apps" makes a launcher that splits or fails to quote the path start
        // the wrong thing or nothing.
        m_tree = m_root / "home apps" / "Drovana.app";
        fs::create_directories(m_tree / "bin");
        fs::copy_file(DROVANA_RECORDER, m_tree / "bin" / "Drovana");
        // A "Drovana" first on PATH that must never run.
        fs::create_directories(m_root / "path");
        // If a launcher looked the bare name up on PATH, this copy would run and its own path
        // would stand first in the record.
        fs::copy_file(DROVANA_RECORDER, m_root / "path" / "Drovana");
        qputenv("PATH", QByteArray::fromStdString((m_root / "path").string() + ":") + qgetenv("PATH"));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((m_root / "data").string()));
        qputenv("DROVANA_RECORDER_OUT", QByteArray::fromStdString(Record()));
    }

    // The recorder writes its record at once and the ".done" file about 2 s later. m_dir deletes
    // the folder only when the fixture is destroyed, after this wait; with no record there is
    // nothing to wait for.
    void TearDown() override
    {
        // A started recorder is seen out before its folder goes.
        if (fs::exists(Record()))
            EXPECT_TRUE(WaitForFile(Record() + ".done", std::chrono::seconds(10)));
    }

    std::string Record() const { return (m_root / "record").string(); }
    std::string Scratch(const char* name) const { return (m_root / name).string(); }

    // The exec text is written as given, so the caller quotes a path with spaces. The temporary
    // stream closes at the end of the statement, so the file is complete before a launch reads it.
    void WriteDesktopFile(const std::string& id, const std::string& exec)
    {
        fs::create_directories(m_root / "data" / "applications");
        std::ofstream(m_root / "data" / "applications" / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Drovana\nExec=" << exec << "\n";
    }

    QTemporaryDir m_dir;
    fs::path m_root;
    fs::path m_tree;
};

TEST_F(UnwiredRoutes, DesktopIdStartsOnlyAnAbsoluteExecInTheBackground)
{
    WriteDesktopFile("com.varnholt.Drovana",
                     "\"" + (m_tree / "bin" / "Drovana").string() + "\" %U");
    WriteDesktopFile("relative", "Drovana %U");

    StderrCapture capture(Scratch("log"));
    const bool relative = Launcher::Launch11("relative");
    const bool missing = Launcher::Launch11("no-such-entry-anywhere");
    // From data/applications this id would lead back to the existing relative.desktop, yet the log
    // must show a null URL, as for an unknown id.
    const bool escaping = Launcher::Launch11("../applications/relative");
    const bool started = Launcher::Launch11("com.varnholt.Drovana");
    // Text() ends the capture, so all four launches come first; the log lines follow the order of
    // the calls.
    const std::vector<std::string> log = Lines(capture.Text());

    EXPECT_FALSE(relative);
    EXPECT_FALSE(missing);
    EXPECT_FALSE(escaping);
    EXPECT_TRUE(started);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(testsupport::fullMatch(log[0], R"(<Launcher::Launch11> URL:file://.*/relative\.desktop  Result:\(null\)  Error:.+)"))
        << log[0];
    EXPECT_EQ(log[1].rfind("<Launcher::Launch11> URL:(null)  Result:(null)  Error:", 0), 0u) << log[1];
    EXPECT_EQ(log[2].rfind("<Launcher::Launch11> URL:(null)  Result:(null)  Error:", 0), 0u) << log[2];
    EXPECT_TRUE(testsupport::fullMatch(log[3], R"(<Launcher::Launch11> URL:file://.*/com\.varnholt\.Drovana\.desktop  Result:[0-9]+  Error:\(null\))"))
        << log[3];

    ASSERT_TRUE(WaitForFile(Record(), std::chrono::seconds(10)));
    // The recorder reads /proc/self/exe, where links are resolved, hence canonical().
    // "/background" as the sole argument also shows that %U left nothing behind.
    EXPECT_EQ(ReadRecord(Record()),
              (std::vector<std::string>{fs::canonical(m_tree / "bin" / "Drovana").string(), "/background"}));
}

TEST_F(UnwiredRoutes, LaunchPassesItsOneArgumentToTheTreesProgram)
{
    const QString tree = QString::fromStdString(m_tree.string());
    StderrCapture capture(Scratch("log"));
    // The space checks that the argument is not split: the record must hold two entries, the
    // program and "/background now", not three.
    const bool started = Launcher::Launch(tree, QStringLiteral("/background now"));
    const bool missing = Launcher::Launch(QString::fromStdString((m_root / "Drovana.app").string()),
                                          QStringLiteral("/background"));
    const bool relative = Launcher::Launch(QStringLiteral("Drovana.app"), QStringLiteral("/background"));
    const std::vector<std::string> log = Lines(capture.Text());

    EXPECT_TRUE(started);
    EXPECT_FALSE(missing);
    EXPECT_FALSE(relative);
    // Three calls log two lines each: the name at 0, 2 and 4, the outcome at 1, 3 and 5.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "Launcher::Launch");
    EXPECT_TRUE(testsupport::fullMatch(log[1], R"(Launcher::Launch :file://.*/Drovana\.app Status: 0)")) << log[1];
    EXPECT_EQ(log[2], "Launcher::Launch");
    EXPECT_TRUE(testsupport::fullMatch(log[3], R"(Launcher::Launch Couldn't get FSRef for: file://.*/Drovana\.app)")) << log[3];
    EXPECT_EQ(log[4], "Launcher::Launch");
    EXPECT_EQ(log[5].rfind("Launcher::Launch Couldn't get FSRef for: ", 0), 0u) << log[5];

    ASSERT_TRUE(WaitForFile(Record(), std::chrono::seconds(10)));
    EXPECT_EQ(ReadRecord(Record()),
              (std::vector<std::string>{fs::canonical(m_tree / "bin" / "Drovana").string(), "/background now"}));
}
} // namespace

// A tree whose path holds what looks like a placeholder is logged as it is
// spelled, by both routes that name it.
TEST_F(UnwiredRoutes, PathsWithPercentSignsAreLoggedAsSpelled)
{
    const fs::path odd = m_root / "x%1 a%2b";
    fs::create_directories(odd);
    // The tree moves, so m_tree no longer exists from here on.
    fs::rename(m_tree, odd / "Drovana.app");
    const fs::path tree = odd / "Drovana.app";
    StderrCapture capture(Scratch("log"));
    const bool launched = Launcher::Launch(QString::fromStdString(tree.string()), QStringLiteral("/background"));
    const bool started = Launcher::Launch2(tree.string().c_str());
    const std::vector<std::string> log = Lines(capture.Text());

    EXPECT_TRUE(launched);
    EXPECT_TRUE(started);
    ASSERT_EQ(log.size(), 3u);
    // Launch logs a URL, where each percent sign becomes %25: "x%1 a%2b" turns into "x%251
    // a%252b". Launch2 logs the plain path, unchanged.
    EXPECT_NE(log[1].find("/x%251 a%252b/Drovana.app Status: 0"), std::string::npos) << log[1];
    EXPECT_EQ(log[2], "<Launcher::Launch2> File:" + tree.string() + " Result:1");
}
