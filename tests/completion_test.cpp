// Delivery of completions in the three idle modes, the factory list, the
// host's idle notification and the shapes of hosts that lack parts of it.
#include <gtest/gtest.h>

#include "transfer/completion.h"
#include "transfer/module_lock.h"
#include "transfer_test_host.h"

namespace transfer_test {
namespace {

using Calls = std::vector<std::string>;

class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = TheAllocator().outstanding.load(); }
    void TearDown() override {
        for (Made& made : made_) {
            if (made.quillo) {
                EXPECT_EQ(made.quillo->Release(), 0u);
            }
            TestHost::Drop(made.instance);
            EXPECT_TRUE(made.instance->destroyed);
        }
        EXPECT_EQ(TheAllocator().outstanding.load(), baseline_);
        EXPECT_EQ(liveObjects.load(), 0);
        EXPECT_EQ(ModuleLockUses(), 0);
        EXPECT_EQ(host_->ServiceReferences(), 0);
        EXPECT_EQ(host_->SubscribedClients(), 0u);
    }

    void UseHost(HostShape shape) { host_.reset(new TestHost(&log_, shape)); }

    // A transfer object as a caller holds it.
    TransferRecord* Make(TestHost::Instance** instanceOut = nullptr) {
        TestHost::Instance* instance = host_->MakeInstance();
        made_.push_back({instance, TestHost::QuilloOf(instance)});
        if (instanceOut) *instanceOut = instance;
        return TestHost::RecordOf(instance);
    }
    IZebQuillo* QuilloOf(std::size_t index) { return made_[index].quillo; }
    // The caller lets go of its transfer object now rather than at the end.
    void ReleaseQuillo(std::size_t index) {
        EXPECT_EQ(made_[index].quillo->Release(), 0u);
        made_[index].quillo = nullptr;
    }

    // What the factory's CreateTransfer leaves: mode 1, the record's own
    // IZebInetIdle reference, the record at the tail of the list.
    TransferRecord* MakeListed(TestHost::Instance** instanceOut) {
        TransferRecord* record = Make(instanceOut);
        record->idleInterface = IdleOf(*instanceOut);
        record->idleMode = IdleModeFactory;
        ModuleLockHeld held;
        ListAppend(&factory_, record);
        return record;
    }

    // A record whose first start chose idle mode 2 and subscribed; the host's
    // calls so far are taken from the log.
    TransferRecord* MakeSubscribed(TestHost::Instance** instanceOut) {
        TransferRecord* record = Make(instanceOut);
        EXPECT_EQ(PrepareIdleRoute(record), StatusOk);
        log_.Take();
        return record->subscribed ? record : nullptr;
    }

    // An IZebInetIdle of the instance, as any caller obtains it.
    static IZebInetIdle* IdleOf(TestHost::Instance* instance) {
        void* out = nullptr;
        EXPECT_EQ(OuterObjectOf(instance->record)->QueryInterface(&IID_IZebInetIdle, &out), StatusOk);
        return static_cast<IZebInetIdle*>(out);
    }

    struct Made {
        TestHost::Instance* instance;
        IZebQuillo* quillo;
    };
    CallLog log_;
    // A factory's list; it outlives the transfer objects left in it.
    FactoryList factory_{nullptr, nullptr};
    std::unique_ptr<TestHost> host_{new TestHost(&log_)};
    std::vector<Made> made_;
    std::int32_t baseline_ = 0;
};

TEST_F(CompletionTest, ImmediateModeDeliversOnThePostingThreadBeforePostEventReturns) {
    UseHost(HostShape::NoHostInfo);
    TestHost::Instance* instance;
    TransferRecord* record = Make(&instance);
    ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
    ASSERT_EQ(record->idleMode, IdleModeImmediate);
    RecordingStream stream(&log_, "stream");
    RecordingNotify notify(&log_, "notify");
    HoldCallerObjects(instance, &stream, &notify, ErrBadResponse);

    Calls seenOnReturn;
    std::thread::id poster;
    std::thread worker([&] {
        poster = std::this_thread::get_id();
        PostEvent(record, EventCompletion);
        seenOnReturn = log_.Take();
    });
    worker.join();
    EXPECT_EQ(seenOnReturn, (Calls{"notify.Completed(80041045,stream)", "stream.Close(80041045)"}));
    EXPECT_EQ(notify.completedThread, poster);
    EXPECT_EQ(stream.closeThread, poster);
    EXPECT_EQ(record->listFactory, nullptr);
    EXPECT_EQ(record->pendingEvent.load(), EventNone);
    EXPECT_EQ(stream.references.load(), 1);
    EXPECT_EQ(notify.references.load(), 1);

    // Delivered once: a second event finds no caller objects to call.
    PostEvent(record, EventCompletion);
    EXPECT_EQ(log_.Take(), Calls{});
}

// What one pass over a factory list shows: the records in order.
std::vector<TransferRecord*> Listed(const FactoryList& factory) {
    std::vector<TransferRecord*> order;
    for (TransferRecord* r = factory.listHead; r; r = r->listNext) order.push_back(r);
    // The backward links agree.
    std::vector<TransferRecord*> backwards;
    for (TransferRecord* r = factory.listTail; r; r = r->listPrev) backwards.insert(backwards.begin(), r);
    EXPECT_EQ(order, backwards);
    return order;
}

TEST_F(CompletionTest, FactoryListKeepsPendingRecordsInFront) {
    FactoryList& factory = factory_;
    TestHost::Instance* instances[3];
    TransferRecord* records[3];
    RecordingStream streams[3] = {{&log_, "P"}, {&log_, "Q"}, {&log_, "R"}};
    RecordingNotify notifies[3] = {{&log_, "P"}, {&log_, "Q"}, {&log_, "R"}};
    for (int i = 0; i < 3; ++i) records[i] = MakeListed(&instances[i]);
    TransferRecord *p = records[0], *q = records[1], *r = records[2];
    ASSERT_EQ(Listed(factory), (std::vector<TransferRecord*>{p, q, r}));
    for (int i = 0; i < 3; ++i) HoldCallerObjects(instances[i], &streams[i], &notifies[i], StatusOk);

    // A dispatch with nothing pending calls nothing and moves nothing.
    DispatchEvent(q);
    EXPECT_EQ(Listed(factory), (std::vector<TransferRecord*>{p, q, r}));

    // Posting in mode 1 calls nobody; it moves the record to the head.
    PostEvent(r, EventCompletion);
    PostEvent(p, EventCompletion);
    EXPECT_EQ(log_.Take(), Calls{});
    EXPECT_EQ(Listed(factory), (std::vector<TransferRecord*>{p, r, q}));

    DispatchListedEvents(&factory);
    EXPECT_EQ(log_.Take(), (Calls{"P.Completed(00000000,stream)", "P.Close(00000000)",
                                  "R.Completed(00000000,stream)", "R.Close(00000000)"}));
    EXPECT_EQ(Listed(factory), (std::vector<TransferRecord*>{q, p, r}));

    // A walk with no pending record at the head delivers nothing.
    DispatchListedEvents(&factory);
    EXPECT_EQ(log_.Take(), Calls{});

    // Letting go of a transfer object takes it out of the list.
    ReleaseQuillo(1);
    EXPECT_EQ(Listed(factory), (std::vector<TransferRecord*>{p, r}));
    ReleaseQuillo(0);
    ReleaseQuillo(2);
    EXPECT_EQ(factory.listHead, nullptr);
    EXPECT_EQ(factory.listTail, nullptr);
    EXPECT_EQ(streams[1].references.load(), 1);  // Q's objects were let go by its teardown
    EXPECT_EQ(notifies[1].references.load(), 1);
}

TEST_F(CompletionTest, IdleWalkSurvivesACallerEndingItsTransferObjectInsideCompleted) {
    FactoryList& factory = factory_;
    TestHost::Instance* instances[2];
    TransferRecord* records[2];
    RecordingStream streams[2] = {{&log_, "P"}, {&log_, "R"}};
    RecordingNotify notifies[2] = {{&log_, "P"}, {&log_, "R"}};
    for (int i = 0; i < 2; ++i) {
        records[i] = MakeListed(&instances[i]);
        HoldCallerObjects(instances[i], &streams[i], &notifies[i], StatusOk);
    }
    PostEvent(records[1], EventCompletion);
    PostEvent(records[0], EventCompletion);
    // P's caller drops both its transfer objects when P completes; R's
    // completion is then delivered by R's own teardown, not by the walk.
    notifies[0].onCompleted = [&] {
        ReleaseQuillo(1);
        TestHost::Drop(instances[1]);
        made_.erase(made_.begin() + 1);
    };
    DispatchListedEvents(&factory);
    EXPECT_EQ(log_.Take(), (Calls{"P.Completed(00000000,stream)", "R.Completed(00000000,stream)",
                                  "R.Close(00000000)", "P.Close(00000000)"}));
    EXPECT_EQ(Listed(factory), (std::vector<TransferRecord*>{records[0]}));
}

TEST_F(CompletionTest, NotificationModeDeliversOnTheHostsIdleNotification) {
    TestHost::Instance* instance;
    TransferRecord* record = Make(&instance);
    ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
    EXPECT_EQ(record->idleMode, IdleModeNotification);
    EXPECT_EQ(record->hostInfoAvailable, 1u);
    EXPECT_EQ(record->subscribed, 1u);
    EXPECT_EQ(log_.Take(), (Calls{"host.QueryValue", "host.AddClient(idle)"}));
    // A later start finds the mode chosen and asks the host nothing.
    EXPECT_EQ(PrepareIdleRoute(record), StatusOk);
    EXPECT_EQ(log_.Take(), Calls{});

    RecordingStream stream(&log_, "stream");
    RecordingNotify notify(&log_, "notify");
    HoldCallerObjects(instance, &stream, &notify, StatusOk);
    host_->PumpIdle();  // nothing pending: nothing called
    PostEvent(record, EventCompletion);
    EXPECT_EQ(log_.Take(), Calls{});
    host_->PumpOther(ParseZebId("{AF37A967-0021-7E26-0000-080007F78FB0}"));
    EXPECT_EQ(log_.Take(), Calls{});
    EXPECT_EQ(record->pendingEvent.load(), EventCompletion);

    host_->PumpIdle();
    // The subscription ends before the caller hears of the completion.
    EXPECT_EQ(log_.Take(),
              (Calls{"host.RemoveClient(idle)", "notify.Completed(00000000,stream)", "stream.Close(00000000)"}));
    EXPECT_EQ(record->subscribed, 0u);
    EXPECT_EQ(host_->SubscribedClients(), 0u);
    EXPECT_EQ(stream.references.load(), 1);
    EXPECT_EQ(notify.references.load(), 1);
}

TEST_F(CompletionTest, CompletionWithoutNotifyObjectClosesOnlyAndTeardownEndsTheSubscription) {
    TestHost::Instance* instance;
    TransferRecord* record = MakeSubscribed(&instance);
    ASSERT_NE(record, nullptr);
    RecordingStream stream(&log_, "stream");
    HoldCallerObjects(instance, &stream, nullptr, ErrConnectFailed);
    PostEvent(record, EventCompletion);
    host_->PumpIdle();
    EXPECT_EQ(log_.Take(), (Calls{"stream.Close(80041032)"}));  // no RemoveClient: still subscribed
    EXPECT_EQ(record->subscribed, 1u);
    ASSERT_EQ(host_->SubscribedClients(), 1u);

    ReleaseQuillo(0);
    EXPECT_EQ(log_.Take(), (Calls{"host.RemoveClient(idle)"}));
    EXPECT_EQ(host_->SubscribedClients(), 0u);
    host_->PumpIdle();  // would reach a freed client if the subscription had stayed
    EXPECT_EQ(log_.Take(), Calls{});
}

TEST_F(CompletionTest, EnableIdleNotificationOnlyInNotificationMode) {
    TestHost::Instance* instance;
    TransferRecord* record = Make(&instance);
    IZebInetIdle* idle = IdleOf(instance);
    for (std::uint32_t mode : {IdleModeUnset, IdleModeFactory, IdleModeImmediate}) {
        record->idleMode = mode;
        EXPECT_EQ(idle->EnableIdleNotification(1), ErrNotIdleMode);
        EXPECT_EQ(idle->EnableIdleNotification(0), ErrNotIdleMode);
    }
    EXPECT_EQ(log_.Take(), Calls{});

    record->idleMode = IdleModeUnset;
    ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
    EXPECT_EQ(log_.Take(), (Calls{"host.QueryValue", "host.AddClient(idle)"}));
    EXPECT_EQ(idle->EnableIdleNotification(1), StatusOk);
    EXPECT_EQ(log_.Take(), Calls{});  // no second AddClient
    EXPECT_EQ(idle->EnableIdleNotification(0), StatusOk);
    EXPECT_EQ(idle->EnableIdleNotification(0), StatusOk);
    // Only the lowest 8 bits of the flag count.
    EXPECT_EQ(idle->EnableIdleNotification(0x100), StatusOk);
    EXPECT_EQ(log_.Take(), (Calls{"host.RemoveClient(idle)", "host.RemoveClient(idle)", "host.RemoveClient(idle)"}));
    EXPECT_EQ(idle->EnableIdleNotification(0x101), StatusOk);
    EXPECT_EQ(log_.Take(), (Calls{"host.AddClient(idle)"}));
    EXPECT_EQ(record->subscribed, 1u);
    EXPECT_EQ(idle->Release(), 0u);
}

TEST_F(CompletionTest, HostShapes) {
    struct Case {
        HostShape shape;
        std::vector<ZebId> refused;  // interfaces the instance does not answer
        StatusCode firstStart;
        Calls hostCalls;
    } cases[] = {
        {HostShape::NoHostInfo, {}, StatusOk, {}},
        {HostShape::HostInfoRefuses, {}, StatusOk, {"host.QueryValue"}},
        {HostShape::NoNotificationService, {}, HostRefusal, {"host.QueryValue"}},
        {HostShape::Full, {IID_IZebNotificationClient}, ErrNoInterface, {"host.QueryValue"}},
        {HostShape::Full, {IID_IZebInetIdle}, ErrNoInterface, {"host.QueryValue"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.shape));
        UseHost(c.shape);
        TestHost::Instance* instance;
        TransferRecord* record = Make(&instance);
        instance->refused = c.refused;
        EXPECT_EQ(PrepareIdleRoute(record), c.firstStart);
        EXPECT_EQ(record->idleMode, IdleModeImmediate);
        EXPECT_EQ(record->notificationClient, nullptr);
        EXPECT_EQ(record->idleInterface, nullptr);
        EXPECT_EQ(liveObjects.load(), 1);  // the caller's IZebQuillo alone
        EXPECT_EQ(log_.Take(), c.hostCalls);
        // The next start goes ahead with immediate delivery.
        EXPECT_EQ(PrepareIdleRoute(record), StatusOk);
        EXPECT_EQ(record->idleMode, IdleModeImmediate);
        EXPECT_EQ(log_.Take(), Calls{});
        EXPECT_EQ(made_[0].quillo->Release(), 0u);
        TestHost::Drop(instance);
        made_.clear();
        EXPECT_EQ(host_->ServiceReferences(), 0);
    }
}

TEST_F(CompletionTest, TeardownDeliversAPendingCompletionBeforeFreeingAnything) {
    TestHost::Instance* instance;
    TransferRecord* record = MakeSubscribed(&instance);
    ASSERT_NE(record, nullptr);
    RecordingStream stream(&log_, "stream");
    RecordingNotify notify(&log_, "notify");
    HoldCallerObjects(instance, &stream, &notify, StatusOk);
    record->receiveBuffer = ModuleAllocate(ReceiveBufferSize);
    record->postBody = ModuleAllocate(16);
    PostEvent(record, EventCompletion);

    std::int32_t outstandingBefore = TheAllocator().outstanding.load();
    bool everythingThere = false;
    notify.onCompleted = [&] {
        everythingThere = TheAllocator().outstanding.load() == outstandingBefore && record->receiveBuffer &&
                          record->postBody && record->notificationClient && record->idleInterface &&
                          record->dataStream == &stream;
    };
    ReleaseQuillo(0);
    EXPECT_TRUE(everythingThere);
    EXPECT_EQ(log_.Take(),
              (Calls{"host.RemoveClient(idle)", "notify.Completed(00000000,stream)", "stream.Close(00000000)"}));
    EXPECT_EQ(stream.references.load(), 1);
    EXPECT_EQ(notify.references.load(), 1);
}

TEST_F(CompletionTest, OtherCallersIdleObjectsStayApartFromTheRecordsOwn) {
    TestHost::Instance* instance;
    TransferRecord* record = Make(&instance);
    // Obtained before the first start: the record does not take it over.
    IZebInetIdle* early = IdleOf(instance);
    EXPECT_EQ(record->idleInterface, nullptr);
    ASSERT_EQ(PrepareIdleRoute(record), StatusOk);
    IZebInetIdle* own = record->idleInterface;
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, early);
    // Obtained afterwards: it does not take the field over either.
    IZebInetIdle* late = IdleOf(instance);
    EXPECT_EQ(record->idleInterface, own);
    EXPECT_EQ(early->Release(), 0u);
    EXPECT_EQ(late->Release(), 0u);
    EXPECT_EQ(record->idleInterface, own);  // their teardowns leave the record's reference alone
    log_.Take();

    RecordingStream stream(&log_, "stream");
    HoldCallerObjects(instance, &stream, nullptr, StatusOk);
    PostEvent(record, EventCompletion);
    host_->PumpIdle();  // still reaches the record through its own object
    EXPECT_EQ(log_.Take(), (Calls{"stream.Close(00000000)"}));

    // A caller's object outlives the transfer object's teardown untouched
    // and still reaches the record.
    IZebInetIdle* kept = IdleOf(instance);
    ReleaseQuillo(0);
    EXPECT_EQ(liveObjects.load(), 1);
    EXPECT_EQ(kept->Dispatch(), StatusOk);
    EXPECT_EQ(kept->EnableIdleNotification(1), ErrNotIdleMode);  // the record let go of its client
    EXPECT_EQ(log_.Take(), (Calls{"host.RemoveClient(idle)"}));
    EXPECT_EQ(kept->Release(), 0u);
}

TEST_F(CompletionTest, EventOnAnObjectThatNeverStartedIsDroppedQuietly) {
    // Abort on a fresh object posts a completion before any start has noted
    // the outer object or taken caller objects; the teardown must cope.
    TransferRecord* record = Make();
    PostEvent(record, EventCompletion);
    EXPECT_EQ(record->pendingEvent.load(), EventCompletion);
    DispatchEvent(record);
    EXPECT_EQ(record->pendingEvent.load(), EventNone);
    PostEvent(record, EventCompletion);
    ReleaseQuillo(0);
    EXPECT_EQ(log_.Take(), Calls{});
}

}  // namespace
}  // namespace transfer_test
