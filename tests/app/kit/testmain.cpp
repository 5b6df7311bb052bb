// The entry point of the application tests that bring none of their own:
// per-test folders first, then the application object (offscreen unless the
// test's environment says otherwise), URL capture, then the test cases; with
// --each_case_alone, all of that once per case, in a process of its own.
#include <QApplication>
#include <gtest/gtest.h>

#include "EachCaseAlone.h"
#include "applicationlook.h"
#include "serviceutils.h"
#include "testenvironment.h"
#include "urlcapture.h"

namespace {

// The web requests' deadlines are the process's: a case that shortens them
// to see one end must not leave the cases after it in one process (the
// whole entries) with requests that give up before a loaded machine
// answers them.
class DeadlinesPutBack : public testing::EmptyTestEventListener
{
    void OnTestEnd(const testing::TestInfo&) override { ServiceUtils::SetDeadlines(0, 0); }
};

}  // namespace

int main(int argc, char* argv[])
{
    testing::InitGoogleTest(&argc, argv);
    if (const int result = testsupport::RunEachCaseAlone(argc, argv); result != testsupport::kRunHere)
        return result;
    TestEnvironment::Prepare();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InitApplicationLook();  // pictures and fonts, as the application has them
    QApplication::setOrganizationName("Varnholt");
    QApplication::setApplicationName("Drovana");
    QApplication::setApplicationVersion(DROVANA_VERSION_TEXT);
    UrlCapture::Install();
    testing::UnitTest::GetInstance()->listeners().Append(new DeadlinesPutBack);
    return testsupport::RunAllTests();
}
