// The application's data files, as a damaged or foreign file on the user's
// disk gives them to their readers: the first byte picks the reader (transfer
// slot, share, inbox entry, history or its journal, contacts, notices, the
// older version's status file), the rest is the file. What a reader takes must write out
// again.
#include <cstdint>
#include <memory>

#include <QDir>
#include <QFile>

#include "AppFuzzSupport.h"
#include "Converter/converter.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "notificationmanager.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "transferslot.h"
#include "usercontactmanager.h"

namespace {

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

template <typename T>
void LoadItem(T* (*load)(const QString&), const QString& path)
{
    std::unique_ptr<T> item(load(path));
    if (item)
        item->Save(path + ".again");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QString folder = SettingsManager::DataLocation();
    const QString path = folder + "/input.dat";
    const QByteArray file = fuzz::Rest(data, size);
    switch (data[0] % 7) {
    case 0:
        if (WriteFile(path, file))
            LoadItem(&TransferSlot::Load, path);
        break;
    case 1:
        if (WriteFile(path, file))
            LoadItem(&ShareLink::Load, path);
        break;
    case 2:
        if (WriteFile(path, file)) {
            std::unique_ptr<InboxEntry> entry(InboxEntry::Load(path));
            if (entry) {
                entry->GetToolTip();
                entry->Save(path + ".again");
            }
        }
        break;
    case 3: {
        // An odd quotient: the rest is the history's journal of changes,
        // read after an empty history, then appended to.
        const bool journal = (data[0] / 7) % 2 == 1;
        QFile::remove(path);
        QFile::remove(path + ".journal");
        if (WriteFile(journal ? path + ".journal" : path, file)) {
            HistoryEntryManager history(path);
            history.Load();
            history.GetSortedHistoryEntrysByStatus();
            if (journal && !history.HistoryEntries.isEmpty()) {
                history.Changed(history.HistoryEntries.first());
                history.CommitChanges();
            }
            history.Store();
            qDeleteAll(history.HistoryEntries);
        }
        break;
    }
    case 4:
        if (WriteFile(path, file)) {
            UserContactManager* contacts = UserContactManager::Container();
            contacts->FileName = path;
            contacts->Load();
            contacts->Store();
            qDeleteAll(contacts->Contacts);
            contacts->Contacts.clear();
        }
        break;
    case 5: {
        // One bag, loaded again for each input: its pop-up is made once.
        static NotificationManagerPropertyBag* notices = new NotificationManagerPropertyBag;
        if (WriteFile(notices->FileName(), file)) {
            notices->Load();
            notices->GenerateHTML();
            notices->Save();
        }
        break;
    }
    case 6:
        if (WriteFile(path, file)) {
            Converter::Converter converter;
            converter.Exec(folder + "/converted", path);
            QDir(folder + "/converted").removeRecursively();
        }
        break;
    }
    fuzz::Settle();
    return 0;
}
