// Delivery of completions in the three idle modes, the factory list, the
// host's idle notification and the shapes of hosts that lack parts of it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "transfer/completion.h"
#include "tests/support/transfer_fixture.h"

namespace quillo::testing {
namespace {

using Texts = std::vector<std::string>;

// The host's AddClient and RemoveClient calls, as texts.
Texts NotificationTexts(const host::NotificationService& service) {
    Texts texts;
    for (const host::NotificationCall& call : service.calls()) {
        std::string text = call.add ? "AddClient" : "RemoveClient";
        text += call.notification == NOTIFY_Idle ? "(idle" : "(other";
        text += "," + std::to_string(call.value1) + "," + std::to_string(call.value2) + ")";
        texts.push_back(text);
    }
    return texts;
}

const std::string Add = "AddClient(idle,0,0)";
const std::string Remove = "RemoveClient(idle,0,0)";

class CompletionTest : public LinkedTransferTest {
protected:
    void TearDown() override {
        LinkedTransferTest::TearDown();
        EXPECT_TRUE(host.notifications().idleSubscribers().empty());
    }

    // What the factory's CreateTransfer leaves: mode 1, the record's own
    // IZebInetIdle reference, the record at the tail of the list.
    IZebQuillo* MakeListed() {
        IZebQuillo* transfer = MakeTransfer();
        TransferRecord* record = RecordOfTransfer(transfer);
        record->idleInterface = IdleOf(transfer);
        record->idleMode = IdleModeFactory;
        ModuleLockHeld held;
        ListAppend(&factory_, record);
        return transfer;
    }

    // A transfer object whose first start chose idle mode 2 and subscribed.
    IZebQuillo* MakeSubscribed() {
        IZebQuillo* transfer = MakeTransfer();
        EXPECT_EQ(PrepareIdleRoute(RecordOfTransfer(transfer)), StatusOk);
        EXPECT_EQ(RecordOfTransfer(transfer)->subscribed, 1u);
        return transfer;
    }

    // An IZebInetIdle of the instance, as any caller obtains it.
    static IZebInetIdle* IdleOf(IZebQuillo* transfer) {
        void* out = nullptr;
        EXPECT_EQ(transfer->QueryInterface(&IID_IZebInetIdle, &out), StatusOk);
        return static_cast<IZebInetIdle*>(out);
    }

    std::vector<TransferRecord*> Listed() {
        std::vector<TransferRecord*> order, backwards;
        for (TransferRecord* r = factory_.listHead; r; r = r->listNext) order.push_back(r);
        for (TransferRecord* r = factory_.listTail; r; r = r->listPrev) backwards.insert(backwards.begin(), r);
        EXPECT_EQ(order, backwards);
        return order;
    }

    // A factory's list; it outlives the transfer objects left in it.
    FactoryList factory_{nullptr, nullptr};
};

TEST_F(CompletionTest, ImmediateModeDeliversOnThePostingThreadBeforePostEventReturns) {
    host.shape() = host::HostShape::WithoutHostInfo();
    IZebQuillo* transfer = MakeTransfer();
    TransferRecord* record = RecordOfTransfer(transfer);
    ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
    ASSERT_EQ(record->idleMode, IdleModeImmediate);
    host::RecordingStream stream;
    host::RecordingNotify notify;
    HoldCallerObjects(transfer, &stream, &notify, ErrBadResponse);

    Texts streamOnReturn, notifyOnReturn;
    std::uint32_t poster = 0;
    std::thread worker([&] {
        poster = host::ThreadId();
        PostEvent(record, EventCompletion);
        streamOnReturn = stream.log.texts(true);
        notifyOnReturn = notify.log.texts(true);
    });
    worker.join();
    EXPECT_EQ(notifyOnReturn, (Texts{"AddRef", "Completed(0x80041045)", "Release"}));
    EXPECT_EQ(streamOnReturn, (Texts{"AddRef", "Close(0x80041045)", "Release"}));
    EXPECT_EQ(notify.log.records()[1].object, &stream);
    EXPECT_EQ(notify.log.records()[1].threadId, poster);
    EXPECT_EQ(stream.log.records()[1].threadId, poster);
    EXPECT_EQ(record->listFactory, nullptr);
    EXPECT_EQ(record->pendingEvent.load(), EventNone);
    EXPECT_EQ(stream.referenceCount(), 1u);
    EXPECT_EQ(notify.referenceCount(), 1u);

    // Delivered once: a later event finds no caller objects to call.
    PostEvent(record, EventCompletion);
    EXPECT_EQ(stream.log.texts(true).size(), 3u);
    EXPECT_EQ(notify.log.texts(true).size(), 3u);
}

TEST_F(CompletionTest, FactoryListKeepsPendingRecordsInFront) {
    IZebQuillo* transfers[3] = {MakeListed(), MakeListed(), MakeListed()};
    TransferRecord *p = RecordOfTransfer(transfers[0]), *q = RecordOfTransfer(transfers[1]),
                   *r = RecordOfTransfer(transfers[2]);
    ASSERT_EQ(Listed(), (std::vector<TransferRecord*>{p, q, r}));
    host::RecordingStream streams[3];
    host::CallLog order;  // the completions of all three, in order
    HookedNotify notifies[3];
    const char* names[3] = {"P", "Q", "R"};
    for (int i = 0; i < 3; ++i) {
        HoldCallerObjects(transfers[i], &streams[i], &notifies[i], StatusOk);
        notifies[i].onCompleted = [&order, name = names[i]] { order.Add(name); };
    }

    // A dispatch with nothing pending calls nothing and moves nothing.
    DispatchEvent(q);
    EXPECT_EQ(Listed(), (std::vector<TransferRecord*>{p, q, r}));

    // Posting in mode 1 calls nobody; it moves the record to the head.
    PostEvent(r, EventCompletion);
    PostEvent(p, EventCompletion);
    EXPECT_EQ(Listed(), (std::vector<TransferRecord*>{p, r, q}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(streams[i].log.texts(), Texts{});

    DispatchListedEvents(&factory_);
    EXPECT_EQ(order.texts(), (Texts{"P", "R"}));
    EXPECT_EQ(Listed(), (std::vector<TransferRecord*>{q, p, r}));
    for (int i : {0, 2}) {
        EXPECT_EQ(notifies[i].recorder.log.texts(), Texts{"Completed(0x00000000)"});
        EXPECT_EQ(streams[i].log.texts(), Texts{"Close(0x00000000)"});
    }
    EXPECT_EQ(notifies[1].recorder.log.texts(), Texts{});

    // A walk with no pending record at the head delivers nothing.
    DispatchListedEvents(&factory_);
    EXPECT_EQ(order.texts(), (Texts{"P", "R"}));

    // Letting go of a transfer object takes it out of the list.
    ReleaseTransfer(transfers[1]);
    EXPECT_EQ(Listed(), (std::vector<TransferRecord*>{p, r}));
    EXPECT_EQ(streams[1].log.texts(), Texts{"Close(0x00000000)"});  // Q's objects let go by its teardown
    ReleaseTransfer(transfers[0]);
    ReleaseTransfer(transfers[2]);
    EXPECT_EQ(factory_.listHead, nullptr);
    EXPECT_EQ(factory_.listTail, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(streams[i].referenceCount(), 1u);
        EXPECT_EQ(notifies[i].recorder.referenceCount(), 1u);
    }
}

TEST_F(CompletionTest, IdleWalkSurvivesACallerEndingATransferObjectInsideCompleted) {
    IZebQuillo* transfers[2] = {MakeListed(), MakeListed()};
    host::RecordingStream streams[2];
    HookedNotify notifies[2];
    for (int i = 0; i < 2; ++i) HoldCallerObjects(transfers[i], &streams[i], &notifies[i], StatusOk);
    PostEvent(RecordOfTransfer(transfers[1]), EventCompletion);
    PostEvent(RecordOfTransfer(transfers[0]), EventCompletion);
    // The first caller ends the second transfer object when its own
    // completes; the second completion is then delivered by that object's
    // teardown, and the walk must not touch the record it freed.
    notifies[0].onCompleted = [&] { ReleaseTransfer(transfers[1]); };
    DispatchListedEvents(&factory_);
    EXPECT_EQ(notifies[1].recorder.log.texts(), Texts{"Completed(0x00000000)"});
    EXPECT_EQ(streams[1].log.texts(), Texts{"Close(0x00000000)"});
    EXPECT_EQ(notifies[0].recorder.log.texts(), Texts{"Completed(0x00000000)"});
    EXPECT_EQ(streams[0].log.texts(), Texts{"Close(0x00000000)"});
    EXPECT_EQ(Listed(), (std::vector<TransferRecord*>{RecordOfTransfer(transfers[0])}));
}

TEST_F(CompletionTest, NotificationModeDeliversOnTheHostsIdleNotification) {
    IZebQuillo* transfer = MakeTransfer();
    TransferRecord* record = RecordOfTransfer(transfer);
    ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
    EXPECT_EQ(record->idleMode, IdleModeNotification);
    EXPECT_EQ(record->hostInfoAvailable, 1u);
    EXPECT_EQ(host.hostInfo().queryValueCalls(), 1);
    EXPECT_EQ(NotificationTexts(host.notifications()), Texts{Add});
    void* client = nullptr;
    ASSERT_EQ(transfer->QueryInterface(&IID_IZebNotificationClient, &client), StatusOk);
    EXPECT_NE(host.notifications().calls()[0].client, client);  // the record's own client was subscribed
    EXPECT_EQ(host.notifications().calls()[0].client, record->notificationClient);
    static_cast<IZebUnknown*>(client)->Release();
    // A later start finds the mode chosen and asks the host nothing.
    EXPECT_EQ(PrepareIdleRoute(record), StatusOk);
    EXPECT_EQ(host.hostInfo().queryValueCalls(), 1);

    host::RecordingStream stream;
    HookedNotify notify;
    HoldCallerObjects(transfer, &stream, &notify, StatusOk);
    EXPECT_EQ(host.PumpIdle(), 1);  // nothing pending: nothing called
    PostEvent(record, EventCompletion);
    // Another notification does nothing.
    record->notificationClient->Notify(&IID_IZebInetIdle, 0, 0);
    EXPECT_EQ(notify.recorder.log.texts(), Texts{});
    EXPECT_EQ(record->pendingEvent.load(), EventCompletion);

    Texts hostSawAtCompleted;
    notify.onCompleted = [&] { hostSawAtCompleted = NotificationTexts(host.notifications()); };
    EXPECT_EQ(host.PumpIdle(), 1);
    // The subscription ends before the caller hears of the completion.
    EXPECT_EQ(hostSawAtCompleted, (Texts{Add, Remove}));
    EXPECT_EQ(notify.recorder.log.texts(), Texts{"Completed(0x00000000)"});
    EXPECT_EQ(stream.log.texts(), Texts{"Close(0x00000000)"});
    EXPECT_EQ(record->subscribed, 0u);
    EXPECT_EQ(stream.referenceCount(), 1u);
    EXPECT_EQ(notify.recorder.referenceCount(), 1u);
}

TEST_F(CompletionTest, CompletionWithoutNotifyObjectClosesOnlyAndTeardownEndsTheSubscription) {
    IZebQuillo* transfer = MakeSubscribed();
    TransferRecord* record = RecordOfTransfer(transfer);
    host::RecordingStream stream;
    HoldCallerObjects(transfer, &stream, nullptr, ErrConnectFailed);
    PostEvent(record, EventCompletion);
    host.PumpIdle();
    EXPECT_EQ(stream.log.texts(true), (Texts{"AddRef", "Close(0x80041032)", "Release"}));
    EXPECT_EQ(NotificationTexts(host.notifications()), Texts{Add});  // still subscribed
    ASSERT_EQ(host.notifications().idleSubscribers().size(), 1u);

    ReleaseTransfer(transfer);
    EXPECT_EQ(NotificationTexts(host.notifications()), (Texts{Add, Remove}));
    // Had the subscription stayed, this would call a freed client.
    EXPECT_EQ(host.PumpIdle(), 0);
}

TEST_F(CompletionTest, EnableIdleNotificationOnlyInNotificationMode) {
    IZebQuillo* transfer = MakeTransfer();
    TransferRecord* record = RecordOfTransfer(transfer);
    IZebInetIdle* idle = IdleOf(transfer);
    for (std::uint32_t mode : {IdleModeUnset, IdleModeFactory, IdleModeImmediate}) {
        record->idleMode = mode;
        EXPECT_EQ(idle->EnableIdleNotification(1), ErrNotIdleMode);
        EXPECT_EQ(idle->EnableIdleNotification(0), ErrNotIdleMode);
    }
    EXPECT_EQ(NotificationTexts(host.notifications()), Texts{});

    record->idleMode = IdleModeUnset;
    ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
    EXPECT_EQ(idle->EnableIdleNotification(1), StatusOk);
    EXPECT_EQ(NotificationTexts(host.notifications()), Texts{Add});  // no second AddClient
    EXPECT_EQ(idle->EnableIdleNotification(0), StatusOk);
    EXPECT_EQ(idle->EnableIdleNotification(0), StatusOk);    // also when not subscribed
    EXPECT_EQ(idle->EnableIdleNotification(0x100), StatusOk);  // only the lowest 8 bits count
    EXPECT_EQ(NotificationTexts(host.notifications()), (Texts{Add, Remove, Remove, Remove}));
    EXPECT_EQ(idle->EnableIdleNotification(0x101), StatusOk);
    EXPECT_EQ(NotificationTexts(host.notifications()), (Texts{Add, Remove, Remove, Remove, Add}));
    EXPECT_EQ(record->subscribed, 1u);

    // Without the service the host's answer comes back, and nothing changes.
    host.shape().notificationService = false;
    host.shape().missingServiceStatus = 0x80040104u;
    EXPECT_EQ(idle->EnableIdleNotification(0), 0x80040104u);
    EXPECT_EQ(record->subscribed, 1u);
    host.shape().notificationService = true;
    EXPECT_EQ(idle->Release(), 0u);
}

TEST_F(CompletionTest, HostShapes) {
    const StatusCode missing = 0x80040104u;
    struct Case {
        const char* what;
        host::HostShape shape;
        StatusCode firstStart;
        int queryValueCalls;
    } cases[] = {
        {"no host information", host::HostShape::WithoutHostInfo(), StatusOk, 0},
        {"QueryValue fails", host::HostShape::QueryValueFailing(), StatusOk, 1},
        {"no notification service", host::HostShape::WithoutNotificationService(), missing, 1},
        {"no notification client", host::HostShape(), ErrNoInterface, 1},
        {"no idle interface", host::HostShape(), ErrNoInterface, 1},
    };
    cases[3].shape.refusedInterfaces = {IID_IZebNotificationClient};
    cases[4].shape.refusedInterfaces = {IID_IZebInetIdle};
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.shape.missingServiceStatus = missing;
        host.shape() = c.shape;
        int queriesBefore = host.hostInfo().queryValueCalls();
        IZebQuillo* transfer = MakeTransfer();
        TransferRecord* record = RecordOfTransfer(transfer);
        EXPECT_EQ(PrepareIdleRoute(record), c.firstStart);
        EXPECT_EQ(record->idleMode, IdleModeImmediate);
        EXPECT_EQ(record->notificationClient, nullptr);
        EXPECT_EQ(record->idleInterface, nullptr);
        EXPECT_EQ(host.hostInfo().queryValueCalls() - queriesBefore, c.queryValueCalls);
        EXPECT_EQ(host.services().referenceCount(), 1u);
        EXPECT_EQ(host.hostInfo().referenceCount(), 1u);
        EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive);  // the caller's IZebQuillo alone...
        // ...and the next start goes ahead with immediate delivery.
        EXPECT_EQ(PrepareIdleRoute(record), StatusOk);
        EXPECT_EQ(record->idleMode, IdleModeImmediate);
        EXPECT_EQ(host.hostInfo().queryValueCalls() - queriesBefore, c.queryValueCalls);
        ReleaseTransfer(transfer);
        EXPECT_EQ(host.module().canUnloadNow(), StatusOk);
    }
    EXPECT_EQ(NotificationTexts(host.notifications()), Texts{});
}

TEST_F(CompletionTest, TeardownDeliversAPendingCompletionBeforeFreeingAnything) {
    IZebQuillo* transfer = MakeSubscribed();
    TransferRecord* record = RecordOfTransfer(transfer);
    host::RecordingStream stream;
    HookedNotify notify;
    HoldCallerObjects(transfer, &stream, &notify, StatusOk);
    record->receiveBuffer = ModuleAllocate(ReceiveBufferSize);
    record->postBody = ModuleAllocate(16);
    PostEvent(record, EventCompletion);

    std::size_t blocksBefore = host.allocator().blocksOutstanding();
    bool everythingThere = false;
    notify.onCompleted = [&] {
        everythingThere = host.allocator().blocksOutstanding() == blocksBefore && record->receiveBuffer &&
                          record->postBody && record->notificationClient && record->idleInterface;
    };
    ReleaseTransfer(transfer);
    EXPECT_TRUE(everythingThere);
    for (const host::CallRecord& call : notify.recorder.log.records()) {
        if (call.text.rfind("Completed", 0) == 0) {
            EXPECT_EQ(call.object, &stream);
        }
    }
    EXPECT_EQ(notify.recorder.log.texts(), Texts{"Completed(0x00000000)"});
    EXPECT_EQ(stream.log.texts(), Texts{"Close(0x00000000)"});
    EXPECT_EQ(NotificationTexts(host.notifications()), (Texts{Add, Remove}));
    EXPECT_EQ(stream.referenceCount(), 1u);
    EXPECT_EQ(notify.recorder.referenceCount(), 1u);
}

TEST_F(CompletionTest, OtherCallersIdleObjectsStayApartFromTheRecordsOwn) {
    IZebQuillo* transfer = MakeTransfer();
    TransferRecord* record = RecordOfTransfer(transfer);
    // Obtained before the first start: the record does not take it over.
    IZebInetIdle* early = IdleOf(transfer);
    EXPECT_EQ(record->idleInterface, nullptr);
    ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
    IZebInetIdle* own = record->idleInterface;
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, early);
    // Obtained afterwards: it does not take the field over either.
    IZebInetIdle* late = IdleOf(transfer);
    EXPECT_EQ(record->idleInterface, own);
    EXPECT_EQ(early->Release(), 0u);
    EXPECT_EQ(late->Release(), 0u);
    EXPECT_EQ(record->idleInterface, own);  // their teardowns leave the record's reference alone
    EXPECT_EQ(host::InterfaceCount(own), 1);

    host::RecordingStream stream;
    HoldCallerObjects(transfer, &stream, nullptr, StatusOk);
    PostEvent(record, EventCompletion);
    host.PumpIdle();  // still reaches the record through its own object
    EXPECT_EQ(stream.log.texts(), Texts{"Close(0x00000000)"});

    // A caller's object outlives the transfer object's teardown untouched
    // and still reaches the record.
    IZebInetIdle* kept = IdleOf(transfer);
    ReleaseTransfer(transfer);
    EXPECT_EQ(host::InterfaceCount(kept), 1);
    EXPECT_EQ(host.module().canUnloadNow(), ErrObjectsAlive);
    EXPECT_EQ(kept->Dispatch(), StatusOk);
    EXPECT_EQ(kept->EnableIdleNotification(1), ErrNotIdleMode);  // the record let go of its client
    EXPECT_EQ(NotificationTexts(host.notifications()), (Texts{Add, Remove}));
    EXPECT_EQ(kept->Release(), 0u);
}

TEST_F(CompletionTest, EventOnAnObjectThatNeverStartedIsDroppedQuietly) {
    // Abort on a fresh object posts a completion before any start has noted
    // the outer object or taken caller objects; the teardown must cope.
    IZebQuillo* transfer = MakeTransfer();
    TransferRecord* record = RecordOfTransfer(transfer);
    PostEvent(record, EventCompletion);
    EXPECT_EQ(record->pendingEvent.load(), EventCompletion);
    DispatchEvent(record);
    EXPECT_EQ(record->pendingEvent.load(), EventNone);
    PostEvent(record, EventCompletion);
    ReleaseTransfer(transfer);
}

TEST_F(CompletionTest, EveryAllocationFailedInTurnLeavesNothingBehind) {
    // The record, the caller's IZebQuillo, the module's table of its live
    // transfer objects (made for the first one), then the record's
    // notification client and IZebInetIdle at the first start; the last
    // round fails none.
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        host.allocator().FailNth(n);
        IZebQuillo* transfer = nullptr;
        StatusCode made = host.CreateInstance(CLSID_CZebQuillo, IID_IZebQuillo, &transfer);
        if (n <= 3) {
            EXPECT_EQ(made, ErrOutOfMemory);
            EXPECT_EQ(transfer, nullptr);
            continue;
        }
        ASSERT_EQ(made, StatusOk);
        TransferRecord* record = RecordOfTransfer(transfer);
        StatusCode route = PrepareIdleRoute(record);
        EXPECT_EQ(route, n <= 5 ? ErrOutOfMemory : StatusOk);
        EXPECT_EQ(record->idleMode, n <= 5 ? IdleModeImmediate : IdleModeNotification);
        EXPECT_EQ(host.notifications().idleSubscribers().size(), n <= 5 ? 0u : 1u);
        EXPECT_EQ(transfer->Release(), 0u);
        EXPECT_EQ(host.allocator().blocksOutstanding(), 0u);
        EXPECT_TRUE(host.notifications().idleSubscribers().empty());
    }
    EXPECT_EQ(host.allocator().failures(), 5);
}

}  // namespace
}  // namespace quillo::testing
