// DrovanaLauncher: started at login, it starts the application of the tree it
// lies in with "/background" and ends at once. The exit status is always 0:
// the session has nobody to tell about a failure but the log.
#include "launcher.h"

#include <QCoreApplication>
#include <QDebug>

int main(int argc, char* argv[])
{
    // The event loop is never run: one pass, no retry, no waiting.
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Varnholt"));
    QCoreApplication::setApplicationName(QStringLiteral("DrovanaLauncher"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.5.0"));

    const QString path = Launcher::ApplicationPath(QCoreApplication::applicationFilePath());
    qDebug() << "Launching: " << path;

    const QByteArray utf8 = path.toUtf8();
    if (!Launcher::Launch1(utf8.constData()))
        Launcher::Launch2(utf8.constData());
    return 0;
}
