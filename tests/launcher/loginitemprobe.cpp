// Turns the login item on or off the way the application does, from wherever
// this program runs: copied into an installed tree, it stands for the
// application there. Prints the entry's path; exit status 0 on success.
#include <QCoreApplication>
#include <QTextStream>

#include "machelper.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 2 || (arguments[1] != "on" && arguments[1] != "off"))
        return 2;
    QTextStream(stdout) << MacHelper::LoginItemPath() << '\n';
    return MacHelper::SetLoginItem(arguments[1] == "on") ? 0 : 1;
}
