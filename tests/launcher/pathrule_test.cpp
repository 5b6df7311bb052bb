#include "launcher.h"

#include <gtest/gtest.h>

namespace
{
struct PathCase
{
    const char* executable;
    const char* tree;
};

const PathCase kPathCases[] = {
    // The installed tree, also when installed below the user's home.
    {"/opt/Drovana.app/LoginItems/DrovanaLauncher", "/opt/Drovana.app"},
    {"/home/ann/apps/Drovana.app/LoginItems/DrovanaLauncher", "/home/ann/apps/Drovana.app"},
    // Whatever follows the name, the tree ends with it.
    {"/home/ann/Drovana.app/some/deeper/place/DrovanaLauncher", "/home/ann/Drovana.app"},
    // The first occurrence decides.
    {"/srv/Drovana.app/old/Drovana.app/LoginItems/DrovanaLauncher", "/srv/Drovana.app"},
    // Case matters; the launcher's own name is not the tree's.
    {"/home/ann/drovana.app/LoginItems/DrovanaLauncher", "/opt/Drovana.app"},
    {"/usr/local/bin/DrovanaLauncher", "/opt/Drovana.app"},
    {"", "/opt/Drovana.app"},
};

TEST(LauncherPathRule, TreeIsUpToTheFirstDrovanaApp)
{
    for (const PathCase& c : kPathCases) {
        EXPECT_EQ(Launcher::ApplicationPath(QString::fromUtf8(c.executable)).toStdString(),
                  std::string(c.tree))
            << c.executable;
    }
}
} // namespace
