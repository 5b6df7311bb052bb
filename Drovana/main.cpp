// The application's entry point; start-up grows with the application core.
#include <QApplication>

#include "applicationlook.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Varnholt");
    QApplication::setApplicationName("Drovana");
    QApplication::setApplicationVersion(DROVANA_VERSION_TEXT);
    InitApplicationLook();
    return 0;
}
