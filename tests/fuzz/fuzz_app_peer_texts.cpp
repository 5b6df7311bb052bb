// Texts from peers as the application takes them: the first byte picks the
// way in, the rest is the text. A user message from the peer of two
// transfers (transfer events "EVENT|...", contact cards "CONTACT|...", the
// older contact text), a transfer event alone, a transfer link a peer
// pushed, a peer status of a transfer link, and the link and contact
// strings as they are parsed. The window is started as the program starts
// it; the two transfers are made again for each input, and whatever an
// input added is removed.
#include <cstdint>
#include <memory>
#include <utility>

#include "AppFuzzSupport.h"
#include "mainwindow.h"
#include "notificationmanager.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "tranafermanager.h"
#include "transferlink.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace {

const QUuid kPeer("{fedcba98-7654-4321-8fed-cba987654321}");
const QUuid kUpload("{6f1c2a3b-4d5e-4f60-8172-a3b4c5d6e7f8}");
const QUuid kDownload("{01020304-0506-4708-890a-0b0c0d0e0f10}");

MainWindow* Window()
{
    static MainWindow* window = [] {
        SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
        bag->Loaded = false;  // no statistics
        SettingsManager::SetMyName("Anna");
        SettingsManager::SetMyEmail("anna@example.org");
        auto* made = new MainWindow;
        bag->MainWnd = made;
        made->PreInit();
        return made;
    }();
    return window;
}

TransferSlot* Transfer(SV::TransferType type, const QUuid& id)
{
    auto* slot = new TransferSlot;
    slot->TransferType = type;
    slot->TransferUID = id;
    slot->ShareUID = QUuid::createUuid();
    slot->PeerUID = kPeer;
    slot->PeerName = "Bob";
    slot->PeerAddress = "bob@example.org";
    slot->Init();
    return slot;
}

// Through the containers' own removal, so that every page drops its row.
void Clear(TransferSlotManager* container)
{
    for (TransferSlot* slot : QList<TransferSlot*>(container->TransferSlots))
        container->DeleteTransferSlot(slot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartApplication();
    Window();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    MainWindow* window = Window();
    TransferSlotManager* uploads = TransferSlotManager::UploadsContainer();
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    // Added as the window adds a slot: appended, then announced.
    for (auto [container, slot] : {std::pair{uploads, Transfer(SV::Upload, kUpload)},
                                   std::pair{downloads, Transfer(SV::Download, kDownload)}}) {
        container->TransferSlots.append(slot);
        emit container->TransferSlotAdded(slot);
    }
    const QString text = QString::fromUtf8(fuzz::Rest(data, size));
    switch (data[0] % 5) {
    case 0:
        window->on_UserMessageRecieved(kPeer, text);
        break;
    case 1:
        TransferManager::ProcessTransferEvent(kPeer, text);
        break;
    case 2:
        window->on_TransferLinkReceived(text);
        break;
    case 3:
        window->on_TransferUserStatusReceived(text, (data[0] & 0x10) != 0, (data[0] & 0x20) != 0);
        break;
    case 4: {
        std::unique_ptr<UserContact> card(UserContact::FromString(text));
        std::unique_ptr<TransferLink> link(TransferLink::FromString(text));
        ServiceUtils::LinkId(text);
        break;
    }
    }
    fuzz::Settle();
    Clear(uploads);
    Clear(downloads);
    UserContactManager* contacts = UserContactManager::Container();
    for (UserContact* contact : contacts->Contacts.values())
        contacts->DeleteContact(contact);
    if (NotificationManager::_PropBag != nullptr) {
        qDeleteAll(NotificationManager::_PropBag->Notifications);
        NotificationManager::_PropBag->Notifications.clear();
    }
    return 0;
}
