// The developer test program: the application object and the test dialog,
// none of the ordinary start-up (no settings, no library, no main window).
#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

#include "applicationlook.h"
#include "testdialog.h"

int main_(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Varnholt");
    QApplication::setApplicationName("Drovana");
    QApplication::setApplicationVersion(DROVANA_VERSION_TEXT);
    InitApplicationLook();
    QApplication::setWindowIcon(QIcon(":/Common/DrovanaIcon"));
    QApplication::setStyle(QStyleFactory::create("Windows"));
    auto dialog = std::make_unique<TestDialog>(nullptr);
    dialog->show();
    const int result = app.exec();
    dialog.reset();
    return result;
}

int main(int argc, char* argv[])
{
    return main_(argc, argv);
}
