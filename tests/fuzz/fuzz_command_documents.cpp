// The command server's requests: one connection's bytes, cut into the reads
// a socket could deliver (0xFF 0xFE marks a cut), go through the request
// reader; each whole document goes to the command handlers. No intake
// exists, so nothing is queued or shared.
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <cstdlib>

#include "FuzzSupport.h"
#include "commandprocessor.h"
#include "commandrequestreader.h"
#include "settingsmanager.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The settings the handlers read live in a folder of this run's own.
    static const QByteArray home = QDir::tempPath().toUtf8() + "/drovana-fuzz-home-" + QByteArray::number(::getpid());
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, home.constData(), 1);
    static QCoreApplication app(*argc, *argv);
    QCoreApplication::setOrganizationName("Varnholt");
    QCoreApplication::setApplicationName("Drovana");
    SettingsManager::PropBag();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CommandRequestReader reader;
    for (const std::string& piece : fuzz::pieces(data, size)) {
        CommandRequestReader::State state = reader.Add(QByteArray(piece.data(), qsizetype(piece.size())));
        // Every whole message is taken as the processor takes it: what
        // followed it is the next one.
        for (; state == CommandRequestReader::State::Document || state == CommandRequestReader::State::Line;
             state = reader.Current()) {
            if (state == CommandRequestReader::State::Line) {
                reader.TakeBytes();
                continue;
            }
            const QDomDocument document = reader.TakeDocument();
            // Statistics go to a web service: only their parsing is reached here.
            const QDomNodeList actions = document.elementsByTagName("ACTION");
            if (actions.isEmpty() || actions.item(0).firstChild().nodeValue() != "SendStats")
                CommandProcessor::HandleDocument(document);
        }
        if (state == CommandRequestReader::State::Refused)
            break;
    }
    reader.TakeBytes();
    return 0;
}
