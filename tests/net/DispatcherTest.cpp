// The dispatcher loop over real descriptors, run against both poll
// back-ends.

#include "net/Dispatcher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "sti/Thread.h"

using nettest::RawPollable;
using nettest::StreamPair;
using sti::CDispatcher;
using sti::IBaseSockEventHandler;
using sti::Time;
using sti::TimeDiff;
using STI_OS::internal::EPollKind;

namespace {

typedef std::vector<std::string> Log;

// Logs every notification; the log outlives the handler.
class Recorder : public sti::CSocketAttachedEventHandler<RawPollable> {
 public:
  Recorder(std::shared_ptr<Log> log, std::string name) : m_log(std::move(log)), m_name(std::move(name)) {}
  // The log is held by a shared pointer, so a test can still read this entry after the recorder is
  // gone.
  ~Recorder() override { note("destroyed"); }

  EStatus notifySocketAttach() override { return note("attach"), eSuccess; }
  // The reason is logged as a number. The tests below see 0 for an unregistration with notice, 1
  // for a changed handler, 2 for a failing handler and 3 for a closing dispatcher.
  EStatus notifySocketDetach(DetachReason reason) override {
    return note("detach" + std::to_string(reason)), eSuccess;
  }
  EStatus notifySocketDeleted() override { return note("deleted"), deletedResult; }
  EStatus notifySocketConnected() override { return note("connected"), eSuccess; }
  // Logs first, then lets onInput replace the rest entirely. Otherwise it reads at most 4096 bytes
  // per call and answers inputResult, which the dispatcher takes as the decision whether to go on
  // reading, pause or detach.
  EStatus HandleInput() override {
    note("input");
    if (onInput) return onInput();
    if (consume) {
      unsigned char buffer[4096];
      unsigned long count = 0;
      EStatus st = getSocket()->Read(sizeof buffer, buffer, count);
      // A failed read, the end of the stream included, is handed to the dispatcher as the
      // handler's own result and so takes the detach and error path.
      if (st != eSuccess) return st;
      received.append(reinterpret_cast<char*>(buffer), count);
    }
    return inputResult;
  }
  EStatus HandleOutput() override {
    note("output");
    if (onOutput) return onOutput();
    return outputResult;
  }
  // The entry is logged before onTimer runs, so a callback that rearms the timer sees its own
  // firing already counted.
  EStatus HandleTimeoutEvent(const Time&, int id) override {
    note("timer" + std::to_string(id));
    if (onTimer) onTimer(id);
    return eSuccess;
  }
  EStatus HandleError(EStatus st) override { return note("error" + std::to_string(st)), eSuccess; }

  // Entries have the form name:event, such as a:input, so one log can show the order of events
  // across several handlers.
  void note(const std::string& what) { m_log->push_back(m_name + ":" + what); }

  // eSuccess lets the dispatcher delete the recorder along with its socket; another value leaves
  // the recorder to the test.
  EStatus deletedResult = eSuccess;
  EStatus inputResult = eSuccess;
  EStatus outputResult = eNoMoreData;
  // When false, the input stays in the socket and only inputResult decides what happens.
  bool consume = true;
  std::string received;
  // When set, it takes over the reading and the result; consume, received and inputResult are then
  // left out.
  std::function<EStatus()> onInput;
  std::function<EStatus()> onOutput;
  std::function<void(int)> onTimer;

 private:
  std::shared_ptr<Log> m_log;
  std::string m_name;
};

// Lives outside the dispatcher's ownership: the tests create it and must keep it alive, or let its
// destruction cancel the timers. Firings are logged without an id, cancellations with one.
class TimerUser : public sti::ITimeEventHandler {
 public:
  explicit TimerUser(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
  EStatus HandleTimeout(int id, const Time&, void*) override {
    m_log->push_back("timeout");
    return eSuccess;
  }
  // Also called when a one-shot timer ends normally, not just when one is cancelled early.
  EStatus HandleCancelEvent(int id, void*) override {
    m_log->push_back("cancel" + std::to_string(id));
    return eSuccess;
  }

 private:
  std::shared_ptr<Log> m_log;
};

// Gives the suffix of each test's name, so runs can be picked by back-end, for example with a
// filter ending in /poll.
const char* kindName(const ::testing::TestParamInfo<EPollKind>& info) {
  return info.param == STI_OS::internal::eKindPoll ? "poll" : "select";
}

// Deferred work that logs its name when it runs, then does `also`.
struct LoggedWork : sti::IDeferredWork {
  // The parameters hide the members of the same name, so both moves take from the parameters.
  LoggedWork(std::shared_ptr<Log> log, std::string name) : log(std::move(log)), name(std::move(name)) {}
  std::shared_ptr<Log> log;
  std::string name;
  std::function<void()> also;
  void DoDeferredWork() override {
    log->push_back(name);
    // Runs after the entry is logged, so work that queues or cancels other work from here leaves
    // its own name in the log first.
    if (also) also();
  }
};

class DispatcherTable : public ::testing::TestWithParam<EPollKind> {
 protected:
  void SetUp() override {
    // The back-end is fixed when a thread's dispatcher is made. If one of the other kind already
    // exists, this case cannot run here and is skipped, with d still null.
    if (sti::CurrentDispatcher() && sti::CurrentDispatcher()->PollerKind() != GetParam())
      GTEST_SKIP() << "this case needs a process of its own (ctest runs it so)";
    // Must come before sti::Dispatcher(), which may create the dispatcher and with it the poller.
    STI_OS::internal::RealPollerSingleton::Instance()->useKind(GetParam());
    d = sti::Dispatcher();
    ASSERT_EQ(d->PollerKind(), GetParam());
  }
  void TearDown() override {
    // d is null after a skipped SetUp. Closing also clears away the sockets and handlers a test
    // left registered, so the next case starts with an empty dispatcher.
    if (d) d->Close();
    for (int fd : peers)
      if (fd >= 0) ::close(fd);
  }

  // A registered socket with a recorder; `peer` is the other end.
  Recorder* attach(const std::string& name, int& peer, CDispatcher::EEvent interest = CDispatcher::eRead,
                   RawPollable** socketOut = nullptr, bool* destroyed = nullptr) {
    StreamPair pair;
    // release takes the descriptor out of the pair, which goes out of scope at the end of this
    // method; from here on peers is what closes it in TearDown.
    peer = pair.release(1);
    peers.push_back(peer);
    auto* socket = new RawPollable(pair.release(0), destroyed);
    auto* handler = new Recorder(log, name);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(d->RegisterSocket(socket, handler, interest), eSuccess);
    if (socketOut) *socketOut = socket;
    return handler;
  }

  // The entry is set to -1 before the close. Otherwise TearDown would close the number a second
  // time, and the system may have given it to another descriptor by then.
  void closePeer(int peer) {
    for (int& fd : peers)
      if (fd == peer) fd = -1;
    ::close(peer);
  }

  bool logHas(const std::string& entry) const {
    return std::find(log->begin(), log->end(), entry) != log->end();
  }
  // Gives the first match, or -1. A caller that compares positions has to rule out -1 first, as it
  // would count as earlier than everything.
  long indexOf(const std::string& entry) const {
    auto it = std::find(log->begin(), log->end(), entry);
    return it == log->end() ? -1 : it - log->begin();
  }

  CDispatcher* d = nullptr;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::vector<int> peers;
};

}  // namespace

TEST_P(DispatcherTable, AnIdlePassSleepsTheWholeTimeOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d->HandleEvents(50), eSuccess);
  // The bound is 5 ms under the requested 50, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST_P(DispatcherTable, InputIsDeliveredAndHandlerResultsSteerReadInterest) {
  int peer = -1;
  RawPollable* socket = nullptr;
  Recorder* h = attach("a", peer, CDispatcher::eRead, &socket);
  EXPECT_EQ(*log, Log{"a:attach"});
  nettest::writeAll(peer, "hello");
  ASSERT_TRUE(nettest::pumpUntil([&] { return h->received == "hello"; }));

  // 8: reading stops, the socket stays registered.
  h->inputResult = eNoMoreData;
  nettest::writeAll(peer, "1");
  ASSERT_TRUE(nettest::pumpUntil([&] { return h->received == "hello1"; }));
  nettest::writeAll(peer, "2");
  // The byte is waiting in the socket during these passes; five of them without a read show that
  // interest is really off and not just late.
  for (int i = 0; i < 5; ++i) d->HandleEvents(5);
  EXPECT_EQ(h->received, "hello1");
  EXPECT_TRUE(d->IsRegistered(socket));

  // Turning read interest on again resumes; 7 keeps it on.
  h->inputResult = eMoreData;
  ASSERT_EQ(d->SetReadMask(socket, true), eSuccess);
  ASSERT_TRUE(nettest::pumpUntil([&] { return h->received == "hello12"; }));
  nettest::writeAll(peer, "3");
  ASSERT_TRUE(nettest::pumpUntil([&] { return h->received == "hello123"; }));
  // Neither result counted as a failure, which would have detached the socket with reason 2.
  EXPECT_FALSE(logHas("a:detach2"));
}

TEST_P(DispatcherTable, AFailingInputHandlerDetachesWithReasonTwoAndDeletesOnTheNextPass) {
  // eTryLater is in the list on purpose: from an input handler it ends the socket like the other
  // failures do.
  const EStatus failures[] = {eTryLater, eConnectionWasClosed, eInvalidMessage};
  for (EStatus failure : failures) {
    SCOPED_TRACE(failure);
    log->clear();
    int peer = -1;
    bool destroyed = false;
    Recorder* h = attach("f", peer, CDispatcher::eRead, nullptr, &destroyed);
    // The byte stays unread, so the socket remains readable; the single input entry below shows
    // that it is not served again after the failure.
    h->consume = false;
    h->inputResult = failure;
    nettest::writeAll(peer, "x");
    ASSERT_TRUE(nettest::pumpUntil([&] { return logHas("f:detach2"); }, 100));
    EXPECT_EQ(*log, (Log{"f:attach", "f:input", "f:detach2", "f:error" + std::to_string(failure)}));
    EXPECT_FALSE(destroyed) << "deletion waits for the next pass";
    // Frees the socket and the recorder, so h must not be used after this line.
    d->HandleEvents(0);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(log->back(), "f:destroyed");
    EXPECT_EQ((*log)[log->size() - 2], "f:deleted");
  }
}

TEST_P(DispatcherTable, APeerThatClosesIsSeenAsEndOfStream) {
  int peer = -1;
  attach("p", peer);
  // A closed peer makes the socket readable with no data. The recorder's read then fails, and its
  // status, 23, goes back as the handler's result.
  closePeer(peer);
  ASSERT_TRUE(nettest::pumpUntil([&] { return logHas("p:destroyed"); }, 100));
  EXPECT_EQ(*log, (Log{"p:attach", "p:input", "p:detach2", "p:error23", "p:deleted", "p:destroyed"}));
}

// Both sockets are made readable before the first pass, and both handlers read their byte and then
// answer with a failure.
TEST_P(DispatcherTable, APassEndsAtTheFirstFailingSocket) {
  int peerA = -1, peerB = -1;
  Recorder* a = attach("a", peerA);
  Recorder* b = attach("b", peerB);
  a->inputResult = eInvalidMessage;
  b->inputResult = eInvalidMessage;
  nettest::writeAll(peerA, "x");
  nettest::writeAll(peerB, "y");
  // Both are ready in the same wait; only the first served fails this pass.
  ASSERT_EQ(d->HandleEvents(100), eSuccess);
  long inputs = std::count_if(log->begin(), log->end(),
                              [](const std::string& e) { return e.find(":input") != std::string::npos; });
  // Counts inputs without saying whose, because the order in which ready sockets are served is not
  // part of the test.
  EXPECT_EQ(inputs, 1);
  // The socket left over is still readable and fails in this pass, so after two passes both errors
  // are logged.
  ASSERT_EQ(d->HandleEvents(100), eSuccess);
  EXPECT_TRUE(logHas("a:error22"));
  EXPECT_TRUE(logHas("b:error22"));
}

TEST_P(DispatcherTable, UnregisteringWithAndWithoutNotification) {
  int peerA = -1, peerB = -1;
  RawPollable *sa = nullptr, *sb = nullptr;
  bool destroyedA = false, destroyedB = false;
  attach("a", peerA, CDispatcher::eRead, &sa, &destroyedA);
  // The test owns this handler: an unregistration without notice does not delete it.
  std::unique_ptr<Recorder> b(attach("b", peerB, CDispatcher::eRead, &sb, &destroyedB));
  d->UnregisterSocket(sa, true);
  d->UnregisterSocket(sb, false);
  EXPECT_TRUE(logHas("a:detach0"));
  EXPECT_FALSE(logHas("b:detach0"));
  EXPECT_FALSE(d->IsRegistered(sa));
  // Both sockets are freed in the next pass; the notice flag only decides what the handler hears
  // and whether it is deleted.
  d->HandleEvents(0);
  EXPECT_TRUE(destroyedA);
  EXPECT_TRUE(destroyedB);
  EXPECT_TRUE(logHas("a:deleted"));
  EXPECT_TRUE(logHas("a:destroyed"));
  EXPECT_FALSE(logHas("b:deleted")) << "an unregistration without notice is silent";
  EXPECT_FALSE(logHas("b:destroyed")) << "and the handler stays with its owner";
}

TEST_P(DispatcherTable, AHandlerAnsweringNonZeroOutlivesItsSocket) {
  int peer = -1;
  RawPollable* socket = nullptr;
  Recorder* h = attach("k", peer, CDispatcher::eRead, &socket);
  // Any answer but eSuccess keeps the recorder, so the test has to delete it below.
  h->deletedResult = eNoMoreData;
  h->disconnectSocket();
  EXPECT_TRUE(logHas("k:detach0"));
  d->HandleEvents(0);
  EXPECT_TRUE(logHas("k:deleted"));
  EXPECT_FALSE(logHas("k:destroyed"));
  // The handler has dropped its pointer to the freed socket, which is why a second
  // disconnectSocket finds nothing and answers eFail.
  EXPECT_EQ(h->getSocket(), nullptr);
  EXPECT_EQ(h->disconnectSocket(), eFail);
  delete h;
  EXPECT_TRUE(logHas("k:destroyed"));
}

TEST_P(DispatcherTable, DestroyingAHandlerUnregistersItsSocketSilently) {
  int peer = -1;
  RawPollable* socket = nullptr;
  bool destroyed = false;
  Recorder* h = attach("h", peer, CDispatcher::eRead, &socket, &destroyed);
  log->clear();
  // The unregistration comes from the base class destructor. By then the Recorder part is gone and
  // its overrides can no longer be reached, so no detach can be logged.
  delete h;
  EXPECT_EQ(*log, Log{"h:destroyed"});
  EXPECT_FALSE(d->IsRegistered(socket));
  // Deleting the handler only takes the socket out of the dispatcher; the socket itself is freed
  // in the next pass.
  EXPECT_FALSE(destroyed);
  d->HandleEvents(0);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(*log, Log{"h:destroyed"});
}

TEST_P(DispatcherTable, CloseAfterWriteFinishesWhenTheHandlerHasNothingLeft) {
  int peer = -1;
  RawPollable* socket = nullptr;
  Recorder* h = attach("w", peer, CDispatcher::eReadWrite, &socket);
  int outputs = 0;
  // The first two calls answer eMoreData and the third eNoMoreData, so the socket has to stay
  // registered for exactly three outputs.
  h->onOutput = [&] { return ++outputs < 3 ? eMoreData : eNoMoreData; };
  // Sent before CloseAfterWrite, so input is already waiting when the socket stops reading.
  nettest::writeAll(peer, "ignored");
  ASSERT_EQ(d->CloseAfterWrite(socket), eSuccess);
  EXPECT_TRUE(socket->isCloseAfterWrite());
  ASSERT_TRUE(nettest::pumpUntil([&] { return logHas("w:detach0"); }, 100));
  EXPECT_EQ(outputs, 3);
  EXPECT_FALSE(logHas("w:input")) << "data arriving after close-after-write is not read";
  EXPECT_EQ(h->received, "");
  // The write side was shut down: the peer sees the end of the stream.
  char byte;
  // Checked before the pass that frees the socket, so the end of the stream comes from the
  // shutdown and not from the descriptor being closed.
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
  d->HandleEvents(0);
  EXPECT_TRUE(logHas("w:destroyed"));
}

TEST_P(DispatcherTable, CloseAfterWriteWithoutWriteInterestUnregistersAtOnce) {
  int peer = -1;
  RawPollable* socket = nullptr;
  attach("c", peer, CDispatcher::eRead, &socket);
  // With read interest only there is no output to wait for, so the detach happens inside this
  // call, without a pass.
  ASSERT_EQ(d->CloseAfterWrite(socket), eSuccess);
  EXPECT_TRUE(logHas("c:detach0"));
}

TEST_P(DispatcherTable, SocketTimersFireToTheHandlerAndGoWithTheSocket) {
  int peer = -1;
  RawPollable* socket = nullptr;
  Recorder* h = attach("t", peer, CDispatcher::eRead, &socket);
  int rearms = 0;
  h->onTimer = [&](int id) {
    // The id is tested first so that other timers do not count. Firings 1 and 2 rearm timer 5, the
    // third does not, so it runs three times.
    if (id == 5 && ++rearms < 3)
      EXPECT_EQ(d->RescheduleSocketTimeoutEvent(socket, 5, TimeDiff(1, sti::MILLISECONDS)), eSuccess);
  };
  ASSERT_EQ(d->RegisterSocketTimeoutEvent(socket, TimeDiff(1, sti::MILLISECONDS), 5), eSuccess);
  // Due in 100 seconds, so it stays armed for the whole test and shows that timer 5 ends without
  // taking its neighbour along.
  ASSERT_EQ(d->RegisterSocketTimeoutEvent(socket, TimeDiff(100000, sti::MILLISECONDS), 6), eSuccess);
  ASSERT_TRUE(nettest::pumpUntil([&] { return rearms == 3; }, 200, 2));
  EXPECT_EQ(std::count(log->begin(), log->end(), "t:timer5"), 3);
  d->HandleEvents(0);
  EXPECT_FALSE(d->HasSocketEvent(socket, 5)) << "a one-shot timer leaves the map after its last run";
  EXPECT_TRUE(d->HasSocketEvent(socket, 6));
  // An unknown id gives eNotFound, while a null socket gives eInternalError.
  EXPECT_EQ(d->RescheduleSocketTimeoutEvent(socket, 9, TimeDiff()), eNotFound);
  EXPECT_EQ(d->CancelSocketEvent(socket, 9), eNotFound);
  EXPECT_EQ(d->CancelSocketEvent(nullptr, 6), eInternalError);
  ASSERT_EQ(d->RegisterRecurringSocketEvent(socket, Time::GetCurrentTime(), TimeDiff(1, sti::MILLISECONDS), 7),
            eSuccess);
  ASSERT_TRUE(nettest::pumpUntil([&] { return std::count(log->begin(), log->end(), "t:timer7") >= 2; }, 200, 2));
  d->UnregisterSocket(socket, true);
  // Counted after the unregistration with no pass in between, so a later firing would make the
  // numbers differ.
  long fired = std::count(log->begin(), log->end(), "t:timer7");
  for (int i = 0; i < 5; ++i) d->HandleEvents(2);
  EXPECT_EQ(std::count(log->begin(), log->end(), "t:timer7"), fired) << "no timer after the detach";
  EXPECT_EQ(d->RegisterRecurringSocketEvent(nullptr, Time(), TimeDiff(), 1), eInternalError);
}

TEST_P(DispatcherTable, RegisteringAnArmedUserIdAgainRearmsIt) {
  // Created before the timers, so their due times and the passes below follow this clock and not
  // the real one.
  nettest::ManualClock clock;
  int peer = -1;
  RawPollable* socket = nullptr;
  attach("r", peer, CDispatcher::eRead, &socket);
  ASSERT_EQ(d->RegisterSocketTimeoutEvent(socket, TimeDiff(10, sti::MILLISECONDS), 3), eSuccess);
  ASSERT_EQ(d->RegisterSocketTimeoutEvent(socket, TimeDiff(50, sti::MILLISECONDS), 3), eSuccess);
  // The clock is now at 20 ms: past the first due time of 10 and short of the second of 50. A
  // firing here would mean the old entry was kept.
  clock.advanceMs(20);
  d->HandleEvents(0);
  EXPECT_FALSE(logHas("r:timer3")) << "moved to the later time";
  // At 60 ms the timer is due and must fire just once, although it was registered twice.
  clock.advanceMs(40);
  d->HandleEvents(0);
  EXPECT_EQ(std::count(log->begin(), log->end(), "r:timer3"), 1);
  d->HandleEvents(0);
  EXPECT_EQ(std::count(log->begin(), log->end(), "r:timer3"), 1);
}

TEST_P(DispatcherTable, CloseNotifiesDetachThenCancelsTimersThenDeletes) {
  int peerA = -1, peerB = -1;
  attach("a", peerA);
  attach("b", peerB);
  // Declared in the test so that it is alive when Close sends the cancel notice.
  TimerUser user(log);
  int id = -1;
  ASSERT_EQ(d->RegisterTimeoutEvent(Time::GetCurrentTime() + TimeDiff(60000, sti::MILLISECONDS), &user, nullptr, id),
            eSuccess);
  log->clear();
  // TearDown calls Close again on the same dispatcher, so closing twice has to work.
  d->Close();
  long detachA = indexOf("a:detach3"), detachB = indexOf("b:detach3");
  long cancel = indexOf("cancel" + std::to_string(id));
  long deletedA = indexOf("a:deleted"), deletedB = indexOf("b:deleted");
  ASSERT_GE(detachA, 0);
  ASSERT_GE(detachB, 0);
  ASSERT_GE(cancel, 0);
  // The later detach comes before the cancel and the cancel before the earlier deletion, so each
  // stage is over for both sockets before the next begins. A missing deletion gives -1 and fails
  // the second check.
  EXPECT_LT(std::max(detachA, detachB), cancel);
  EXPECT_LT(cancel, std::min(deletedA, deletedB));
  EXPECT_TRUE(logHas("a:destroyed"));
  EXPECT_TRUE(logHas("b:destroyed"));
}

TEST_P(DispatcherTable, PlainTimersAndTheirIds) {
  TimerUser user(log);
  // -1 is the value the tests give an id before registration, and no timer has it.
  EXPECT_EQ(d->CancelEvent(-1), eNotFound);
  int id = -1;
  ASSERT_EQ(d->RegisterTimeoutEvent(Time::GetCurrentTime(), &user, nullptr, id), eSuccess);
  EXPECT_GE(id, 0);
  ASSERT_TRUE(nettest::pumpUntil([&] { return logHas("timeout"); }, 100, 1));
  EXPECT_TRUE(logHas("cancel" + std::to_string(id))) << "a one-shot timer ends with its cancel notice";
  int later = -1;
  ASSERT_EQ(d->RegisterRecurringEvent(Time::GetCurrentTime(), TimeDiff(1, sti::MILLISECONDS), &user, nullptr, later),
            eSuccess);
  // The recurring timer was due at once. It is moved 100 seconds ahead before a pass can run it,
  // so the passes below must log nothing.
  ASSERT_EQ(d->RescheduleTimeoutEvent(later, TimeDiff(100000, sti::MILLISECONDS)), eSuccess);
  log->clear();
  for (int i = 0; i < 3; ++i) d->HandleEvents(1);
  EXPECT_TRUE(log->empty());
  // The timer is still armed when the test ends; the user's destructor then cancels it before
  // TearDown runs.
  EXPECT_TRUE(d->IsTimerPending(later));
}

TEST_P(DispatcherTable, ATimerUserThatDiesCancelsItsTimers) {
  auto user = std::make_unique<TimerUser>(log);
  int a = -1, b = -1;
  // One one-shot and one recurring timer, so that both kinds are covered when their user goes
  // away.
  ASSERT_EQ(d->RegisterTimeoutEvent(Time::GetCurrentTime() + TimeDiff(5, sti::MILLISECONDS), user.get(), nullptr, a),
            eSuccess);
  ASSERT_EQ(d->RegisterRecurringEvent(Time::GetCurrentTime(), TimeDiff(1, sti::MILLISECONDS), user.get(), nullptr, b),
            eSuccess);
  // The destructor takes the user's timers out of the dispatcher, which would otherwise call
  // through a dangling pointer.
  user.reset();
  EXPECT_FALSE(d->IsTimerPending(a));
  EXPECT_FALSE(d->IsTimerPending(b));
  for (int i = 0; i < 5; ++i) d->HandleEvents(2);  // would touch the dead user
  EXPECT_FALSE(logHas("timeout"));
}

TEST_P(DispatcherTable, IdleHandlersRunWhenTheWaitTimesOut) {
  struct Idle : sti::IIdleHandler {
    int runs = 0, attached = 0, detached = 0;
    EStatus HandleIdle(const Time&) override { return ++runs, eSuccess; }
    void OnAttach() override { ++attached; }
    void OnDetach() override { ++detached; }
  } idle;
  ASSERT_EQ(d->RegisterIdleHandler(&idle), eSuccess);
  EXPECT_EQ(idle.attached, 1);
  EXPECT_TRUE(idle.isAttached());
  // No socket is registered, so each of these passes times out and runs the handler once.
  d->HandleEvents(1);
  d->HandleEvents(1);
  EXPECT_EQ(idle.runs, 2);
  // The second argument asks for the OnDetach call. The handler is a local variable and has to be
  // unregistered before the test returns.
  ASSERT_EQ(d->UnregisterIdleHandler(&idle, true), eSuccess);
  EXPECT_EQ(idle.detached, 1);
  d->HandleEvents(1);
  EXPECT_EQ(idle.runs, 2);
}

TEST_P(DispatcherTable, DeferredWorkWaitsUntilNothingIsReady) {
  LoggedWork w(log, "w"), v(log, "v");
  int peer = -1;
  Recorder* h = attach("a", peer);
  log->clear();

  // Input ready: it is served first and the work waits.
  nettest::writeAll(peer, "x");
  d->DeferUntilIdle(&w);
  // Deferring work that is already queued changes nothing: w appears only once in the log below.
  d->DeferUntilIdle(&w);
  d->HandleEvents(5);
  EXPECT_EQ(*log, Log{"a:input"});
  // Nothing ready: the work runs once, and the pass still waits.
  auto start = std::chrono::steady_clock::now();
  d->HandleEvents(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  d->HandleEvents(1);
  EXPECT_EQ(*log, (Log{"a:input", "w"}));
  EXPECT_EQ(h->received, "x");

  // Work that defers itself again runs on the next pass, which does not
  // sleep in between.
  log->clear();
  int again = 1;
  w.also = [&] {
    // The first run finds again at 1 and queues w once more; the second finds 0 and stops, which
    // gives two runs.
    if (again-- > 0) d->DeferUntilIdle(&w);
  };
  d->DeferUntilIdle(&w);
  // A pass that slept would take the whole 2 s: the bound leaves room for a
  // loaded machine's pauses.
  start = std::chrono::steady_clock::now();
  d->HandleEvents(2000);
  d->HandleEvents(1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(*log, (Log{"w", "w"}));

  // While the loop stays busy the work waits as long as each pass asks
  // for it again (what feeds it keeps coming), however many passes that
  // takes; the first busy pass after one that did not ask does it, before
  // it serves its input.
  log->clear();
  w.also = nullptr;
  const int asking = 3 * 16;
  // Inputs 1 to 48 ask for w again and input 49 does not, so pass 50 runs w before its own input.
  int asks = asking;
  h->onInput = [&] {
    unsigned char byte = 0;
    unsigned long count = 0;
    if (asks-- > 0) d->DeferUntilIdle(&w);
    return h->getSocket()->Read(1, &byte, count);
  };
  // 56 bytes, read one per pass, keep the socket readable beyond the 50 passes that are needed.
  nettest::writeAll(peer, std::string(asking + 8, 'y'));
  d->DeferUntilIdle(&w);
  int busy = 0;
  // The pass limit, 192, turns work that never runs into a failed comparison instead of an endless
  // loop.
  while (!logHas("w") && busy < 4 * asking) {
    d->HandleEvents(5);
    ++busy;
  }
  // 49 inputs without the work, then the work, then the input of that same pass.
  Log expected(asking + 1, "a:input");
  expected.push_back("w");
  expected.push_back("a:input");
  EXPECT_EQ(*log, expected);
  h->onInput = nullptr;
  // With onInput cleared, the recorder reads the remaining bytes, so the next part starts with
  // nothing ready.
  for (int i = 0; i < 10; ++i) d->HandleEvents(0);

  // Work for the next pass is input in hand: a pass that has it is not
  // idle, and the deferred work waits for the first pass with neither.
  log->clear();
  LoggedWork next(log, "next");
  int more = 2;
  next.also = [&] {
    d->DeferUntilIdle(&w);
    // more is 2, then 1, then 0, so next runs three times. It defers w each time, yet w runs once,
    // in the fourth pass.
    if (more-- > 0) d->RunOnNextPass(&next);
  };
  d->RunOnNextPass(&next);
  for (int i = 0; i < 5; ++i) d->HandleEvents(1);
  EXPECT_EQ(*log, (Log{"next", "next", "next", "w"}));

  // Cancelled work never runs, also when an earlier item cancels it.
  log->clear();
  w.also = [&] { d->CancelDeferred(&v); };
  d->DeferUntilIdle(&v);
  d->CancelDeferred(&v);
  d->HandleEvents(1);
  // Order matters: w is queued ahead of v, so it runs first and takes v out of the work still to
  // be done. Above, v was cancelled before a pass began.
  d->DeferUntilIdle(&w);
  d->DeferUntilIdle(&v);
  d->HandleEvents(1);
  d->HandleEvents(1);
  EXPECT_EQ(*log, Log{"w"});
}

// Work for the next pass runs before that pass's wait, even with input
// ready, and keeps the pass from sleeping; cancelled, it never runs.
TEST_P(DispatcherTable, NextPassWorkRunsFirstAndKeepsTheLoopAwake) {
  LoggedWork w(log, "w"), v(log, "v");
  int peer = -1;
  attach("a", peer);
  log->clear();

  nettest::writeAll(peer, "x");
  d->RunOnNextPass(&w);
  // Asking twice for the same work still gives one run in the next pass.
  d->RunOnNextPass(&w);
  d->HandleEvents(5);
  EXPECT_EQ(*log, (Log{"w", "a:input"}));

  // Asked again from inside: the next pass does not sleep in between.
  log->clear();
  int again = 2;
  w.also = [&] {
    // again goes 2, 1, 0: the runs in the first two passes queue w again and the third does not.
    if (again-- > 0) d->RunOnNextPass(&w);
  };
  d->RunOnNextPass(&w);
  const auto start = std::chrono::steady_clock::now();
  d->HandleEvents(2000);
  // This run queues w once more, so this pass must not sleep either; both passes together stay
  // under the 1500 ms bound.
  d->HandleEvents(2000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(*log, (Log{"w", "w"}));
  // The last run asks for nothing more: its pass waits again.
  const auto idle = std::chrono::steady_clock::now();
  d->HandleEvents(30);
  EXPECT_GE(std::chrono::steady_clock::now() - idle, std::chrono::milliseconds(25));
  EXPECT_EQ(*log, (Log{"w", "w", "w"}));

  log->clear();
  w.also = [&] { d->CancelDeferred(&v); };
  d->RunOnNextPass(&v);
  d->CancelDeferred(&v);
  d->HandleEvents(1);
  // w is queued before v, so its run cancels v within the same pass.
  d->RunOnNextPass(&w);
  d->RunOnNextPass(&v);
  d->HandleEvents(1);
  EXPECT_EQ(*log, Log{"w"});
}

// What a loop that sleeps until its next work may wait: the first timer,
// not past the limit; nothing while a detached socket waits to be freed
// (its handler hears of it only then), work waits for the next pass, or
// the idle handlers are due.
TEST_P(DispatcherTable, TheNextWorkBoundsAnIdleWait) {
  // With nothing due, the answer is the limit itself.
  EXPECT_EQ(d->MsUntilNextWork(5000), 5000);
  TimerUser user(log);
  int id = -1;
  ASSERT_EQ(d->RegisterTimeoutEvent(Time::GetCurrentTime() + TimeDiff(60000, sti::MILLISECONDS), &user, nullptr, id),
            eSuccess);
  EXPECT_EQ(d->MsUntilNextWork(1000), 1000);
  const int untilTimer = d->MsUntilNextWork(120000);
  // The lower bound allows the test to be held up for 30 seconds; the upper one allows one
  // millisecond for rounding up.
  EXPECT_GT(untilTimer, 30000);
  EXPECT_LE(untilTimer, 60001);

  int peer = -1;
  RawPollable* socket = nullptr;
  attach("a", peer, CDispatcher::eRead, &socket);
  d->UnregisterSocket(socket, true);
  EXPECT_EQ(d->MsUntilNextWork(120000), 0);
  // Frees the detached socket, after which the timer sets the wait again.
  d->HandleEvents(0);
  EXPECT_TRUE(logHas("a:deleted"));
  EXPECT_GT(d->MsUntilNextWork(120000), 30000);

  LoggedWork w(log, "w");
  d->RunOnNextPass(&w);
  EXPECT_EQ(d->MsUntilNextWork(120000), 0);
  d->HandleEvents(0);
  EXPECT_TRUE(logHas("w"));

  struct Idle : sti::IIdleHandler {
    EStatus HandleIdle(const Time&) override { return eSuccess; }
  } idle;
  ASSERT_EQ(d->RegisterIdleHandler(&idle), eSuccess);
  d->HandleEvents(0);  // runs them and sets their next turn
  EXPECT_LE(d->MsUntilNextWork(120000), CDispatcher::kIdleIntervalMs + 1);
  d->UnregisterIdleHandler(&idle, false);

  // Moved to the current time, the timer is due, and a due timer leaves nothing to wait for.
  ASSERT_EQ(d->RescheduleTimeoutEvent(id, Time::GetCurrentTime()), eSuccess);
  EXPECT_EQ(d->MsUntilNextWork(120000), 0);
}

TEST_P(DispatcherTable, MaskOperationsRefuseUnknownSockets) {
  StreamPair spare;
  RawPollable stranger(spare.fd[0], nullptr, false);
  // A null socket gives eInternalError, one the dispatcher does not know gives eInvalidParam.
  EXPECT_EQ(d->SetReadMask(nullptr, true), eInternalError);
  EXPECT_EQ(d->SetWriteMask(&stranger, true), eInvalidParam);
  EXPECT_EQ(d->UnsetReadMask(&stranger), eInvalidParam);
  int peer = -1;
  RawPollable* socket = nullptr;
  Recorder* h = attach("m", peer, CDispatcher::eRead, &socket);
  // A second object around the descriptor of a registered socket. It is refused as a duplicate, so
  // registration goes by the descriptor and not by the object's address.
  RawPollable twin(socket->GetHandle(), nullptr, false);
  Recorder other(log, "o");
  EXPECT_EQ(d->RegisterSocket(&twin, &other, CDispatcher::eRead), eDuplicate);
  EXPECT_EQ(h->getAttachedSocketCount(), 1u);
}

TEST_P(DispatcherTable, TraverseVisitsEveryRegisteredSocketWithItsHandler) {
  int p1 = -1, p2 = -1;
  RawPollable *s1 = nullptr, *s2 = nullptr;
  Recorder* h1 = attach("1", p1, CDispatcher::eRead, &s1);
  Recorder* h2 = attach("2", p2, CDispatcher::eRead, &s2);
  struct Visitor : sti::IDispatcherVisitor {
    std::map<const sti::IPollableObject*, const IBaseSockEventHandler*> seen;
    void Visit(const sti::IPollableObject* s, const IBaseSockEventHandler* h) override { seen[s] = h; }
  } visitor;
  d->Traverse(&visitor);
  // ASSERT, because the lookups below would add a null entry for a socket that was not visited.
  ASSERT_EQ(visitor.seen.size(), 2u);
  EXPECT_EQ(visitor.seen[s1], h1);
  EXPECT_EQ(visitor.seen[s2], h2);
}

TEST_P(DispatcherTable, ChangingTheHandlerDetachesWithReasonOne) {
  int peer = -1;
  RawPollable* socket = nullptr;
  Recorder* first = attach("1", peer, CDispatcher::eRead, &socket);
  auto* second = new Recorder(log, "2");
  log->clear();
  ASSERT_EQ(d->ChangeHandler(socket, second), eSuccess);
  // The old handler is told before the new one, and neither is deleted; the first now belongs to
  // the test, which deletes it below.
  EXPECT_EQ(*log, (Log{"1:detach1", "2:attach"}));
  EXPECT_EQ(first->getAttachedSocketCount(), 0u);
  EXPECT_EQ(second->getSocket(), socket);
  nettest::writeAll(peer, "to the second");
  ASSERT_TRUE(nettest::pumpUntil([&] { return second->received == "to the second"; }, 50));
  EXPECT_EQ(first->received, "");
  // Destroying a handler unregisters the sockets still attached to it, so this shows that the
  // change really cut the link.
  delete first;
  EXPECT_TRUE(d->IsRegistered(socket)) << "the old handler no longer owns it";
}

TEST_P(DispatcherTable, ACloseAfterWriteThatNeverFinishesTimesOut) {
  // The second socket must fail before its time-out, which a loaded machine
  // can defeat by pausing the test past it (timers run first in a pass):
  // such a round shows nothing and is run again with twice the time-out.
  bool shown = false;
  // The time-outs run 30, 60, 120 and so on up to 3840 ms, all below the 5-second limit of the
  // loop inside.
  for (int round = 0, timeoutMs = 30; round < 8 && !shown; ++round, timeoutMs *= 2) {
    // The log is not cleared between rounds, so each round needs names of its own.
    const std::string s = "s" + std::to_string(round), o = "o" + std::to_string(round);
    int peer = -1, peer2 = -1;
    RawPollable *socket = nullptr, *other = nullptr;
    Recorder* h = attach(s, peer, CDispatcher::eReadWrite, &socket);
    Recorder* h2 = attach(o, peer2, CDispatcher::eReadWrite, &other);
    h->onOutput = [] { return eMoreData; };  // always more to write
    h2->onOutput = [] { return eMoreData; };
    d->SetCloseAfterWriteTimeout(TimeDiff(timeoutMs, sti::MILLISECONDS));
    // Taken before the timer is set: the time-out counts from the timer.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(d->CloseAfterWrite(socket), eSuccess);
    ASSERT_EQ(d->CloseAfterWrite(other), eSuccess);
    // The second one fails before its time-out: its timer must go with it.
    h2->onOutput = [] { return eInvalidMessage; };
    // The socket stays writable, so passes do not wait: run by the clock.
    while (!logHas(s + ":detach0") && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
      d->HandleEvents(2);
    ASSERT_TRUE(logHas(s + ":detach0"));
    // Five sixths of the time-out, 25 ms for 30, leaves room for clock rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs * 5 / 6));
    // Extra passes free both sockets and give a timer left behind by the second one the chance to
    // show itself.
    for (int i = 0; i < 20; ++i) d->HandleEvents(2);
    EXPECT_TRUE(logHas(s + ":destroyed"));
    EXPECT_TRUE(logHas(o + ":destroyed"));
    shown = logHas(o + ":detach2");
    // Without the failure, the only other accepted outcome is that the second socket timed out as
    // well.
    if (!shown) EXPECT_TRUE(logHas(o + ":detach0")) << "the second socket went neither way";
  }
  EXPECT_TRUE(shown) << "the second socket never failed before its time-out";
}

// Runs every case once per back-end. In a single process, cases that find a dispatcher of the
// other kind are skipped by SetUp.
INSTANTIATE_TEST_SUITE_P(BackEnds, DispatcherTable,
                         ::testing::Values(STI_OS::internal::eKindPoll, STI_OS::internal::eKindSelect), kindName);

TEST(SocketHandlerBookkeeping, SetsAreMadeOnDemand) {
  auto log = std::make_shared<Log>();
  Recorder h(log, "x");
  int dummy = 0;
  // Just an address to store and compare; there is no socket behind it, so the calls below must
  // not use it as one.
  auto* socket = reinterpret_cast<sti::IPollableObject*>(&dummy);
  // No set exists yet, so each removal answers eNotFound. Once a set has been made, removing an
  // absent socket answers eSuccess, as shown below.
  EXPECT_EQ(h.removePendingSocket(socket), eNotFound);
  EXPECT_EQ(h.removeAttachedSocket(socket), eNotFound);
  EXPECT_EQ(h.removeDetachedSocket(socket), eNotFound);
  EXPECT_EQ(h.getAttachedSocketCount(), 0u);
  EXPECT_EQ(h.getFirstAttachedSocket(), nullptr);
  EXPECT_FALSE(h.IsSocketAcceptor());
  EXPECT_EQ(h.addPendingSocket(socket), eSuccess);
  // Adding the same socket again succeeds but does not count twice.
  EXPECT_EQ(h.addPendingSocket(socket), eSuccess);
  EXPECT_EQ(h.getPendingSocketCount(), 1u);
  EXPECT_EQ(h.removePendingSocket(socket), eSuccess);
  EXPECT_EQ(h.removePendingSocket(socket), eSuccess) << "absent from an existing set is fine";
  EXPECT_EQ(h.getPendingSocketCount(), 0u);
}

namespace {

// Registers a socket on its own dispatcher and ends without closing it.
class Leaver : public sti::CThread {
 public:
  Leaver(int fd, std::shared_ptr<Log> log) : sti::CThread("leaver"), m_fd(fd), m_log(std::move(log)) {}
  // Waits here, while m_log and m_user still exist, because main and the closing of the dispatcher
  // use them.
  ~Leaver() override {
    shutdown();
    wait(0xFFFFFFFF);
  }
  int main() override {
    auto* handler = new Recorder(m_log, "t");
    sti::Dispatcher()->RegisterSocket(new RawPollable(m_fd), handler, CDispatcher::eRead);
    TimerUser* user = new TimerUser(m_log);
    int id = -1;
    sti::Dispatcher()->RegisterTimeoutEvent(Time::GetCurrentTime() + TimeDiff(60000, sti::MILLISECONDS), user,
                                            nullptr, id);
    // Kept in the Leaver and not in main, so the user outlives main and can still get the cancel
    // notice when the thread's dispatcher closes.
    m_user.reset(user);
    return 0;
  }

 private:
  int m_fd;
  std::shared_ptr<Log> m_log;
  std::unique_ptr<TimerUser> m_user;
};

}  // namespace

TEST(DispatcherLifetime, AnEndingThreadClosesItsDispatcherWhileHandlersLive) {
  auto log = std::make_shared<Log>();
  StreamPair pair;
  Leaver thread(pair.release(0), log);
  ASSERT_EQ(thread.start(), eSuccess);
  thread.wait(0xFFFFFFFF);
  // The closing is finished when wait returns, and keeps the order of an explicit Close: detach,
  // cancel, delete. The timer is the first one on a fresh dispatcher and gets id 1.
  EXPECT_EQ(*log, (Log{"t:attach", "t:detach3", "cancel1", "t:deleted", "t:destroyed"}));
}

TEST(DispatcherLifetime, CancelConnectsAbandonsEveryPendingConnectOfAHandler) {
  auto log = std::make_shared<Log>();
  Recorder handler(log, "c");
  // The handler is a local variable, so the dispatcher must not delete it.
  handler.deletedResult = eNoMoreData;
  StreamPair a, b;
  auto* sa = new RawPollable(a.release(0));
  auto* sb = new RawPollable(b.release(0));
  CDispatcher* d = sti::Dispatcher();
  int idA = -1, idB = -1;
  // The time-out is registered first because addPendingSocket needs its id to tie timer, socket
  // and handler together.
  ASSERT_EQ(d->registerPendingSocketTimeout(sa, idA), eSuccess);
  ASSERT_EQ(d->addPendingSocket(&handler, sa, idA), eSuccess);
  ASSERT_EQ(d->registerPendingSocketTimeout(sb, idB), eSuccess);
  ASSERT_EQ(d->addPendingSocket(&handler, sb, idB), eSuccess);
  EXPECT_EQ(handler.getPendingSocketCount(), 2u);
  // One call drops both connects and their timers; false means that the handler is not told.
  ASSERT_EQ(d->CancelConnects(&handler, false), eSuccess);
  EXPECT_EQ(handler.getPendingSocketCount(), 0u);
  EXPECT_FALSE(d->IsRegistered(sa));
  EXPECT_FALSE(d->IsTimerPending(idA));
  EXPECT_FALSE(d->IsTimerPending(idB));
  EXPECT_TRUE(log->empty()) << "without notice the handler hears nothing";
  // A null handler has nothing pending, which counts as success.
  EXPECT_EQ(d->CancelConnects(nullptr, true), eSuccess);
  // There is no fixture here to close the dispatcher, so the test does it while the handler and
  // the log are still alive.
  d->Close();
}
