// The installed tree end to end: `cmake --install` of the build into a
// temporary prefix, moved elsewhere, and the launcher started from it with a
// recorder standing in for the application.
#include "desktopentry.h"
#include "processkit.h"

#include "../support/PosixRegex.h"

#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace
{
// The NEEDED entries and the RUNPATH of an ELF file, as readelf shows them.
struct DynamicSection
{
    std::vector<std::string> needed;
    std::string runpath;
};

class InstalledTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_root = fs::path(m_dir.path().toStdString());
        // Blanks and a dollar in the prefix: the desktop entry must quote them.
        m_prefix = m_root / "install prefix $HOME";
        fs::create_directories(m_prefix);
        const ProgramResult install = RunProgram(
            {DROVANA_CMAKE_COMMAND, "--install", DROVANA_BINARY_DIR, "--prefix", m_prefix.string()},
            EnvironmentWithout({"DESTDIR"}), m_root.string());
        ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
        m_tree = m_prefix / "Drovana.app";
    }

    // Moves the tree to another place and returns its new path.
    fs::path MoveTree()
    {
        const fs::path moved = m_root / "moved elsewhere" / "Drovana.app";
        fs::create_directories(moved.parent_path());
        fs::rename(m_tree, moved);
        m_tree = moved;
        return moved;
    }

    // Puts the recorder in place of the application, and a recorder named
    // "Drovana" first on PATH that must never run.
    void UseRecorder()
    {
        fs::copy_file(DROVANA_RECORDER, m_tree / "bin" / "Drovana", fs::copy_options::overwrite_existing);
        PutDecoyOnPath();
    }

    void PutDecoyOnPath()
    {
        fs::create_directories(m_root / "path");
        fs::copy_file(DROVANA_RECORDER, m_root / "path" / "Drovana");
    }

    // Runs the tree's launcher, or the given command line in its place, with
    // the decoy first on PATH.
    ProgramResult RunLauncher(std::vector<std::string> argv = {})
    {
        if (argv.empty())
            argv.push_back((m_tree / "LoginItems" / "DrovanaLauncher").string());
        const std::string path = (m_root / "path").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        return RunProgram(argv, EnvironmentWith({"PATH=" + path, "DROVANA_RECORDER_OUT=" + Record().string()}),
                          m_root.string());
    }

    // The recorder in the tree ran with exactly "/background".
    void ExpectBackgroundStart(const ProgramResult& run)
    {
        ASSERT_TRUE(WaitForFile(Record().string(), std::chrono::seconds(10))) << run.err;
        const std::vector<std::string> record = ReadRecord(Record().string());
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(fs::path(record[0]), fs::canonical(m_tree / "bin" / "Drovana"));
        EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()),
                  std::vector<std::string>{"/background"});
    }

    fs::path Record() const { return m_root / "record"; }

    DynamicSection ReadDynamicSection(const fs::path& file)
    {
        const ProgramResult readelf = RunProgram({"/usr/bin/readelf", "-d", file.string()},
                                                 EnvironmentWith({"LC_ALL=C"}), m_root.string());
        EXPECT_EQ(readelf.exitStatus, 0) << readelf.err;
        DynamicSection section;
        const testsupport::PosixRegex entry(R"(\((NEEDED|RUNPATH|RPATH)\)[[:space:]]+[^[]*\[(.*)])");
        for (const std::string& line : Lines(readelf.out)) {
            std::vector<std::string> match;
            if (!entry.search(line, &match))
                continue;
            if (match[1] == "NEEDED")
                section.needed.push_back(match[2]);
            else
                section.runpath = match[2];
        }
        return section;
    }

    QTemporaryDir m_dir;
    fs::path m_root;
    fs::path m_prefix;
    fs::path m_tree;
};

bool HasLibrary(const DynamicSection& section, const std::string& prefix)
{
    for (const std::string& name : section.needed)
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

TEST_F(InstalledTree, HoldsOnlyTheTreeAndFindsItsLibraryAfterAMove)
{
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_prefix))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"Drovana.app"});
    for (const char* file : {"bin/Drovana", "lib/libDrovana.so", "LoginItems/DrovanaLauncher",
                             "share/applications/Drovana.desktop",
                             "share/icons/hicolor/64x64/apps/drovana.png"})
        EXPECT_TRUE(fs::is_regular_file(m_tree / file)) << file;

    // The developer test program is built beside the application, never installed.
    ASSERT_TRUE(fs::is_regular_file(DROVANA_DEVTEST));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_prefix))
        EXPECT_NE(entry.path().filename(), "drovana_devtest") << entry.path();

    EXPECT_EQ(ReadDynamicSection(m_tree / "bin" / "Drovana").runpath, "$ORIGIN/../lib");

    const fs::path moved = MoveTree();
    const ProgramResult ldd = RunProgram({"/usr/bin/ldd", (moved / "bin" / "Drovana").string()},
                                         EnvironmentWithout({"LD_LIBRARY_PATH"}), m_root.string());
    ASSERT_EQ(ldd.exitStatus, 0) << ldd.err;
    const testsupport::WholeRegex found(R"(^[[:space:]]*libDrovana\.so => (.+) \(0x[0-9a-f]+\)$)");
    bool seen = false;
    for (const std::string& line : Lines(ldd.out)) {
        std::vector<std::string> match;
        if (!found.match(line, &match))
            continue;
        seen = true;
        EXPECT_EQ(fs::canonical(fs::path(match[1])), fs::canonical(moved / "lib" / "libDrovana.so"));
    }
    EXPECT_TRUE(seen) << ldd.out;
}

TEST_F(InstalledTree, LauncherLinksQtCoreAndNothingOfTheApplication)
{
    const DynamicSection launcher = ReadDynamicSection(m_tree / "LoginItems" / "DrovanaLauncher");
    EXPECT_TRUE(HasLibrary(launcher, "libQt6Core.so"));
    for (const char* library : {"libQt6Gui", "libQt6Widgets", "libDrovana"})
        EXPECT_FALSE(HasLibrary(launcher, library)) << library;
}

TEST_F(InstalledTree, DesktopEntryNamesTheInstalledProgram)
{
    const fs::path entry = m_tree / "share" / "applications" / "Drovana.desktop";
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing (tools/setup-debian.sh)";
    const ProgramResult validate = RunProgram({validator.toStdString(), entry.string()},
                                              EnvironmentWith({}), m_root.string());
    EXPECT_EQ(validate.exitStatus, 0) << validate.out << validate.err;
    EXPECT_EQ(validate.out.find("error"), std::string::npos) << validate.out;

    const QString entryPath = QString::fromStdString(entry.string());
    QStringList exec;
    ASSERT_TRUE(DesktopEntry::ReadExec(entryPath, &exec));
    EXPECT_EQ(exec, QStringList{QString::fromStdString((m_tree / "bin" / "Drovana").string())});

    QString value;
    ASSERT_TRUE(DesktopEntry::ReadValue(entryPath, QStringLiteral("Icon"), &value));
    EXPECT_TRUE(fs::is_regular_file(value.toStdString())) << value.toStdString();
    ASSERT_TRUE(DesktopEntry::ReadValue(entryPath, QStringLiteral("Categories"), &value));
    EXPECT_EQ(value, QStringLiteral("Network;FileTransfer;"));
    ASSERT_TRUE(DesktopEntry::ReadValue(entryPath, QStringLiteral("MimeType"), &value));
    EXPECT_EQ(value, QStringLiteral("x-scheme-handler/drovana;"));
}

TEST_F(InstalledTree, LauncherStartsTheTreesProgramInTheBackgroundAndEnds)
{
    const fs::path moved = MoveTree();
    UseRecorder();

    const ProgramResult run = RunLauncher();
    // Ended before the recorder's 2 s were over: the launcher does not wait.
    const bool recorderDone = fs::exists(Record().string() + ".done");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_FALSE(recorderDone);

    ExpectBackgroundStart(run);

    const std::vector<std::string> log = Lines(run.err);
    ASSERT_EQ(log.size(), 2u) << run.err;
    EXPECT_EQ(log[0], "Launching:  \"" + moved.string() + "\"");
    EXPECT_TRUE(testsupport::fullMatch(log[1], R"(<Launcher::Launch1> URL:file://.*/Drovana\.app/  Result:[0-9]+  Error:\(null\))"))
        << log[1];

    // The recorder is the test's own process to see out.
    EXPECT_TRUE(WaitForFile(Record().string() + ".done", std::chrono::seconds(10)));
}

TEST_F(InstalledTree, WithoutTheProgramBothRoutesLogAndTheExitStatusIsZero)
{
    fs::remove(m_tree / "bin" / "Drovana");
    PutDecoyOnPath();

    const ProgramResult run = RunLauncher();
    EXPECT_EQ(run.exitStatus, 0);
    const std::vector<std::string> log = Lines(run.err);
    ASSERT_EQ(log.size(), 3u) << run.err;
    EXPECT_EQ(log[0], "Launching:  \"" + m_tree.string() + "\"");
    EXPECT_TRUE(testsupport::fullMatch(log[1], R"(<Launcher::Launch1> URL:file://.*/Drovana\.app/  Result:\(null\)  Error:.+)"))
        << log[1];
    EXPECT_EQ(log[1].find("Error:(null)"), std::string::npos) << log[1];
    EXPECT_EQ(log[2], "<Launcher::Launch2> File:" + m_tree.string() + " Result:0");

    // Nothing by the name "Drovana" on PATH was started in its place.
    EXPECT_FALSE(WaitForFile(Record().string(), std::chrono::milliseconds(1500)));
}
// The login item as the application writes it, started as autostart would:
// the Exec line split by the desktop entry rules and run without a shell.
TEST_F(InstalledTree, LoginItemStartsTheLauncherWhichStartsTheProgramInTheBackground)
{
    const fs::path moved = MoveTree();
    UseRecorder();
    const fs::path probe = moved / "bin" / "login_item_probe";
    fs::copy_file(DROVANA_LOGIN_ITEM_PROBE, probe);
    const fs::path config = m_root / "config home";
    const std::vector<std::string> env = EnvironmentWith({"XDG_CONFIG_HOME=" + config.string()});
    const fs::path entry = config / "autostart" / "com.varnholt.DrovanaLauncher.desktop";

    const ProgramResult on = RunProgram({probe.string(), "on"}, env, m_root.string());
    ASSERT_EQ(on.exitStatus, 0) << on.err;
    EXPECT_EQ(on.out, entry.string() + "\n");
    ASSERT_TRUE(fs::is_regular_file(entry));

    const QString entryPath = QString::fromStdString(entry.string());
    QString type;
    ASSERT_TRUE(DesktopEntry::ReadValue(entryPath, QStringLiteral("Type"), &type));
    EXPECT_EQ(type, QStringLiteral("Application"));
    QStringList exec;
    ASSERT_TRUE(DesktopEntry::ReadExec(entryPath, &exec));
    // The tree's path holds blanks and a dollar: only quoting keeps it whole.
    ASSERT_EQ(exec, QStringList{QString::fromStdString((moved / "LoginItems" / "DrovanaLauncher").string())});

    std::vector<std::string> argv;
    for (const QString& argument : exec)
        argv.push_back(argument.toStdString());
    const ProgramResult run = RunLauncher(argv);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    ExpectBackgroundStart(run);

    const ProgramResult off = RunProgram({probe.string(), "off"}, env, m_root.string());
    EXPECT_EQ(off.exitStatus, 0) << off.err;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(WaitForFile(Record().string() + ".done", std::chrono::seconds(10)));
}

// Outside a "Drovana.app" tree there is no launcher to name: nothing is written.
TEST_F(InstalledTree, LoginItemIsNotWrittenOutsideATree)
{
    const fs::path config = m_root / "config";
    const ProgramResult on = RunProgram({DROVANA_LOGIN_ITEM_PROBE, "on"},
                                        EnvironmentWith({"XDG_CONFIG_HOME=" + config.string()}), m_root.string());
    EXPECT_EQ(on.exitStatus, 1) << on.err;
    EXPECT_FALSE(fs::exists(config / "autostart" / "com.varnholt.DrovanaLauncher.desktop"));
}
} // namespace
