// The engine's paths off the road of a share, driven in one process (see
// EngineRig.h): missing and unreadable files at the sender, files the
// receiver cannot write, package documents a receiver must refuse, the
// sender's pause, resume and cancel, upload slots, mails that wait for the
// service, a disconnect while transfers run, and a restart after every final
// status on both sides.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "EngineRig.h"
#include "FileTransfer/FileTools.h"
#include "FileTransfer/PeerEvent.h"
#include "FileTransfer/StringTools.h"
#include "main/SVService.h"
#include "main/SettingsManager.h"
#include "xmlhelper/XMLHelper.h"

namespace engine_rig {
namespace {

using transfer_test::FileExists;
using transfer_test::MakeId;
using transfer_test::ReadFileBytes;
using transfer_test::WriteFileBytes;

const UID kReceiver = MakeId(0xB0);
const UID kSender = MakeId(0xC0);
const UID kStranger = MakeId(0xD0);

std::string Bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return bytes;
}

// The text of a peer event about a package.
std::string EventText(const UID& package, char code, int value = 0) { return CPeerEvent::Write(package, code, value); }

CSettingsManager& Settings() { return *CSettingsManager::Singleton::Instance(); }

// Runs one case in a forked child, so that it has an engine of its own; the
// child ends with the case's result (0 when it holds) or an _exit of its own.
void ExpectCaseHoldsInChild(const std::function<int()>& run) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run());
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class EngineErrorPathTest : public EngineRigTest {
 public:
  // A share offered to the receiver, its session open, the package document
  // taken and file 1 asked for (its details in `details`); nullptr where a
  // step was refused.
  CUploadFile* AskForFirstFile(const CShare& share, CFileDetails& details) {
    CUploadFile* upload = Incoming(kReceiver);
    if (upload == nullptr || RequestPackage(upload, share.package, kReceiver, &details) != eSuccess ||
        Pull(upload, share.package, 0, details.fileSize) != eSuccess ||
        RequestFile(upload, share.package, share.files[0], &details) != eSuccess)
      return nullptr;
    return upload;
  }

  // A share of two files offered to the receiver, its session open and the
  // package document and the first half of file 1 taken: the upload sends.
  CUploadFile* StartSending(const CShare& share) {
    CFileDetails details;
    CUploadFile* upload = AskForFirstFile(share, details);
    if (upload == nullptr || Pull(upload, share.files[0], 0, details.fileSize / 2) != eSuccess) return nullptr;
    return upload;
  }

  // A share offered to the receiver, its session open and the package
  // document and the first chunk of its first file taken; nullptr where a
  // step was refused.
  CUploadFile* SendFirstChunk(const CShare& share) {
    CUploadFile* upload = Incoming(kReceiver);
    CFileDetails details;
    if (upload == nullptr || RequestPackage(upload, share.package, kReceiver, &details) != eSuccess ||
        Pull(upload, share.package, 0, details.fileSize) != eSuccess ||
        RequestFile(upload, share.package, share.files[0], &details) != eSuccess ||
        Pull(upload, share.files[0], 0, 65536) != eSuccess)
      return nullptr;
    return upload;
  }

  // In a case's child: a first life that does `work` and dies there, with
  // nothing ended on the way out; the child ends in 2 where the work says
  // what failed.
  void FirstLifeDiesAfter(const std::function<std::string()>& work) {
    const std::string first = RunLife([&] {
      const std::string failed = work();
      if (failed.empty()) _exit(0);
      return failed;
    });
    if (!first.empty()) {
      std::fprintf(stderr, "first life: %s\n", first.c_str());
      _exit(2);
    }
  }

  struct CIncoming {
    UID package;
    std::vector<CFileDetails> files;
    std::vector<std::string> contents;
    unsigned long id = 0;
  };
  // A download of a package of these files from the sender, its session up
  // and its document delivered: it waits for the details of file 1.
  CIncoming StartReceiving(const std::vector<std::string>& contents, unsigned char seed) {
    CIncoming incoming;
    incoming.package = MakeId(seed);
    incoming.contents = contents;
    for (std::size_t i = 0; i < contents.size(); ++i)
      incoming.files.push_back(Details(MakeId(static_cast<unsigned char>(seed + 0x20 + i)),
                                       "part" + std::to_string(i) + ".bin", contents[i].size()));
    incoming.id = Download(incoming.package, kSender);
    std::shared_ptr<CDownloadFile> download = DownloadOf(incoming.id);
    if (!download) return incoming;
    Connect(*download, kSender);
    const std::string document = DocumentOf(incoming.package, incoming.files);
    Deliver(*download, Details(incoming.package, "package.xml", document.size()), document);
    return incoming;
  }
  // Delivers file i whole.
  void DeliverFile(const CIncoming& incoming, std::size_t i) {
    Deliver(*DownloadOf(incoming.id), incoming.files[i], incoming.contents[i]);
  }

  // The receiver asks for these files of the share in turn and takes each
  // whole, `after` called at each step; the first refusal is the result.
  EStatus AskFor(CUploadFile* upload, const CShare& share, const std::vector<std::size_t>& files,
                 const std::function<void()>& after) {
    for (std::size_t i : files) {
      CFileDetails details;
      EStatus status = RequestFile(upload, share.package, share.files[i], &details);
      after();
      if (status == eSuccess) status = Pull(upload, share.files[i], 0, details.fileSize);
      after();
      if (status != eSuccess) return status;
    }
    return eSuccess;
  }

  // File 1 of the share is back with these bytes: the receiver asks for these
  // files and the upload completes, its count of bytes (`most` the highest
  // that `note` saw) never past the package's total and ending on it.
  void ExpectTheBackFileCompletesTheCount(const CShare& share, const std::string& bytes,
                                          const std::vector<std::size_t>& files, const std::function<void()>& note,
                                          unsigned long long total, const unsigned long long& most) {
    WriteFileBytes(share.paths[1], bytes);
    Engine().Activate(true);
    CUploadFile* upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(AskFor(upload, share, files, note), eSuccess);
    Close(upload, eDisconnectByPeer, eCloseCompleted);
    note();
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);
    EXPECT_LE(most, total);
    EXPECT_EQ(UploadOf(share.id)->GetTransferedSize(), total);
  }
};

// The rig itself: a package moves whole on both sides, each side reporting
// its files and its package once.
TEST_F(EngineErrorPathTest, AWholePackageMovesOnBothSides) {
  Start();
  const CShare share = Offer({Bytes(70000, 1), Bytes(10, 2)}, kReceiver, 0x10);
  CUploadFile* upload = Incoming(kReceiver);
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(FetchAll(upload, share, kReceiver), eSuccess);
  Close(upload, eDisconnectByPeer, eCloseCompleted);
  EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);
  EXPECT_EQ(CHeard::Count("upload-file", share.package), 2);
  EXPECT_EQ(CHeard::Count("upload-package", share.package), 1);

  const CIncoming incoming = StartReceiving({Bytes(140000, 3), Bytes(0, 4)}, 0x30);
  DeliverFile(incoming, 0);
  DeliverFile(incoming, 1);
  EXPECT_EQ(DownloadOf(incoming.id)->GetStatus(), TDS_COMPLETED);
  EXPECT_EQ(ReadFileBytes(TempPath(incoming.files[0].FileID)), incoming.contents[0]);
  EXPECT_EQ(CHeard::Count("download-file", incoming.package), 2);
  EXPECT_EQ(CHeard::Count("download-package", incoming.package), 1);
}

// ---- the sender's files ---------------------------------------------------

// A file gone from the disk (41) and one emptied before any of it went (17:
// another size than offered, so changed) stop the upload in that error; once the file is back, the heartbeat offers the
// upload again and tells the receiver, and the package goes whole.
TEST_F(EngineErrorPathTest, TheSendersFileErrorsStopTheUploadUntilTheFileIsBack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> breakFile;
    EStatus requestAnswer;
    EStatus pullAnswer;
    CCloseReason receiverCloses;
    TD_STATUS stopped;
  } cases[] = {
      {"missing", [](const std::string& path) { std::filesystem::remove(path); }, eFileNotFound, eSuccess,
       eCloseFileNotFound, TDS_FILE_NOT_FOUND},
      {"emptied", [](const std::string& path) { WriteFileBytes(path, ""); }, eSuccess, eOutOfSync, eCloseFileError,
       TDS_FILE_READ_ERROR},
  };
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CShare share = Offer({Bytes(100000, seed)}, kReceiver, seed);
    seed += 0x10;
    c.breakFile(share.paths[0]);
    CUploadFile* upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    CFileDetails details;
    ASSERT_EQ(RequestPackage(upload, share.package, kReceiver, &details), eSuccess);
    ASSERT_EQ(Pull(upload, share.package, 0, details.fileSize), eSuccess);
    EXPECT_EQ(RequestFile(upload, share.package, share.files[0], &details), c.requestAnswer);
    if (c.requestAnswer == eSuccess) EXPECT_EQ(Pull(upload, share.files[0], 0, share.contents[0].size()), c.pullAnswer);
    Close(upload, eDisconnectByPeer, c.receiverCloses);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), c.stopped);
    EXPECT_EQ(CHeard::Count("upload-package", share.package), 0);

    WriteFileBytes(share.paths[0], share.contents[0]);
    Engine().Activate(true);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_PENDING);
    EXPECT_GE(m_links.Events('5', share.package), 1);
    upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(FetchAll(upload, share, kReceiver), eSuccess);
    Close(upload, eDisconnectByPeer, eCloseCompleted);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);
    EXPECT_EQ(CHeard::Count("upload-package", share.package), 1);
  }
}

// The source is deleted after the receiver asked for it and before its
// first read: the file ends as missing, not as unreadable, on the sender as
// on the receiver (its segment ends as not found), and follows once back.
TEST_F(EngineErrorPathTest, ASourceGoneBetweenItsRequestAndItsReadEndsAsMissing) {
  Start();
  const CShare share = Offer({Bytes(100000, 5)}, kReceiver, 0x10);
  CFileDetails details;
  CUploadFile* upload = AskForFirstFile(share, details);
  ASSERT_NE(upload, nullptr);
  std::filesystem::remove(share.paths[0]);
  EXPECT_EQ(Pull(upload, share.files[0], 0, share.contents[0].size()), eFileNotFound);
  EXPECT_EQ(Engine().GetFileProblem(share.id, share.files[0]), TDP_MISSING);
  Close(upload, eDisconnectByPeer, eCloseFileNotFound);
  EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_FILE_NOT_FOUND);

  WriteFileBytes(share.paths[0], share.contents[0]);
  Engine().Activate(true);
  EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_PENDING);
  EXPECT_EQ(Engine().GetFileProblem(share.id, share.files[0]), TDP_NONE);
  upload = Incoming(kReceiver);
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(FetchAll(upload, share, kReceiver), eSuccess);
  Close(upload, eDisconnectByPeer, eCloseCompleted);
  EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);
}

// A receiver stops at a file missing at the sender, asks again while it is
// away and once it is back, in the orders a receiver may ask in (from the
// missing file on, or again from a file it has). The sender's count of the
// package's bytes counts each file once: it never passes the package's size
// and ends on it.
TEST_F(EngineErrorPathTest, ASendersCountOfBytesTakesEachFileOnceOverStops) {
  struct Case {
    const char* name;
    int stops;                        // sessions that find the file missing
    std::vector<std::size_t> again;   // files each later stopped session asks for, the missing one last
    std::vector<std::size_t> resume;  // files the session asks for once the file is back
  } cases[] = {
      {"on from the missing file", 1, {1}, {1, 2}},
      {"again from a file it has", 1, {0, 1}, {0, 1, 2}},
      {"stopped three times, again from a file it has", 3, {0, 1}, {1, 2}},
      {"a file it has asked again after the last", 2, {1}, {1, 2, 0}},
  };
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CShare share = Offer({Bytes(150000, seed), Bytes(70000, seed + 1), Bytes(90000, seed + 2)}, kReceiver, seed);
    seed += 0x10;
    const unsigned long long total = 150000 + 70000 + 90000;
    unsigned long long most = 0;
    auto note = [&] { most = std::max(most, UploadOf(share.id)->GetTransferedSize()); };
    auto ask = [&](CUploadFile* upload, const std::vector<std::size_t>& files) {
      return AskFor(upload, share, files, note);
    };
    const std::string kept = share.contents[1];
    std::filesystem::remove(share.paths[1]);

    CUploadFile* upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    CFileDetails details;
    ASSERT_EQ(RequestPackage(upload, share.package, kReceiver, &details), eSuccess);
    ASSERT_EQ(Pull(upload, share.package, 0, details.fileSize), eSuccess);
    EXPECT_EQ(ask(upload, {0, 1}), eFileNotFound);
    Close(upload, eDisconnectByPeer, eCloseFileNotFound);
    note();
    ASSERT_EQ(UploadOf(share.id)->GetStatus(), TDS_FILE_NOT_FOUND);
    for (int stop = 1; stop < c.stops; ++stop) {
      upload = Incoming(kReceiver);
      ASSERT_NE(upload, nullptr);
      EXPECT_EQ(ask(upload, c.again), eFileNotFound);
      Close(upload, eDisconnectByPeer, eCloseFileNotFound);
      note();
    }
    EXPECT_LE(most, total) << "while the file was away";

    ExpectTheBackFileCompletesTheCount(share, kept, c.resume, note, total, most);
  }
}

// The same over a restart of the sender while the file is away: a file the
// store says was sent is counted once as it loads, and not again when the
// receiver asks for it once more.
TEST_F(EngineErrorPathTest, ASendersCountOfBytesTakesEachFileOnceOverARestart) {
  const std::vector<std::string> contents = {Bytes(150000, 1), Bytes(70000, 2), Bytes(90000, 3)};
  const unsigned long long total = 150000 + 70000 + 90000;
  const std::string first = RunLife([&]() -> std::string {
    const CShare share = Offer(contents, kReceiver, 0x10);
    std::filesystem::remove(share.paths[1]);
    CUploadFile* upload = Incoming(kReceiver);
    if (upload == nullptr) return "refused";
    CFileDetails details;
    if (RequestPackage(upload, share.package, kReceiver, &details) != eSuccess) return "package refused";
    if (Pull(upload, share.package, 0, details.fileSize) != eSuccess) return "document refused";
    if (AskFor(upload, share, {0, 1}, [] {}) != eFileNotFound) return "the missing file was served";
    Close(upload, eDisconnectByPeer, eCloseFileNotFound);
    const int status = UploadOf(share.id)->GetStatus();
    return status == TDS_FILE_NOT_FOUND ? "" : "ended in " + std::to_string(status);
  });
  ASSERT_EQ(first, "");

  Start();
  CShare share;
  share.package = MakeId(0x10);
  TTransferType kind = TT_UPLOAD;
  share.id = Engine().PackageUID2ID(share.package, kind);
  ASSERT_NE(UploadOf(share.id), nullptr);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    share.files.push_back(MakeId(static_cast<unsigned char>(0x10 + 0x20 + i)));
    share.paths.push_back(Path("shared/" + std::to_string(0x10) + "-file" + std::to_string(i) + ".bin"));
  }
  EXPECT_EQ(UploadOf(share.id)->GetTransferedSize(), 150000u);
  unsigned long long most = 0;
  auto note = [&] { most = std::max(most, UploadOf(share.id)->GetTransferedSize()); };

  ExpectTheBackFileCompletesTheCount(share, contents[1], {0, 1, 2}, note, total, most);
}

// The sender ends a file in its error: the download goes on with the next
// file and the package ends in that error, never as completed.
// The file keeps why the sender stopped it; a source whose version is gone
// (segment ended as removed) ends the package as an unread file does.
TEST_F(EngineErrorPathTest, TheSendersFileErrorsEndThePackageInThatError) {
  struct Case {
    CCloseReason segmentEnd;
    TD_STATUS ended;
    TD_FILE_PROBLEM problem;
  } cases[] = {{eCloseFileNotFound, TDS_FILE_NOT_FOUND, TDP_MISSING},
               {eCloseFileError, TDS_FILE_READ_ERROR, TDP_UNREADABLE},
               {eCloseRemoved, TDS_FILE_READ_ERROR, TDP_CHANGED}};
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segmentEnd);
    const CIncoming incoming = StartReceiving({Bytes(5000, seed), Bytes(3000, seed + 1)}, seed);
    seed += 0x10;
    std::shared_ptr<CDownloadFile> download = DownloadOf(incoming.id);
    Deliver(*download, incoming.files[0], "", 0, c.segmentEnd);
    DeliverFile(incoming, 1);
    EXPECT_EQ(download->GetStatus(), c.ended);
    EXPECT_EQ(CHeard::Count("download-file", incoming.package), 1);
    EXPECT_EQ(CHeard::Count("download-package", incoming.package), 0);
    EXPECT_EQ(Engine().GetFileProblem(incoming.id, incoming.files[0].FileID), c.problem);
    EXPECT_EQ(Engine().GetFileProblem(incoming.id, incoming.files[1].FileID), TDP_NONE);
  }
}

// A file goes away and comes back with other content: after part of it
// went (larger, or of the same size) or before any did (of another size).
// It cannot follow as offered: it is changed, not unreadable, and the
// receiver, which waits for a missing file, is woken once to learn it from
// its request (the segment ends as removed) rather than never.
TEST_F(EngineErrorPathTest, AMissingFileBackChangedIsToldToTheReceiverOnceAsChanged) {
  // The sender's own report says whether any of it had left.
  struct Case {
    const char* name;
    bool partSent;
    long grownBy;
    TD_FILE_PROBLEM problem;
  } cases[] = {{"part sent, larger", true, 1000, TDP_CHANGED},
               {"part sent, same size", true, 0, TDP_CHANGED},
               {"nothing sent, larger", false, 1000, TDP_CHANGED_UNSENT},
               {"nothing sent, smaller", false, -1000, TDP_CHANGED_UNSENT}};
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CShare share = Offer({Bytes(100000, seed), Bytes(3000, seed + 1)}, kReceiver, seed);
    CFileDetails details;
    CUploadFile* upload = AskForFirstFile(share, details);
    ASSERT_NE(upload, nullptr);
    const unsigned long long held = c.partSent ? 50000 : 0;
    if (c.partSent) ASSERT_EQ(Pull(upload, share.files[0], 0, held), eSuccess);
    Close(upload, eDisconnectByPeer, eCloseNoReason);
    std::filesystem::remove(share.paths[0]);
    upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(RequestFile(upload, share.package, share.files[0], &details), eFileNotFound);
    Close(upload, eDisconnectByPeer, eCloseFileNotFound);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_FILE_NOT_FOUND);

    const int told = m_links.Events('5', share.package);
    WriteFileBytes(share.paths[0], Bytes(static_cast<std::size_t>(100000 + c.grownBy), seed + 2));
    seed += 0x10;
    Engine().Activate(true);
    EXPECT_EQ(Engine().GetFileProblem(share.id, share.files[0]), c.problem);
    EXPECT_EQ(m_links.Events('5', share.package), told + 1);
    upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    ASSERT_EQ(RequestFile(upload, share.package, share.files[0], &details), eSuccess);
    EXPECT_EQ(details.fileSize, 100000u);
    EXPECT_EQ(Pull(upload, share.files[0], held, details.fileSize), eOutOfSync);
    EXPECT_EQ(Engine().GetFileProblem(share.id, share.files[0]), c.problem);
    Close(upload, eDisconnectByPeer, eCloseFileError);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_FILE_READ_ERROR);
    // Told once: the next heartbeats leave the receiver alone.
    Engine().Activate(true);
    Engine().Activate(true);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_FILE_READ_ERROR);
    EXPECT_EQ(m_links.Events('5', share.package), told + 1);
    EXPECT_EQ(Engine().GetFileProblem(share.id, share.files[0]), c.problem);
  }
}

// A file that arrived whole after one the sender did not have is not asked
// for again when the package goes on for the missing one: once that one
// arrives, the package is complete.
TEST_F(EngineErrorPathTest, AFileThatArrivedIsNotAskedForAgain) {
  Start();
  const CIncoming incoming = StartReceiving({Bytes(5000, 1), Bytes(3000, 2), Bytes(2000, 3)}, 0x10);
  std::shared_ptr<CDownloadFile> download = DownloadOf(incoming.id);
  DeliverFile(incoming, 0);
  Deliver(*download, incoming.files[1], "", 0, eCloseFileNotFound);
  DeliverFile(incoming, 2);
  ASSERT_EQ(download->GetStatus(), TDS_FILE_NOT_FOUND);
  EXPECT_TRUE(Engine().IsFileDone(incoming.id, incoming.files[0].FileID));
  EXPECT_FALSE(Engine().IsFileDone(incoming.id, incoming.files[1].FileID));
  EXPECT_TRUE(Engine().IsFileDone(incoming.id, incoming.files[2].FileID));
  // The receiving program placed the last file meanwhile.
  std::filesystem::remove(TempPath(incoming.files[2].FileID));

  Connect(*download, kSender);
  DeliverFile(incoming, 1);
  EXPECT_EQ(download->GetStatus(), TDS_COMPLETED);
  EXPECT_FALSE(FileExists(TempPath(incoming.files[2].FileID)));
  EXPECT_EQ(CHeard::Count("download-package", incoming.package), 1);
  EXPECT_EQ(CHeard::Count("download-file", incoming.package), 3);
}

// A file of a package that cannot be sent as offered (emptied: another
// size, so changed): the receiver takes the others and ends the package.
// However it closes (with the file error, or as completed, as a receiver
// that went by its last file did), the sender ends in the read error too,
// reports only the files it sent and not the package. The heartbeat tells
// the receiver only once the file is back as offered; then the file alone
// goes and the package completes.
TEST_F(EngineErrorPathTest, AnUnreadableFileEndsThePackageInAReadErrorOnTheSenderToo) {
  Start();
  unsigned char seed = 0x10;
  for (CCloseReason end : {eCloseFileError, eCloseCompleted}) {
    SCOPED_TRACE(end);
    const CShare share = Offer({Bytes(70000, seed), Bytes(30000, seed + 1), Bytes(5000, seed + 2)}, kReceiver, seed);
    seed += 0x10;
    WriteFileBytes(share.paths[1], "");
    CUploadFile* upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    CFileDetails details;
    ASSERT_EQ(RequestPackage(upload, share.package, kReceiver, &details), eSuccess);
    ASSERT_EQ(Pull(upload, share.package, 0, details.fileSize), eSuccess);
    for (std::size_t i = 0; i < share.files.size(); ++i) {
      ASSERT_EQ(RequestFile(upload, share.package, share.files[i], &details), eSuccess);
      EXPECT_EQ(Pull(upload, share.files[i], 0, details.fileSize), i == 1 ? eOutOfSync : eSuccess);
    }
    Close(upload, eDisconnectByPeer, end);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_FILE_READ_ERROR);
    EXPECT_EQ(CHeard::Count("upload-file", share.package), 2);
    EXPECT_EQ(CHeard::Count("upload-package", share.package), 0);

    const int told = m_links.Events('5', share.package);
    Engine().Activate(true);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_FILE_READ_ERROR);
    EXPECT_EQ(m_links.Events('5', share.package), told);

    WriteFileBytes(share.paths[1], share.contents[1]);
    Engine().Activate(true);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_PENDING);
    EXPECT_GT(m_links.Events('5', share.package), told);
    upload = Incoming(kReceiver);
    ASSERT_NE(upload, nullptr);
    ASSERT_EQ(RequestFile(upload, share.package, share.files[1], &details), eSuccess);
    std::string bytes;
    EXPECT_EQ(Pull(upload, share.files[1], 0, details.fileSize, &bytes), eSuccess);
    EXPECT_EQ(bytes, share.contents[1]);
    Close(upload, eDisconnectByPeer, eCloseCompleted);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);
    EXPECT_EQ(CHeard::Count("upload-package", share.package), 1);
  }
}

// A file the sender could not read outweighs one it did not have, in
// whichever order they came, as the sender counts them: the two sides end
// the package in the same status.
TEST_F(EngineErrorPathTest, AReadErrorOutweighsAMissingFileInEitherOrder) {
  Start();
  unsigned char seed = 0x10;
  for (bool readErrorFirst : {true, false}) {
    SCOPED_TRACE(readErrorFirst);
    const CIncoming incoming = StartReceiving({Bytes(5000, seed), Bytes(3000, seed + 1), Bytes(2000, seed + 2)}, seed);
    seed += 0x10;
    std::shared_ptr<CDownloadFile> download = DownloadOf(incoming.id);
    Deliver(*download, incoming.files[0], "", 0, readErrorFirst ? eCloseFileError : eCloseFileNotFound);
    Deliver(*download, incoming.files[1], "", 0, readErrorFirst ? eCloseFileNotFound : eCloseFileError);
    DeliverFile(incoming, 2);
    EXPECT_EQ(download->GetStatus(), TDS_FILE_READ_ERROR);
    EXPECT_EQ(CHeard::Count("download-file", incoming.package), 1);
    EXPECT_EQ(CHeard::Count("download-package", incoming.package), 0);
  }
}

// ---- the receiver's files --------------------------------------------------

// A file the receiver cannot open, and a begun file whose temporary file is
// gone (while paused, or over a restart), end the download in a write error
// that the heartbeat does not clear while the cause stays; once it is gone,
// the heartbeat starts the download again.
TEST_F(EngineErrorPathTest, FilesTheReceiverCannotWriteEndInAWriteError) {
  struct Case {
    const char* name;
    // Gets the download of `incoming` to where it fails.
    std::function<void(EngineErrorPathTest&, const CIncoming&)> fail;
    bool closesWithFileError;
    // Takes the cause away, where that can be done.
    std::function<void(EngineErrorPathTest&, const CIncoming&)> repair;
  } cases[] = {
      {"cannot open",
       [](EngineErrorPathTest& t, const CIncoming& incoming) {
         std::filesystem::create_directory(t.TempPath(incoming.files[0].FileID));
         t.DownloadOf(incoming.id)->OnReplyFile(incoming.files[0]);
       },
       false,
       [](EngineErrorPathTest& t, const CIncoming& incoming) {
         std::filesystem::remove(t.TempPath(incoming.files[0].FileID));
       }},
      {"temporary file gone while paused",
       [](EngineErrorPathTest& t, const CIncoming& incoming) {
         std::shared_ptr<CDownloadFile> download = t.DownloadOf(incoming.id);
         download->OnReplyFile(incoming.files[0]);
         download->OnChunkStart(incoming.files[0].FileID, 0, 65536);
         download->OnChunkReceived(incoming.files[0].FileID, 0, 65536,
                                   reinterpret_cast<const unsigned char*>(incoming.contents[0].data()));
         t.Engine().PauseDownload(incoming.id, 0, false);
         t.Close(download.get(), eDisconnectLocal, eClosePaused);
         std::filesystem::remove(t.TempPath(incoming.files[0].FileID));
         t.Engine().ResumeDownload(incoming.id, false);
         t.Connect(*download, kSender);
       },
       true, nullptr},
  };
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CIncoming incoming = StartReceiving({Bytes(100000, seed), Bytes(10, seed)}, seed);
    seed += 0x10;
    c.fail(*this, incoming);
    EXPECT_EQ(DownloadOf(incoming.id)->GetStatus(), TDS_FILE_WRITE_ERROR);
    if (c.closesWithFileError) {
      const std::vector<int> closes = m_links.Cancels("cancel-down", incoming.package);
      ASSERT_FALSE(closes.empty());
      EXPECT_EQ(closes.back(), eCloseFileError);
    }
    Engine().Activate(true);
    Engine().Activate(true);
    EXPECT_EQ(DownloadOf(incoming.id)->GetStatus(), TDS_FILE_WRITE_ERROR);
    EXPECT_EQ(CHeard::Count("download-package", incoming.package), 0);
    if (!c.repair) continue;
    c.repair(*this, incoming);
    m_links.Clear();
    Engine().Activate(true);
    EXPECT_EQ(DownloadOf(incoming.id)->GetStatus(), TDS_CONNECTING);
    EXPECT_EQ(m_links.Count("start-down", incoming.package), 1);
  }
}

TEST_F(EngineErrorPathTest, ATemporaryFileGoneOverARestartEndsInAWriteError) {
  CIncoming incoming;
  ASSERT_EQ(RunLife([&] {
              incoming = StartReceiving({Bytes(100000, 1)}, 0x10);
              std::shared_ptr<CDownloadFile> download = DownloadOf(incoming.id);
              download->OnReplyFile(incoming.files[0]);
              download->OnChunkStart(incoming.files[0].FileID, 0, 65536);
              download->OnChunkReceived(incoming.files[0].FileID, 0, 65536,
                                        reinterpret_cast<const unsigned char*>(incoming.contents[0].data()));
              return std::string();
            }),
            "");
  incoming = CIncoming();
  incoming.package = MakeId(0x10);
  std::filesystem::remove(TempPath(MakeId(0x30)));
  Start();
  TTransferType kind = TT_DOWNLOAD;
  const unsigned long id = Engine().PackageUID2ID(incoming.package, kind);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(DownloadOf(id)->GetStatus(), TDS_FILE_WRITE_ERROR);
  Engine().Activate(true);
  EXPECT_EQ(DownloadOf(id)->GetStatus(), TDS_FILE_WRITE_ERROR);
  EXPECT_EQ(m_links.Count("start-down", incoming.package), 0);
}

// Another name planted, before a restart, at a half-received download's
// data file or state file (or both): nothing is written through it. The name
// starts afresh as a file of its own, the progress it held is fetched again,
// and the download completes with the sender's bytes.
TEST_F(EngineErrorPathTest, AHardLinkPlantedBeforeARestartIsLeftAloneAndTheDownloadCompletes) {
  struct Case {
    const char* name;
    bool dataFile;
    bool stateFile;
  } cases[] = {{"data file", true, false}, {"state file", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectCaseHoldsInChild([&] {
      UseFolders(c.name);
      const std::string contents = Bytes(200000, 7);
      CIncoming incoming;
      const std::string first = RunLife([&] {
        incoming = StartReceiving({contents}, 0x10);
        std::shared_ptr<CDownloadFile> download = DownloadOf(incoming.id);
        download->OnReplyFile(incoming.files[0]);
        download->OnChunkStart(incoming.files[0].FileID, 0, 65536);
        download->OnChunkReceived(incoming.files[0].FileID, 0, 65536,
                                  reinterpret_cast<const unsigned char*>(contents.data()));
        return std::string();
      });
      if (!first.empty()) {
        std::fprintf(stderr, "first life: %s\n", first.c_str());
        return 2;
      }
      const UID package = MakeId(0x10);
      const CFileDetails file = Details(MakeId(0x30), "part0.bin", contents.size());
      struct Planted {
        std::string name, elsewhere, before;
      };
      std::vector<Planted> planted;
      if (c.dataFile) planted.push_back({TempPath(file.FileID), Path("elsewhere.bin"), ""});
      if (c.stateFile)
        planted.push_back({SVTools::FileTools::GetDataFileName(package, "Downloads"), Path("elsewhere.ddt"), ""});
      for (Planted& p : planted) {
        p.before = ReadFileBytes(p.name);
        if (p.before.empty() || ::link(p.name.c_str(), p.elsewhere.c_str()) != 0) return 3;
      }
      Start();
      Engine().Activate(true);
      TTransferType kind = TT_DOWNLOAD;
      const unsigned long id = Engine().PackageUID2ID(package, kind);
      std::shared_ptr<CDownloadFile> download = id == 0 ? nullptr : DownloadOf(id);
      if (!download) return 4;
      const int waiting = download->GetStatus();
      Connect(*download, kSender);
      Deliver(*download, file, contents);
      const int ended = download->GetStatus();
      bool untouched = true;
      for (const Planted& p : planted) untouched = untouched && ReadFileBytes(p.elsewhere) == p.before;
      const bool whole = ReadFileBytes(TempPath(file.FileID)) == contents;
      std::fprintf(stderr, "waiting %d ended %d whole %d others untouched %d\n", waiting, ended, whole, untouched);
      Engine().SetLinks(nullptr);
      return waiting == TDS_CONNECTING && ended == TDS_COMPLETED && whole && untouched ? 0 : 1;
    }));
  }
}

// A download that fails to open its file lets go of its slot at once: a
// download waiting for one starts without waiting for the next heartbeat.
TEST_F(EngineErrorPathTest, AWriteErrorHandsItsSlotOnAtOnce) {
  Settings().m_MaxDownloads = 1;
  Start();
  const CIncoming first = StartReceiving({Bytes(1000, 1)}, 0x10);
  ASSERT_EQ(DownloadOf(first.id)->GetStatus(), TDS_CONNECTED);
  const UID second = MakeId(0x60);
  const unsigned long waiting = Download(second, kSender);
  ASSERT_TRUE(Engine().SleepDownload(waiting));
  ASSERT_EQ(DownloadOf(waiting)->GetStatus(), TDS_SUSPENDED);
  m_links.Clear();
  std::filesystem::create_directory(TempPath(first.files[0].FileID));
  DownloadOf(first.id)->OnReplyFile(first.files[0]);
  EXPECT_EQ(DownloadOf(first.id)->GetStatus(), TDS_FILE_WRITE_ERROR);
  EXPECT_EQ(m_links.Count("start-down", second), 1);
  EXPECT_EQ(DownloadOf(waiting)->GetStatus(), TDS_CONNECTING);
}

// ---- package documents -----------------------------------------------------

// A package document the receiver refuses, or cannot read, or that the
// sender could not send, leaves nothing to fetch: the download ends in an
// error, its session is closed with the reason, and no completion is told.
TEST_F(EngineErrorPathTest, APackageDocumentWithoutAFileListEndsTheDownload) {
  struct Case {
    const char* name;
    std::function<std::string(const UID& package)> document;
    CCloseReason segmentEnd;
    TD_STATUS ended;
    int closeReason;
  } cases[] = {
      {"another package",
       [](const UID&) { return DocumentOf(MakeId(0x71), {Details(MakeId(0x72), "a.txt", 3)}); }, eCloseCompleted,
       TDS_FILE_READ_ERROR, eCloseFileError},
      {"broken", [](const UID&) { return std::string("<?xml version=\"1.0\"?><FilesPackage><UID>"); },
       eCloseCompleted, TDS_FILE_READ_ERROR, eCloseFileError},
      {"not a document", [](const UID&) { return std::string("\x01\x02 plain bytes"); }, eCloseCompleted,
       TDS_FILE_READ_ERROR, eCloseFileError},
      {"lost at the sender", [](const UID&) { return std::string(); }, eCloseFileNotFound, TDS_FILE_NOT_FOUND,
       eCloseFileNotFound},
  };
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UID package = MakeId(seed);
    seed += 0x08;
    const unsigned long id = Download(package, kSender);
    std::shared_ptr<CDownloadFile> download = DownloadOf(id);
    Connect(*download, kSender);
    const std::string document = c.document(package);
    Deliver(*download, Details(package, "package.xml", document.size()), document, 0, c.segmentEnd);
    EXPECT_EQ(download->GetStatus(), c.ended);
    EXPECT_EQ(m_links.Cancels("cancel-down", package), std::vector<int>{c.closeReason});
    EXPECT_EQ(CHeard::Count("download-package", package), 0);
    EXPECT_EQ(CHeard::Count("file-info", package), 0);
    Engine().Activate(true);
    EXPECT_EQ(download->GetStatus(), c.ended);
  }
}

// A document naming files unsafely (a hostile or careless sender) is not
// refused whole: each such file is fetched under a safe spelling, as the
// sender sends it, so the package goes on on both sides.
TEST_F(EngineErrorPathTest, APackageDocumentWithUnsafeNamesGoesOn) {
  Start();
  const UID package = MakeId(0x10);
  const unsigned long id = Download(package, kSender);
  std::shared_ptr<CDownloadFile> download = DownloadOf(id);
  Connect(*download, kSender);
  const std::string document =
      DocumentOf(package, {Details(MakeId(0x70), "../outside.txt", 3), Details(MakeId(0x71), "/etc/x", 3),
                           Details(MakeId(0x72), "tab\tname", 3), Details(MakeId(0x73), "draft..v2.txt", 3)});
  Deliver(*download, Details(package, "package.xml", document.size()), document, 0, eCloseCompleted);
  EXPECT_EQ(CHeard::Count("file-info", package), 4);
  EXPECT_TRUE(m_links.Cancels("cancel-down", package).empty());
  EXPECT_EQ(download->GetStatus(), TDS_CONNECTED);  // asking for the first file
  EXPECT_TRUE(download->WasFileListTransferred());
}

// ---- the sender's controls -------------------------------------------------

// What the sender does to a running upload reaches the receiver's download
// as the events the sender wrote.
TEST_F(EngineErrorPathTest, PauseResumeAndCancelStartedByTheSender) {
  struct Case {
    const char* name;
    std::function<void(CTransferManager&, unsigned long)> act;
    TD_STATUS upload;
    std::vector<int> uploadCloses;
    std::string events;  // codes, in order
    TD_STATUS download;
    std::vector<int> downloadCloses;
    int downloadStarts;
    bool downloadKept;
  } cases[] = {
      {"pause", [](CTransferManager& e, unsigned long id) { EXPECT_TRUE(e.PauseUpload(id, false)); }, TDS_PAUSED,
       {eClosePaused}, "1", TDS_PAUSED_BY_PEER, {eClosePaused}, 0, true},
      {"pause and resume",
       [](CTransferManager& e, unsigned long id) {
         EXPECT_TRUE(e.PauseUpload(id, false));
         EXPECT_TRUE(e.ResumeUpload(id, false));
       },
       TDS_PENDING, {eClosePaused}, "12", TDS_CONNECTING, {eClosePaused}, 1, true},
      {"cancel", [](CTransferManager& e, unsigned long id) { EXPECT_TRUE(e.CancelUpload(id)); }, TDS_REMOVED,
       {eCloseRemoved}, "3", TDS_REMOVED, {eCloseRemoved}, 0, false},
  };
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CShare share = Offer({Bytes(200000, seed)}, kReceiver, seed);
    const CIncoming incoming = StartReceiving({Bytes(200000, seed)}, seed + 0x08);
    seed += 0x40;
    ASSERT_NE(StartSending(share), nullptr);
    ASSERT_EQ(UploadOf(share.id)->GetStatus(), TDS_SENDING);
    std::shared_ptr<CDownloadFile> download = DownloadOf(incoming.id);
    download->OnReplyFile(incoming.files[0]);
    download->OnChunkStart(incoming.files[0].FileID, 0, 65536);
    download->OnChunkReceived(incoming.files[0].FileID, 0, 65536,
                              reinterpret_cast<const unsigned char*>(incoming.contents[0].data()));
    ASSERT_EQ(download->GetStatus(), TDS_RECEIVING);
    m_links.Clear();

    c.act(Engine(), share.id);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), c.upload);
    EXPECT_EQ(m_links.Cancels("cancel-up", share.package), c.uploadCloses);
    std::string codes;
    for (const CSent& sent : m_links.Sent()) {
      if (sent.what != "event" || sent.package != share.package) continue;
      EXPECT_EQ(sent.to, kReceiver);
      const CPeerEvent event = CPeerEvent::Read(sent.text);
      codes += event.m_Code;
      // The receiver's engine gets what the sender wrote, for its package.
      Engine().OnUserMessageRecieved(EventText(incoming.package, event.m_Code, event.m_Value), kSender);
    }
    EXPECT_EQ(codes, c.events);
    EXPECT_EQ(download->GetStatus(), c.download);
    EXPECT_EQ(m_links.Cancels("cancel-down", incoming.package), c.downloadCloses);
    EXPECT_EQ(m_links.Count("start-down", incoming.package), c.downloadStarts);
    TTransferType kind = TT_DOWNLOAD;
    EXPECT_EQ(Engine().PackageUID2ID(incoming.package, kind) != 0, c.downloadKept);
  }
}

// ---- slots -----------------------------------------------------------------

// An incoming session takes an upload slot whatever status its upload
// waited in; with a slot free it is served.
TEST_F(EngineErrorPathTest, AnIncomingSessionTakesASlotWhateverItsUploadWaitedIn) {
  const TD_STATUS waited[] = {TDS_PENDING,      TDS_SUSPENDED,    TDS_PEER_OFFLINE, TDS_NO_FREE_SLOTS,
                              TDS_PENDING_EMAIL, TDS_AWAITING,     TDS_EMAIL_ERROR,  TDS_PAUSED_BY_PEER,
                              TDS_FILE_NOT_FOUND};
  struct Case {
    long long maxUploads;
    EStatus answer;
  } cases[] = {{0, eNoSlot}, {10, eSuccess}};
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    for (TD_STATUS status : waited) {
      SCOPED_TRACE(testing::Message() << "max " << c.maxUploads << ", waited in " << status);
      const CShare share = Offer({Bytes(1000, seed)}, kReceiver, seed);
      seed += 0x04;
      Engine().SetStatus(share.id, status);
      Settings().m_MaxUploads = c.maxUploads;
      CUploadFile* upload = Incoming(kReceiver);
      ASSERT_NE(upload, nullptr);
      EXPECT_EQ(RequestPackage(upload, share.package, kReceiver), eSuccess);
      EXPECT_EQ(RequestFile(upload, share.package, share.files[0]), c.answer);
      Close(upload, eDisconnectByPeer, eCloseNoReason);
    }
  }
}

// A sending upload keeps its slot for its next file; the next upload waits.
TEST_F(EngineErrorPathTest, ASendingUploadKeepsItsSlot) {
  Settings().m_MaxUploads = 1;
  Start();
  const CShare first = Offer({Bytes(100000, 1), Bytes(100, 2)}, kReceiver, 0x10);
  const CShare second = Offer({Bytes(1000, 3)}, kReceiver, 0x20);
  CUploadFile* sending = StartSending(first);
  ASSERT_NE(sending, nullptr);
  CUploadFile* waiting = Incoming(kReceiver);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(RequestPackage(waiting, second.package, kReceiver), eSuccess);
  EXPECT_EQ(RequestFile(waiting, second.package, second.files[0]), eNoSlot);
  EXPECT_EQ(Pull(sending, first.files[0], 50000, 100000), eSuccess);
  EXPECT_EQ(RequestFile(sending, first.package, first.files[1]), eSuccess);
}

// ---- mails -----------------------------------------------------------------

// A notice mail that cannot go out waits in status 12; once the service
// takes it, it goes once and the upload waits for its receiver.
TEST_F(EngineErrorPathTest, AMailThatCouldNotGoOutWaitsAndGoesOnce) {
  struct Case {
    const char* name;
    UID receiver;
    TD_STATUS afterMail;
  } cases[] = {{"to a known receiver", kReceiver, TDS_PEER_OFFLINE}, {"to an address only", UID(), TDS_AWAITING}};
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_links.SetSignedIn(false);
    const CShare share = Offer({Bytes(100, seed)}, c.receiver, seed, "bob@example.org");
    seed += 0x10;
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_PENDING_EMAIL);
    Engine().Activate(true);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_PENDING_EMAIL);
    m_links.SetSignedIn(true);
    m_links.Clear();
    Engine().Activate(true);
    Engine().SendSleepingMails();
    Engine().Activate(true);
    EXPECT_EQ(m_links.Count("mail"), 1);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), c.afterMail);
  }
}

// A receiver's request for a link is forgotten only once it went out. It
// was taken off the stored list before it was handed to the client: a crash
// in between (a pause of a busy machine was enough) lost it, and the
// download waited a day for an answer; one the client could not send was
// lost as well.
TEST_F(EngineErrorPathTest, ALinkRequestIsForgottenOnlyOnceItWentOut) {
  CTransferManager& engine = Start();
  CFileLink link;
  link.m_PackageGuid = MakeId(0x63);
  link.m_FromUserUID = kSender;
  link.m_ToUserUID = m_me;
  link.AddFileInfo(MakeId(0x64), "/s/a.txt", "a.txt", 3);
  const auto stored = [] {
    TPendingDirectLinks direct;
    TPendingUploadLinks uploads;
    CXmlHelper::LoadPendingMessages(direct, uploads);
    return direct.size();
  };
  ASSERT_TRUE(engine.SendFileInfo(kSender, link));
  EXPECT_EQ(m_links.Count("user-id", link.m_PackageGuid), 1);
  EXPECT_EQ(stored(), 1u);

  m_links.SetSignedIn(false);
  engine.OnContactConnectionStateChanged(kSender, true, link.m_PackageGuid);
  EXPECT_EQ(m_links.Count("file-info"), 0);
  EXPECT_EQ(stored(), 1u) << "a request that could not go out was dropped";

  m_links.SetSignedIn(true);
  size_t storedWhileSent = 0;
  m_links.m_beforeFileInfo = [&] { storedWhileSent = stored(); };
  engine.OnContactConnectionStateChanged(kSender, true, link.m_PackageGuid);
  m_links.m_beforeFileInfo = nullptr;
  EXPECT_EQ(m_links.Count("file-info"), 1);
  EXPECT_EQ(storedWhileSent, 1u) << "taken off the disk before it went out";
  EXPECT_EQ(stored(), 0u);
  engine.OnContactConnectionStateChanged(kSender, true, link.m_PackageGuid);
  EXPECT_EQ(m_links.Count("file-info"), 1) << "sent twice";
}

// An offer too big for the service's messages (a hand-written address or a
// long file name) was dropped by the client without a word, and the upload
// waited for a receiver that never heard of it. It fails at once, the status
// the application reads says so, and nothing of it is sent; an offer that
// fits goes out as before.
TEST_F(EngineErrorPathTest, AnOfferTooBigForTheServiceFailsAtOnce) {
  struct Case {
    const char* name;
    UID receiver;
    std::string email;
    std::size_t nameLength;
    bool fits;
  } cases[] = {
      {"a long name to a receiver online", kReceiver, "", 17000, false},
      {"a long address to a receiver offline", kReceiver, std::string(20003, 'e') + "@example.org", 8, false},
      {"a long address to an address only", UID(), std::string(20003, 'e') + "@example.org", 8, false},
      {"a name that fits, online", kReceiver, "", 2000, true},
      {"an address that fits, offline", kReceiver, "bob@example.org", 8, true},
  };
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_links.Clear();
    CFileLink link;
    link.m_PackageGuid = MakeId(seed);
    link.m_FromUserUID = m_me;
    link.m_ToUserUID = c.receiver;
    link.m_ToUserEmail = c.email;
    const std::string path = Path("shared/" + std::to_string(seed) + ".bin");
    WriteFileBytes(path, Bytes(100, seed));
    link.AddFileInfo(MakeId(static_cast<unsigned char>(seed + 1)), path.c_str(),
                     (std::string(c.nameLength, 'n') + ".bin").c_str(), 100);
    seed += 0x10;
    EXPECT_EQ(CTransferManager::OfferFits(link), c.fits);
    const unsigned long id = Engine().AddUploadFile(link);
    ASSERT_NE(id, 0u);
    Engine().AddUploadFileContinue(link, id, !IsZeroUID(c.receiver) && c.email.empty());
    const TD_STATUS status = UploadOf(id)->GetStatus();
    const int sent = m_links.Count("online") + m_links.Count("offline") + m_links.Count("mail");
    if (c.fits) {
      EXPECT_NE(status, TDS_ERROR);
      EXPECT_GT(sent, 0);
    } else {
      EXPECT_EQ(status, TDS_ERROR);
      EXPECT_EQ(sent, 0);
      // A later pass of the engine does not send it either.
      Engine().Activate(true);
      Engine().SendSleepingMails();
      EXPECT_EQ(m_links.Count("online") + m_links.Count("offline") + m_links.Count("mail"), 0);
      EXPECT_EQ(UploadOf(id)->GetStatus(), TDS_ERROR);
    }
  }
  // Offered to a user whose state is asked first: too big, it is not asked,
  // and nothing waits to go out once the answer would come.
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "asked, fits" : "asked, too big");
    m_links.Clear();
    CFileLink link;
    link.m_PackageGuid = MakeId(seed);
    link.m_FromUserUID = m_me;
    link.m_ToUserUID = kReceiver;
    const std::string path = Path("shared/" + std::to_string(seed) + ".bin");
    WriteFileBytes(path, Bytes(100, seed));
    link.AddFileInfo(MakeId(static_cast<unsigned char>(seed + 1)), path.c_str(),
                     (std::string(fits ? 100 : 17000, 'n') + ".bin").c_str(), 100);
    seed += 0x10;
    EXPECT_TRUE(Engine().UploadFileByConnectionState(link, kReceiver));
    EXPECT_EQ(m_links.Count("user-id"), fits ? 1 : 0);
    EXPECT_EQ(Engine().m_PendingUploadLinks.size(), fits ? 1u : 0u);
    Engine().m_PendingUploadLinks.clear();
  }
}

// A folder shared from deep down (three files 15 folders of 242 characters
// deep, each named by its path in the folder) makes a mail notice longer than
// the service's message, and the upload was refused whenever its receiver had
// an address, though a receiver online gets no mail. Only what is sent must
// fit: the notice lists fewer files (its count still says how many there
// are), one that cannot fit even so is left out beside a queued offer, and
// only a receiver known by address alone has no upload without it.
TEST_F(EngineErrorPathTest, ADeepFolderGoesOutWithItsMailNoticeShortened) {
  struct Case {
    const char* name;
    UID receiver;
    bool online;
    std::size_t urlLength;  // the link's URL: in the notice, not in the offer
    bool fits;
    const char* offer;  // the offer that goes out, if any
    bool mailed;
    TD_STATUS status;
  } cases[] = {
      {"online, with an address", kReceiver, true, 60, true, "online", false, TDS_SUSPENDED},
      {"offline, with an address", kReceiver, false, 60, true, "offline", true, TDS_PEER_OFFLINE},
      {"an address only", UID(), false, 60, true, nullptr, true, TDS_AWAITING},
      {"offline, a notice too long without files", kReceiver, false, 17000, true, "offline", false,
       TDS_PEER_OFFLINE},
      {"an address only, a notice too long without files", UID(), false, 17000, false, nullptr, false, TDS_ERROR},
  };
  Start();
  std::string deep = "shared";
  for (int level = 0; level < 15; ++level) deep += "/" + std::to_string(level) + std::string(240, 'f');
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_links.Clear();
    CFileLink link;
    link.m_PackageGuid = MakeId(seed);
    link.m_FromUserUID = m_me;
    link.m_ToUserUID = c.receiver;
    link.m_ToUserEmail = "bob@example.org";
    link.m_URL = "http://127.0.0.1/" + std::string(c.urlLength, 'u');
    TLHANDLE handle = TLCreate();
    TLSetToUserUID(handle, c.receiver.data());
    TLSetToUserEmail(handle, link.m_ToUserEmail.c_str());
    TLSetURL(handle, link.m_URL.c_str());
    for (unsigned char i = 0; i < 3; ++i) {
      const std::string name = deep + "/" + std::to_string(seed) + "-" + std::to_string(i) + ".bin";
      const UID file = MakeId(static_cast<unsigned char>(seed + 1 + i));
      link.AddFileInfo(file, Path(name).c_str(), name.c_str(), 100);
      TLAddFile(handle, file.data(), Path(name).c_str(), name.c_str(), 100);
    }
    seed += 0x10;
    EXPECT_EQ(CTransferManager::OfferFits(link), c.fits);
    EXPECT_EQ(SVSLinkOfferFits(handle), c.fits);
    TLDelete(handle);
    const unsigned long id = Engine().AddUploadFile(link);
    ASSERT_NE(id, 0u);
    Engine().AddUploadFileContinue(link, id, c.online);
    Engine().SendSleepingMails();
    EXPECT_EQ(UploadOf(id)->GetStatus(), c.status);
    for (const char* offer : {"online", "offline"})
      EXPECT_EQ(m_links.Count(offer), c.offer != nullptr && std::string(c.offer) == offer ? 1 : 0) << offer;
    ASSERT_EQ(m_links.Count("mail"), c.mailed ? 1 : 0);
    if (!c.mailed) continue;
    // The notice as written for three files, with the entries that do not
    // fit taken out from the end, and none more.
    std::string mail;
    for (const CSent& sent : m_links.Sent())
      if (sent.what == "mail") mail = sent.text;
    EXPECT_TRUE(VE2Service::CIM2Service::NotificationFitsMessage(mail));
    std::size_t listed = 0;
    for (std::size_t at = mail.find("<File>"); at != std::string::npos; at = mail.find("<File>", at + 1)) ++listed;
    EXPECT_GE(listed, 1u);
    EXPECT_LT(listed, 3u);
    const std::string full = CXmlHelper::CreateFLEmailXml(link);
    EXPECT_NE(full.find("<TotalFiles><![CDATA[3]]></TotalFiles>"), std::string::npos);
    // The notice with its first `files` entries only.
    const auto cutAfter = [&full](std::size_t files) {
      std::size_t from = full.find("<File>");
      for (std::size_t i = 0; i < files && from != std::string::npos; ++i) from = full.find("<File>", from + 1);
      if (from == std::string::npos) return full;
      std::string cut = full;
      return cut.erase(from, full.find("</FilesList>") - from);
    };
    EXPECT_EQ(mail, cutAfter(listed));
    EXPECT_FALSE(VE2Service::CIM2Service::NotificationFitsMessage(cutAfter(listed + 1)));
  }
}

// The service reports a failed notice mail or an error for an upload that
// waits for its receiver: the answers to the sign-in's online checks and the
// heartbeats after it keep showing the report, however soon after the
// sign-in it comes.
TEST_F(EngineErrorPathTest, AReportedFailureOutlastsTheHeartbeat) {
  struct Case {
    const char* name;
    const char* element;
    const char* child;
    TD_STATUS reported;
  } cases[] = {{"mail error", "EmailError", "PackageUID", TDS_EMAIL_ERROR}, {"error", "Error", "UID", TDS_ERROR}};
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CShare share = Offer({Bytes(100, seed)}, UID(), seed);
    seed += 0x10;
    Engine().Activate(true);
    ASSERT_EQ(UploadOf(share.id)->GetStatus(), TDS_AWAITING);
    Engine().OnSysMessage(std::string("<") + c.element + "><" + c.child + ">" +
                          SVTools::StringTools::UID2String(share.package, false) + "</" + c.child + "></" + c.element + ">");
    ASSERT_EQ(UploadOf(share.id)->GetStatus(), c.reported);
    Engine().OnPeerOffline(UID());
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), c.reported);
    Engine().Activate(true);
    Engine().CheckUploads();
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), c.reported);
  }
}

// ---- connection ------------------------------------------------------------

// Disconnecting while an upload sends and a download receives: both peers
// hear it, both sessions close without a word to the peer, and both
// transfers show the peer offline; back online they go on.
TEST_F(EngineErrorPathTest, ADisconnectWhileTransfersRunTellsThePeersAndTheyGoOnAfter) {
  Start();
  const CShare share = Offer({Bytes(200000, 1)}, kReceiver, 0x10);
  const CIncoming incoming = StartReceiving({Bytes(200000, 2)}, 0x30);
  CUploadFile* upload = StartSending(share);
  ASSERT_NE(upload, nullptr);
  std::shared_ptr<CDownloadFile> download = DownloadOf(incoming.id);
  download->OnReplyFile(incoming.files[0]);
  download->OnChunkStart(incoming.files[0].FileID, 0, 65536);
  download->OnChunkReceived(incoming.files[0].FileID, 0, 65536,
                            reinterpret_cast<const unsigned char*>(incoming.contents[0].data()));
  m_links.Clear();

  Engine().Disconnect();
  EXPECT_EQ(m_links.Cancels("cancel-up", share.package), std::vector<int>{eCloseLocal});
  EXPECT_EQ(m_links.Cancels("cancel-down", incoming.package), std::vector<int>{eCloseLocal});
  EXPECT_EQ(m_links.Events('6', share.package), 1);
  EXPECT_EQ(m_links.Events('6', incoming.package), 1);
  Close(upload, eDisconnectLocal, eCloseLocal);
  Close(download.get(), eDisconnectLocal, eCloseLocal);
  EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_PEER_OFFLINE);
  EXPECT_EQ(download->GetStatus(), TDS_PEER_OFFLINE);
  Engine().OnConnectionStateChange(VE2Service::eDisconnected);
  Engine().Activate(true);
  EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_PEER_OFFLINE);

  m_links.Clear();
  Engine().Connect();
  Engine().OnConnectionStateChange(VE2Service::eConnected);
  Engine().OnLoginReply(true);
  EXPECT_EQ(m_links.Events('5', share.package), 1);
  EXPECT_EQ(m_links.Events('5', incoming.package), 1);
  Engine().OnUserMessageRecieved(EventText(incoming.package, '5'), kSender);
  EXPECT_EQ(download->GetStatus(), TDS_CONNECTING);
  EXPECT_EQ(m_links.Count("start-down", incoming.package), 1);
  Engine().OnUserMessageRecieved(EventText(share.package, '5'), kReceiver);
  Engine().Activate(true);
  EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_PENDING);
}

// A download started while the service is away starts once it is back.
TEST_F(EngineErrorPathTest, ADownloadAddedWhileOfflineStartsOnceSignedIn) {
  Start();
  Engine().OnConnectionStateChange(VE2Service::eDisconnected);
  m_links.Clear();
  const UID package = MakeId(0x10);
  const unsigned long id = Download(package, kSender);
  EXPECT_EQ(DownloadOf(id)->GetStatus(), TDS_CONNECTING);
  EXPECT_EQ(m_links.Count("start-down", package), 0);
  Engine().OnConnectionStateChange(VE2Service::eConnecting);
  Engine().OnConnectionStateChange(VE2Service::eConnected);
  EXPECT_EQ(m_links.Count("start-down", package), 1);
  Engine().Activate(true);
  EXPECT_EQ(m_links.Count("start-down", package), 1);
}

// ---- sessions that come back, and sessions that never come --------------

// A receiver may fetch a package it already has again: it is served from
// its start and completes again; a user with no upload is still refused.
TEST_F(EngineErrorPathTest, ACompletedUploadIsServedAgainToItsReceiverOnly) {
  Start();
  const CShare share = Offer({Bytes(70000, 1), Bytes(500, 2)}, kReceiver, 0x10);
  CUploadFile* upload = Incoming(kReceiver);
  ASSERT_NE(upload, nullptr);
  ASSERT_EQ(FetchAll(upload, share, kReceiver), eSuccess);
  Close(upload, eDisconnectByPeer, eCloseCompleted);
  ASSERT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);

  EXPECT_EQ(Incoming(kStranger), nullptr);
  upload = Incoming(kReceiver);
  ASSERT_NE(upload, nullptr);
  CFileDetails details;
  ASSERT_EQ(RequestPackage(upload, share.package, kReceiver, &details), eSuccess);
  EXPECT_EQ(UploadOf(share.id)->GetTransferedSize(), 0u);
  ASSERT_EQ(FetchAll(upload, share, kReceiver), eSuccess);
  Close(upload, eDisconnectByPeer, eCloseCompleted);
  EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);
  EXPECT_EQ(UploadOf(share.id)->GetTransferedSize(), 70500u);
  EXPECT_EQ(CHeard::Count("upload-file", share.package), 4);
  EXPECT_EQ(CHeard::Count("upload-package", share.package), 2);
}

// One requester of an offer to whoever asks letting go ends its transfer;
// the share stays, on disk too, for the next requester. An upload offered
// to a named receiver goes with that receiver's cancel.
TEST_F(EngineErrorPathTest, OneRequesterLettingGoOfAnOpenOfferLeavesTheShare) {
  struct Case {
    const char* name;
    UID offeredTo;
    bool sendsCancel;
    bool closesRemoved;
    bool kept;
  } cases[] = {
      {"open offer, cancel event", UID(), true, false, true},
      {"open offer, session closed as removed", UID(), false, true, true},
      {"open offer, both", UID(), true, true, true},
      {"named receiver, cancel event", kReceiver, true, false, false},
  };
  Start();
  unsigned char seed = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CShare share = Offer({Bytes(100000, seed)}, c.offeredTo, seed);
    seed += 0x10;
    const UID first = IsZeroUID(c.offeredTo) ? kStranger : kReceiver;
    CUploadFile* upload = Incoming(first);
    ASSERT_NE(upload, nullptr);
    CFileDetails details;
    ASSERT_EQ(RequestPackage(upload, share.package, first, &details), eSuccess);
    ASSERT_EQ(Pull(upload, share.package, 0, details.fileSize), eSuccess);
    ASSERT_EQ(RequestFile(upload, share.package, share.files[0]), eSuccess);
    ASSERT_EQ(Pull(upload, share.files[0], 0, 65536), eSuccess);
    m_links.Clear();
    if (c.sendsCancel) Engine().OnUserMessageRecieved(EventText(share.package, '3'), first);
    if (c.closesRemoved) Close(upload, eDisconnectByPeer, eCloseRemoved);
    if (c.sendsCancel) EXPECT_EQ(m_links.Cancels("cancel-up", share.package), std::vector<int>{eCloseRemoved});

    TTransferType kind = TT_UPLOAD;
    EXPECT_EQ(Engine().PackageUID2ID(share.package, kind) == share.id, c.kept);
    EXPECT_EQ(FileExists(SVTools::FileTools::GetXmlFileName(share.package, "Uploads")), c.kept);
    EXPECT_EQ(FileExists(SVTools::FileTools::GetDataFileName(share.package, "Uploads")), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_AWAITING);
    const UID next = MakeId(0xE0);
    CUploadFile* again = Incoming(next);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(FetchAll(again, share, next), eSuccess);
    Close(again, eDisconnectByPeer, eCloseCompleted);
    EXPECT_EQ(UploadOf(share.id)->GetStatus(), TDS_COMPLETED);
  }
}

// An incoming session's upload object that no session ever takes (a set-up
// the transport refused) is freed after the time-out, so incoming sessions
// are not refused for good; one a session holds never is.
TEST_F(EngineErrorPathTest, UploadObjectsNoSessionTookAreFreedAfterATimeOut) {
  struct Case {
    const char* name;
    bool attach;
    unsigned int timeout;
    bool nextAccepted;
  } cases[] = {
      {"never taken, young", false, CTransferManager::kPlaceholderTimeout, false},
      {"never taken, timed out", false, 0, true},
      {"held by sessions, timed out", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectCaseHoldsInChild([&] {
      // Each case in an engine and folders of its own.
      UseFolders(c.name);
      Start();
      Offer({Bytes(10, 1)}, kReceiver, 0x10);
      Engine().SetPlaceholderTimeout(c.timeout);
      unsigned int context = 1;
      for (; context <= 200; ++context) {
        if (!Engine().OnConnectionReq(CMsgAddr(7), kReceiver, context)) _exit(3);
        IUploadCallback* upload = Engine().OnInitiateUpload(context);
        if (upload == nullptr) break;
        if (c.attach) upload->OnAttachedSession();
      }
      const bool accepted = context > 200;
      Engine().SetLinks(nullptr);
      return accepted == c.nextAccepted ? 0 : 1;
    }));
  }
}

// ---- locks -------------------------------------------------------------------

// Every engine operation behind the C interface waits while another thread
// holds the engine lock.
TEST_F(EngineErrorPathTest, OperationsWaitForTheEngineLock) {
  Start();
  const CShare share = Offer({Bytes(10, 1)}, kReceiver, 0x10);
  CFileLink link;
  link.m_PackageGuid = share.package;
  link.m_ToUserUID = kReceiver;
  link.m_ToUserEmail = "bob@example.org";
  struct Case {
    const char* name;
    std::function<void(CTransferManager&)> run;
  } cases[] = {
      {"active uploads", [](CTransferManager& e) { e.GetUploadsCount(); }},
      {"active downloads", [](CTransferManager& e) { e.GetDownloadsCount(); }},
      {"mail or sleep", [&](CTransferManager& e) { e.SendEmailFromLinkAndSleepIfNot(link); }},
      {"sleeping mails", [](CTransferManager& e) { e.SendSleepingMails(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> held, release;
    std::future<void> released = release.get_future();
    std::thread holder([&] {
      CEngineGuard guard;
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    std::future<void> done = std::async(std::launch::async, [&] { c.run(Engine()); });
    // While the lock is held the operation must not finish; no wait here
    // can make a locked one pass.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    release.set_value();
    holder.join();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

// ---- restarts ----------------------------------------------------------------

// A restart after every final status brings the transfer back as it ended:
// completed ones stay completed and quiet, removed ones stay gone, and ones
// that ended in a file error are offered or fetched again.
TEST_F(EngineErrorPathTest, ARestartAfterAFinalStatusBringsTheTransferBackAsItEnded) {
  struct Case {
    const char* name;
    bool upload;
    // The first life: gets the transfer of package 0x10 to its end.
    std::function<std::string(EngineErrorPathTest&)> life;
    int status;      // after the restart and a heartbeat; -1: gone
    int starts;      // data sessions the download starts
  };
  auto share = [](EngineErrorPathTest& t) { return t.Offer({Bytes(100000, 1), Bytes(50, 2)}, kReceiver, 0x10); };
  // Serves the share with one file spoilt; "" when it ended in `ended`.
  auto sendUntil = [share](EngineErrorPathTest& t, std::function<void(const CShare&)> spoil, CCloseReason end,
                           TD_STATUS ended) -> std::string {
    const CShare offered = share(t);
    spoil(offered);
    CUploadFile* upload = t.Incoming(kReceiver);
    if (upload == nullptr) return "refused";
    t.FetchAll(upload, offered, kReceiver);
    t.Close(upload, eDisconnectByPeer, end);
    const int status = t.UploadOf(offered.id)->GetStatus();
    return status == ended ? "" : "ended in " + std::to_string(status);
  };
  auto receive = [](EngineErrorPathTest& t) { return t.StartReceiving({Bytes(100000, 1), Bytes(50, 2)}, 0x10); };
  // Receives file 1; the sender ends file 2 with `end`.
  auto receiveUntil = [receive](EngineErrorPathTest& t, CCloseReason end) {
    const CIncoming incoming = receive(t);
    t.DeliverFile(incoming, 0);
    t.Deliver(*t.DownloadOf(incoming.id), incoming.files[1], "", 0, end);
    return std::string();
  };
  const Case cases[] = {
      {"upload completed", true,
       [&](EngineErrorPathTest& t) { return sendUntil(t, [](const CShare&) {}, eCloseCompleted, TDS_COMPLETED); },
       TDS_COMPLETED, 0},
      {"upload file missing", true,
       [&](EngineErrorPathTest& t) {
         return sendUntil(t, [](const CShare& s) { std::filesystem::remove(s.paths[1]); }, eCloseFileNotFound,
                          TDS_FILE_NOT_FOUND);
       },
       TDS_PENDING, 0},
      {"upload file unreadable", true,
       [&](EngineErrorPathTest& t) {
         return sendUntil(t, [](const CShare& s) { WriteFileBytes(s.paths[1], ""); }, eCloseFileError,
                          TDS_FILE_READ_ERROR);
       },
       TDS_PENDING, 0},
      {"upload cancelled by its receiver", true,
       [&](EngineErrorPathTest& t) {
         const CShare offered = share(t);
         t.Engine().OnUserMessageRecieved(EventText(offered.package, '3'), kReceiver);
         return std::string();
       },
       -1, 0},
      {"upload cancelled here", true,
       [&](EngineErrorPathTest& t) {
         t.Engine().CancelUpload(share(t).id);
         return std::string();
       },
       -1, 0},
      {"download completed", false,
       [&](EngineErrorPathTest& t) {
         const CIncoming incoming = receive(t);
         t.DeliverFile(incoming, 0);
         t.DeliverFile(incoming, 1);
         return t.DownloadOf(incoming.id)->GetStatus() == TDS_COMPLETED ? "" : "not completed";
       },
       TDS_COMPLETED, 0},
      {"download file missing at the sender", false,
       [&](EngineErrorPathTest& t) { return receiveUntil(t, eCloseFileNotFound); }, TDS_CONNECTING, 1},
      {"download file unreadable at the sender", false,
       [&](EngineErrorPathTest& t) { return receiveUntil(t, eCloseFileError); }, TDS_CONNECTING, 1},
      {"download cancelled by its sender", false,
       [&](EngineErrorPathTest& t) {
         receive(t);
         t.Engine().OnUserMessageRecieved(EventText(MakeId(0x10), '3'), kSender);
         return std::string();
       },
       -1, 0},
      {"download cancelled here", false,
       [&](EngineErrorPathTest& t) {
         t.Engine().CancelDownload(receive(t).id);
         return std::string();
       },
       -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectCaseHoldsInChild([&] {
      // Both lives of a case in a process and folders of their own.
      UseFolders(c.name);
      const std::string first = RunLife([&] { return c.life(*this); });
      if (!first.empty()) {
        std::fprintf(stderr, "first life: %s\n", first.c_str());
        _exit(2);
      }
      Start();
      Engine().Activate(true);
      Engine().Activate(true);
      const UID package = MakeId(0x10);
      TTransferType kind = c.upload ? TT_UPLOAD : TT_DOWNLOAD;
      const unsigned long id = Engine().PackageUID2ID(package, kind);
      const int status = id == 0 ? -1 : Engine().GetStatus(id);
      const int starts = m_links.Count("start-down", package);
      const int told = m_links.Count("event", package);
      const int heard = CHeard::Count(c.upload ? "upload-package" : "download-package", package);
      std::fprintf(stderr, "status %d starts %d events %d completions %d\n", status, starts, told, heard);
      Engine().SetLinks(nullptr);
      const bool quiet = told == 0 && heard == 0;
      return status == c.status && starts == c.starts && quiet ? 0 : 1;
    }));
  }
}

// A transfer link reaches the application only from the user it names as its
// sender; a link without a sender is left to the application to judge.
std::vector<std::string> g_linksHeard;
void OnLinkHeard(const char* link) { g_linksHeard.push_back(link); }

TEST_F(EngineErrorPathTest, ATransferLinkIsTakenOnlyFromItsSender) {
  CTransferManager& engine = Start();
  SVSRegisterTransferLinkRecievedCallback(OnLinkHeard);
  CFileLink link;
  link.m_PackageGuid = MakeId(0x61);
  link.m_FromUserUID = kSender;
  link.m_ToUserUID = m_me;
  link.AddFileInfo(MakeId(0x62), "/s/a.txt", "a.txt", 3);
  CFileLink anonymous = link;
  anonymous.m_FromUserUID = UID();
  struct {
    const char* name;
    UID from;
    std::string text;
    bool heard;
  } cases[] = {
      {"from its sender", kSender, link.ToStringFull(), true},
      {"from another user", kStranger, link.ToStringFull(), false},
      {"naming no sender", kStranger, anonymous.ToStringFull(), true},
  };
  for (const auto& c : cases) {
    g_linksHeard.clear();
    engine.OnOnlineMessageRecieved(c.from, 1, c.text);
    EXPECT_EQ(g_linksHeard.size(), c.heard ? 1u : 0u) << c.name;
    if (c.heard && !g_linksHeard.empty()) EXPECT_EQ(g_linksHeard[0], c.text) << c.name;
  }
  SVSRegisterTransferLinkRecievedCallback(nullptr);
}

}  // namespace
}  // namespace engine_rig

namespace engine_rig {
namespace {

void SetModified(const std::string& path, time_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A change of a source that keeps its size: every byte from 70000 on inverted.
void Overwrite(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  for (std::size_t i = 70000; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
  WriteFileBytes(path, bytes);
}

// The file beside an upload's state that records its files' versions.
std::string VersionsFileOf(const UID& package) {
  const std::string state = SVTools::FileTools::GetDataFileName(package, "Uploads");
  return state.substr(0, state.size() - 4) + ".src";
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DROVANA_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DROVANA_TEST_SANITIZED 1
#endif

// The process's peak resident memory so far.
long long PeakMemoryKiB() {
  long long kib = -1;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
    std::fclose(status);
  }
  return kib;
}

// A versions file whose second line runs on for gigabytes (sparse: it takes
// no room on the disk), and a process that may take 1 GiB more address
// space at most (not under a sanitizer, which reserves far more).
void WriteHugeLineAndCapMemory(const std::string& versions) {
  WriteFileBytes(versions, "source versions 1\n");
  if (truncate(versions.c_str(), 4LL << 30) != 0) _exit(5);
#ifndef DROVANA_TEST_SANITIZED
  unsigned long long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t cap = static_cast<rlim_t>(pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE))) + (1ULL << 30);
  const rlimit limit = {cap, cap};
  if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(6);
#endif
}

// The sender dies with the first chunk of a file sent (nothing ends the
// upload on the way out) and starts again; the receiver asks for the rest.
// The version the first chunk came from is recorded: untouched, the source
// goes on whatever its time says; changed, however it is dated, it is
// refused as changed. A versions file a crash or another program spoilt,
// or none at all (an upload stored before there were any), loads, and the
// upload goes by the package document's time as before.
TEST_F(EngineErrorPathTest, ARestartTakesTheVersionThatWasBeingSent) {
  const time_t now = time(nullptr);
  struct Case {
    const char* name;
    time_t dated;  // the source's time when it is offered
    // Between the two lives: the source, the upload's versions file.
    std::function<void(const std::string&, const std::string&)> between;
    EStatus rest;  // the answer to the rest of the file
    TD_FILE_PROBLEM problem;
  };
  const Case cases[] = {
      {"untouched, dated a day ahead", now + 86400, [](const std::string&, const std::string&) {}, eSuccess, TDP_NONE},
      {"changed, still dated ahead", now + 86400,
       [&](const std::string& source, const std::string&) {
         Overwrite(source);
         SetModified(source, now + 90000);
       },
       eOutOfSync, TDP_CHANGED},
      {"changed and dated back before the upload", now + 86400,
       [&](const std::string& source, const std::string&) {
         Overwrite(source);
         SetModified(source, now - 86400);
       },
       eOutOfSync, TDP_CHANGED},
      {"untouched, a replace of the versions file cut short beside it", now + 86400,
       [](const std::string&, const std::string& versions) { WriteFileBytes(versions + ".tmp", "source vers"); },
       eSuccess, TDP_NONE},
      {"untouched, the versions file cut in its line", now - 60,
       [](const std::string&, const std::string& versions) {
         WriteFileBytes(versions, ReadFileBytes(versions).substr(0, 30));
       },
       eSuccess, TDP_NONE},
      {"untouched, a versions file of another kind", now - 60,
       [](const std::string&, const std::string& versions) { WriteFileBytes(versions, std::string(5000, '\xff')); },
       eSuccess, TDP_NONE},
      {"untouched, a versions file of one line of gigabytes", now - 60,
       [](const std::string&, const std::string& versions) { WriteHugeLineAndCapMemory(versions); }, eSuccess,
       TDP_NONE},
      {"untouched, no versions file", now - 60,
       [](const std::string&, const std::string& versions) { std::filesystem::remove(versions); }, eSuccess,
       TDP_NONE},
      {"changed, no versions file", now - 60,
       [&](const std::string& source, const std::string& versions) {
         std::filesystem::remove(versions);
         Overwrite(source);
       },
       eOutOfSync, TDP_CHANGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectCaseHoldsInChild([&] {
      UseFolders(c.name);
      CShare share;
      FirstLifeDiesAfter([&] {
        share = Offer({Bytes(200000, 3)}, kReceiver, 0x10);
        SetModified(share.paths[0], c.dated);
        return SendFirstChunk(share) == nullptr ? std::string("the first chunk did not go") : std::string();
      });
      // The share's description, as the first life made it.
      share.package = MakeId(0x10);
      const std::string versions = VersionsFileOf(share.package);
      if (!FileExists(versions)) {
        std::fprintf(stderr, "no versions file %s\n", versions.c_str());
        _exit(3);
      }
      const std::string source = Path("shared/16-file0.bin");
      if (!FileExists(source)) {
        std::fprintf(stderr, "no source %s\n", source.c_str());
        _exit(4);
      }
      c.between(source, versions);
      // Loading the upload takes little memory, whatever its files hold.
      const long long before = PeakMemoryKiB();
      Start();
      const long long grown = PeakMemoryKiB() - before;
      if (grown > (256 << 10)) {
        std::fprintf(stderr, "loading took %lld KiB more\n", grown);
        _exit(7);
      }
      TTransferType kind = TT_UPLOAD;
      const unsigned long id = Engine().PackageUID2ID(share.package, kind);
      CUploadFile* upload = Incoming(kReceiver);
      CFileDetails details;
      const EStatus asked = upload == nullptr ? eFail : RequestPackage(upload, share.package, kReceiver, &details);
      const UID file = MakeId(0x10 + 0x20);
      const EStatus requested = asked == eSuccess ? RequestFile(upload, share.package, file, &details) : asked;
      const EStatus rest = requested == eSuccess ? Pull(upload, file, 65536, 200000) : requested;
      const int problem = id == 0 ? -1 : Engine().GetFileProblem(id, file);
      std::fprintf(stderr, "request %d rest %d problem %d\n", static_cast<int>(requested), static_cast<int>(rest),
                   problem);
      Engine().SetLinks(nullptr);
      return rest == c.rest && problem == c.problem ? 0 : 1;
    }));
  }
}

// A line of the versions file for this file as the disk has it now.
std::string VersionLine(const UID& file, const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return "no " + path;
  std::string line;
  for (unsigned char c : file) line += SVTools::char2hex(static_cast<char>(c));
  return line + " " + std::to_string(info.st_size) + " " +
         std::to_string(static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec) + "\n";
}

bool SameFile(int held, const std::string& path) {
  struct stat open, named;
  return fstat(held, &open) == 0 && stat(path.c_str(), &named) == 0 && open.st_ino == named.st_ino &&
         open.st_dev == named.st_dev;
}

// The receiver asks for the package: the version of every file goes to the
// disk in one write then, before a byte of any file can leave, and sending
// the files writes nothing more. A file changed after that has its new
// version written on its own before its first bytes leave.
TEST_F(EngineErrorPathTest, APackagesVersionsGoToTheDiskInOneWriteBeforeItsFirstByte) {
  Start();
  const CShare share =
      Offer({Bytes(200000, 1), Bytes(200000, 2), Bytes(200000, 3), Bytes(200000, 4)}, kReceiver, 0x10);
  const std::string versions = VersionsFileOf(share.package);
  CUploadFile* upload = Incoming(kReceiver);
  ASSERT_NE(upload, nullptr);
  CFileDetails details;
  ASSERT_EQ(RequestPackage(upload, share.package, kReceiver, &details), eSuccess);
  std::string expected = "source versions 1\n";
  for (std::size_t i = 0; i < share.files.size(); ++i) expected += VersionLine(share.files[i], share.paths[i]);
  EXPECT_EQ(ReadFileBytes(versions), expected);
  // Held open: a file written in its place has an inode of its own.
  const int held = open(versions.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(Pull(upload, share.package, 0, details.fileSize), eSuccess);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(RequestFile(upload, share.package, share.files[i], &details), eSuccess);
    ASSERT_EQ(Pull(upload, share.files[i], 0, details.fileSize), eSuccess);
  }
  EXPECT_TRUE(SameFile(held, versions)) << "sending the files wrote the versions file again";
  close(held);

  WriteFileBytes(share.paths[2], Bytes(200000, 9));
  SetModified(share.paths[2], time(nullptr) + 100);
  ASSERT_EQ(RequestFile(upload, share.package, share.files[2], &details), eSuccess);
  ASSERT_EQ(Pull(upload, share.files[2], 0, 65536), eSuccess);
  EXPECT_NE(ReadFileBytes(versions).find(VersionLine(share.files[2], share.paths[2])), std::string::npos)
      << ReadFileBytes(versions);
  ASSERT_EQ(Pull(upload, share.files[2], 65536, 200000), eSuccess);
  ASSERT_EQ(RequestFile(upload, share.package, share.files[3], &details), eSuccess);
  EXPECT_EQ(Pull(upload, share.files[3], 0, details.fileSize), eSuccess);
}

// The sender dies with part of two files sent: one whose version was
// recorded with the package's, one changed after that and recorded on its
// own. After the restart each goes on only from the very version it was
// sent from; a file not yet begun goes whole, whatever it is now.
TEST_F(EngineErrorPathTest, ARestartTakesEachFilesVersionRecordedForThePackage) {
  const time_t now = time(nullptr);
  struct Case {
    const char* name;
    std::function<void(const std::vector<std::string>&)> between;  // the sources between the two lives
    EStatus rest[3];  // the answers to the rest of files 0 and 1, and to the whole of file 2
  };
  const Case cases[] = {
      {"untouched", [](const std::vector<std::string>&) {}, {eSuccess, eSuccess, eSuccess}},
      {"the file recorded with the package changed",
       [&](const std::vector<std::string>& paths) {
         Overwrite(paths[0]);
         SetModified(paths[0], now - 30);
       },
       {eOutOfSync, eSuccess, eSuccess}},
      {"the file recorded on its own changed and dated back",
       [&](const std::vector<std::string>& paths) {
         Overwrite(paths[1]);
         SetModified(paths[1], now - 86400);
       },
       {eSuccess, eOutOfSync, eSuccess}},
      {"the file not begun changed",
       [&](const std::vector<std::string>& paths) {
         Overwrite(paths[2]);
         SetModified(paths[2], now + 86400);
       },
       {eSuccess, eSuccess, eSuccess}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectCaseHoldsInChild([&] {
      UseFolders(c.name);
      CShare share;
      FirstLifeDiesAfter([&] {
        share = Offer({Bytes(200000, 3), Bytes(200000, 4), Bytes(200000, 5)}, kReceiver, 0x10);
        for (const std::string& path : share.paths) SetModified(path, now - 60);
        CUploadFile* upload = SendFirstChunk(share);
        if (upload == nullptr)
          return std::string("the first chunk of file 0 did not go");
        CFileDetails details;
        WriteFileBytes(share.paths[1], Bytes(200000, 6));
        SetModified(share.paths[1], now + 3600);
        if (RequestFile(upload, share.package, share.files[1], &details) != eSuccess ||
            Pull(upload, share.files[1], 0, 65536) != eSuccess)
          return std::string("the first chunk of file 1 did not go");
        return std::string();
      });
      std::vector<std::string> paths;
      for (int i = 0; i < 3; ++i) paths.push_back(Path("shared/16-file" + std::to_string(i) + ".bin"));
      c.between(paths);
      Start();
      const UID package = MakeId(0x10);
      CUploadFile* upload = Incoming(kReceiver);
      CFileDetails details;
      if (upload == nullptr || RequestPackage(upload, package, kReceiver, &details) != eSuccess) _exit(3);
      int failed = 0;
      for (int i = 0; i < 3; ++i) {
        const UID file = MakeId(static_cast<unsigned char>(0x10 + 0x20 + i));
        EStatus rest = RequestFile(upload, package, file, &details);
        if (rest == eSuccess) rest = Pull(upload, file, i < 2 ? 65536 : 0, 200000);
        std::fprintf(stderr, "file %d: rest %d\n", i, static_cast<int>(rest));
        if (rest != c.rest[i]) ++failed;
      }
      Engine().SetLinks(nullptr);
      return failed;
    }));
  }
}

// Nothing the engine writes goes through a link found at the name it
// writes: a file elsewhere stays as it was, and none is made there.
TEST_F(EngineErrorPathTest, NoWriteGoesThroughALinkAtItsName) {
  struct Case {
    const char* name;
    bool targetExists;
    // The name the link is put at, once the share or download exists (or
    // before, with `early`).
    std::function<std::string(const UID& package, const UID& file)> at;
    bool early;
    bool download;
  };
  const Case cases[] = {
      {"the versions file's temporary name, to a file", true,
       [](const UID& package, const UID&) { return VersionsFileOf(package) + ".tmp"; }, false, false},
      {"the versions file's temporary name, to no file", false,
       [](const UID& package, const UID&) { return VersionsFileOf(package) + ".tmp"; }, false, false},
      {"an upload's state file, to a file", true,
       [](const UID& package, const UID&) { return SVTools::FileTools::GetDataFileName(package, "Uploads"); }, true,
       false},
      {"an upload's state file, to no file", false,
       [](const UID& package, const UID&) { return SVTools::FileTools::GetDataFileName(package, "Uploads"); }, true,
       false},
      {"a download's file, to a file", true, [this](const UID&, const UID& file) { return TempPath(file); }, false,
       true},
      {"a download's file, to no file", false, [this](const UID&, const UID& file) { return TempPath(file); }, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectCaseHoldsInChild([&] {
      UseFolders(c.name);
      Start();
      const std::string target = Path("elsewhere/precious");
      std::filesystem::create_directories(Path("elsewhere"));
      if (c.targetExists) WriteFileBytes(target, "precious");
      const UID package = MakeId(0x10);
      const UID file = MakeId(0x30);
      auto plant = [&] {
        const std::string at = c.at(package, file);
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        return symlink(target.c_str(), at.c_str()) == 0;
      };
      if (c.early && !plant()) _exit(3);
      if (c.download) {
        const CIncoming incoming = StartReceiving({Bytes(100000, 1)}, 0x10);
        if (!plant()) _exit(3);
        DeliverFile(incoming, 0);
      } else {
        const CShare share = Offer({Bytes(200000, 1)}, kReceiver, 0x10);
        if (!c.early && !plant()) _exit(3);
        if (SendFirstChunk(share) == nullptr) _exit(4);
      }
      Engine().SetLinks(nullptr);
      const bool untouched = c.targetExists ? ReadFileBytes(target) == "precious" : !FileExists(target);
      std::fprintf(stderr, "the file elsewhere is %s\n", untouched ? "untouched" : "written");
      return untouched ? 0 : 1;
    }));
  }
}

}  // namespace
}  // namespace engine_rig
