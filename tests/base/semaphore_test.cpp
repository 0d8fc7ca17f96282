// Mutex and event semaphores across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kssem.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the result. The cast drops
// the fraction: 79.9 ms counts as 79.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(SemaphoreTests, CreatedOwnedMutexIsHeldByItsCreator) {
    HMTX m = 0;
    // Starts at -1, so a 1 read later must have been written by the create call.
    int created = -1;
    ASSERT_EQ(SemCreateMutex(&m, nullptr, 1, &created), KS_OK);
    EXPECT_NE(m, 0u);
    EXPECT_EQ(created, 1);
    KsRc other = KS_OK;
    // The probe needs a second thread, because a request by the owner would succeed. The immediate
    // join makes the plain variable readable here without a race.
    std::thread([&] { other = SemRequestMutex(m, 0); }).join();
    EXPECT_EQ(other, KSERR_TIMEOUT);                       // busy with timeout 0
    EXPECT_EQ(SemCloseMutex(m), KSERR_BUSY);               // owned: not closed
    EXPECT_EQ(SemReleaseMutex(m), KS_OK);
    // This thread has to release what it acquired before it ends, as no other thread may do so and
    // the close below would be refused as busy.
    std::thread([&] { other = SemRequestMutex(m, 0); if (other == KS_OK) SemReleaseMutex(m); }).join();
    EXPECT_EQ(other, KS_OK);
    EXPECT_EQ(SemCloseMutex(m), KS_OK);
    EXPECT_EQ(SemRequestMutex(m, 0), KSERR_ILLEGAL_PARAMETER);  // a closed handle is refused
}

TEST(SemaphoreTests, UnownedCreateReportsNotCreated) {
    HMTX m = 0;
    int created = -1;
    ASSERT_EQ(SemCreateMutex(&m, nullptr, 0, &created), KS_OK);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(SemRequestMutex(m, 0), KS_OK);
    EXPECT_EQ(SemReleaseMutex(m), KS_OK);
    EXPECT_EQ(SemCloseMutex(m), KS_OK);
}

TEST(SemaphoreTests, RecursionAndOwnership) {
    HMTX m = 0;
    ASSERT_EQ(SemCreateMutex(&m, nullptr, 1, nullptr), KS_OK);
    // The owned create counts as the first hold and these two requests add two more, so three
    // releases are needed in all. After the first two releases the other thread still times out.
    EXPECT_EQ(SemRequestMutex(m, -1), KS_OK);  // the owner may request again
    EXPECT_EQ(SemRequestMutex(m, 0), KS_OK);
    KsRc other = KS_OK;
    std::thread([&] { other = SemReleaseMutex(m); }).join();
    EXPECT_EQ(other, KSERR_ILLEGAL_USAGE);  // only the owner releases
    EXPECT_EQ(SemReleaseMutex(m), KS_OK);
    EXPECT_EQ(SemReleaseMutex(m), KS_OK);
    std::thread([&] { other = SemRequestMutex(m, 0); }).join();
    EXPECT_EQ(other, KSERR_TIMEOUT);  // still held once
    EXPECT_EQ(SemReleaseMutex(m), KS_OK);
    // The fourth release exceeds the three holds and is refused instead of driving the count below
    // zero.
    EXPECT_EQ(SemReleaseMutex(m), KSERR_ILLEGAL_USAGE);  // not owned any more
    EXPECT_EQ(SemCloseMutex(m), KS_OK);
}

TEST(SemaphoreTests, RequestTimesOutAndWakesOnRelease) {
    HMTX m = 0;
    ASSERT_EQ(SemCreateMutex(&m, nullptr, 1, nullptr), KS_OK);
    KsRc rc = KS_OK;
    long waited = 0;
    std::thread t([&] {
        auto start = Clock::now();
        rc = SemRequestMutex(m, 100);
        waited = ElapsedMs(start);
    });
    t.join();
    EXPECT_EQ(rc, KSERR_TIMEOUT);
    // The limit lies 10 ms under the requested 100 ms to leave room for timer granularity. An
    // early return would fail here, a late one does not.
    EXPECT_GE(waited, 90);

    // Atomic because it is read below while the thread is still running. rc is a plain variable
    // and is read only after the join.
    std::atomic<bool> got{false};
    std::thread u([&] {
        // The limit of 5000 ms turns a missed wake-up into a failed check instead of a test that
        // hangs.
        rc = SemRequestMutex(m, 5000);
        got = true;
        SemReleaseMutex(m);
    });
    // Gives the thread time to block in its request. If it has not started by then, got is still
    // false, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    EXPECT_EQ(SemReleaseMutex(m), KS_OK);
    // The thread releases the mutex before it ends, so after the join the close finds it free.
    u.join();
    EXPECT_EQ(rc, KS_OK);
    EXPECT_EQ(SemCloseMutex(m), KS_OK);
}

TEST(SemaphoreTests, MutualExclusion) {
    HMTX m = 0;
    ASSERT_EQ(SemCreateMutex(&m, nullptr, 0, nullptr), KS_OK);
    // A plain int, so only the mutex keeps increments from getting lost: 4 threads times 20000
    // rounds must give exactly 80000.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                // A failed ASSERT returns from this lambda only. The other threads go on, and the
                // missing increments then show up in the final count.
                ASSERT_EQ(SemRequestMutex(m, -1), KS_OK);
                ++counter;
                ASSERT_EQ(SemReleaseMutex(m), KS_OK);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(SemCloseMutex(m), KS_OK);
}

TEST(SemaphoreTests, NamedMutexes) {
    HMTX a = 0, b = 0, c = 0;
    int created = -1;
    ASSERT_EQ(SemCreateMutex(&a, "lock", 1, &created), KS_OK);
    EXPECT_EQ(created, 1);
    // A second create of the name shares the first semaphore, not owned by the caller.
    ASSERT_EQ(SemCreateMutex(&b, "LOCK", 1, &created), KS_OK);
    // The request for initial ownership is ignored for an existing name, and created tells the
    // caller so.
    EXPECT_EQ(created, 0);
    EXPECT_EQ(b, a);
    // The prefix is put in front once, compared ignoring case.
    ASSERT_EQ(SemOpenMutex(&c, "\\SEM32\\lock"), KS_OK);
    EXPECT_EQ(c, a);
    ASSERT_EQ(SemOpenMutex(&c, "lock"), KS_OK);
    EXPECT_EQ(c, a);
    // A value that is not zero, so the check below proves that a failed open clears the handle.
    HMTX missing = 77;
    EXPECT_EQ(SemOpenMutex(&missing, "nothing"), KSERR_NOT_FOUND);
    EXPECT_EQ(missing, 0u);
    // Has to come before the closes, since an owned mutex is refused as busy.
    EXPECT_EQ(SemReleaseMutex(a), KS_OK);
    // Two creates and two successful opens make four uses; the failed open adds none. All four
    // closes can go through a, because b and c hold the same handle.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(SemCloseMutex(a), KS_OK);  // one close per create or open
    EXPECT_EQ(SemOpenMutex(&c, "lock"), KSERR_NOT_FOUND);

    // A name created with the prefix is found without it.
    ASSERT_EQ(SemCreateMutex(&a, "\\sem32\\other", 0, nullptr), KS_OK);
    ASSERT_EQ(SemOpenMutex(&c, "OTHER"), KS_OK);
    EXPECT_EQ(c, a);
    EXPECT_EQ(SemCloseMutex(a), KS_OK);
    EXPECT_EQ(SemCloseMutex(a), KS_OK);

    // Names are cut at 252 characters.
    std::string longName(300, 'n');
    // The names of 300 and 252 characters both end up as 252 and meet in one mutex. The one of 251
    // stays a different name.
    ASSERT_EQ(SemCreateMutex(&a, longName.c_str(), 0, nullptr), KS_OK);
    ASSERT_EQ(SemOpenMutex(&c, longName.substr(0, 252).c_str()), KS_OK);
    EXPECT_EQ(c, a);
    EXPECT_EQ(SemOpenMutex(&c, longName.substr(0, 251).c_str()), KSERR_NOT_FOUND);
    EXPECT_EQ(SemCloseMutex(a), KS_OK);
    EXPECT_EQ(SemCloseMutex(a), KS_OK);
}

TEST(SemaphoreTests, EventPostResetAndTimeouts) {
    HEV e = 0;
    ASSERT_EQ(SemCreateEvent(&e, nullptr, 0), KS_OK);
    EXPECT_EQ(SemWaitEvent(e, 0), KSERR_TIMEOUT);
    auto start = Clock::now();
    EXPECT_EQ(SemWaitEvent(e, 80), KSERR_TIMEOUT);
    // Allows 10 ms of timer tolerance on the 80 ms wait.
    EXPECT_GE(ElapsedMs(start), 70);
    EXPECT_EQ(SemResetEvent(e), KS_OK);  // resetting a reset event
    EXPECT_EQ(SemPostEvent(e), KS_OK);
    EXPECT_EQ(SemPostEvent(e), KS_OK);   // posting twice
    EXPECT_EQ(SemWaitEvent(e, 0), KS_OK);
    // If the wait before had used up the post, this one would never return.
    EXPECT_EQ(SemWaitEvent(e, -1), KS_OK);  // manual reset: stays posted
    EXPECT_EQ(SemResetEvent(e), KS_OK);
    // One reset undoes both posts, so posts are a state and are not counted.
    EXPECT_EQ(SemWaitEvent(e, 0), KSERR_TIMEOUT);
    EXPECT_EQ(SemCloseEvent(e), KS_OK);
    EXPECT_EQ(SemPostEvent(e), KSERR_ILLEGAL_PARAMETER);

    // The last argument 1 creates the event already posted, which is why the wait through f
    // succeeds without a post.
    ASSERT_EQ(SemCreateEvent(&e, "evt", 1), KS_OK);
    HEV f = 0;
    EXPECT_EQ(SemCreateEvent(&f, "EVT", 0), KSERR_EXISTS);
    ASSERT_EQ(SemOpenEvent(&f, "\\sem32\\Evt"), KS_OK);
    EXPECT_EQ(f, e);
    EXPECT_EQ(SemWaitEvent(f, 0), KS_OK);
    EXPECT_EQ(SemOpenMutex(&f, "evt"), KSERR_NOT_FOUND);  // an event is not a mutex
    // One close for the create and one for the open; the refused create added no use. Both go
    // through e, since f was passed to the failed open just before.
    EXPECT_EQ(SemCloseEvent(e), KS_OK);
    EXPECT_EQ(SemCloseEvent(e), KS_OK);
}

TEST(SemaphoreTests, PostWakesAllWaiters) {
    HEV e = 0;
    ASSERT_EQ(SemCreateEvent(&e, nullptr, 0), KS_OK);
    std::atomic<int> woken{0}, started{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i)
        waiters.emplace_back([&] {
            // Counted before the wait begins, so five only means that the threads are about to
            // wait. The sleep of 100 ms below covers that gap.
            ++started;
            // The long limit lets a waiter that was not woken end with a timeout, so the count
            // falls short of 5 and the join still returns.
            if (SemWaitEvent(e, 10000) == KS_OK) ++woken;
        });
    // Every waiter must be inside the wait before the post, also on a loaded machine.
    while (started.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken.load(), 0);
    EXPECT_EQ(SemCloseEvent(e), KSERR_BUSY);  // waited on: not closed
    // A reset right after the post still releases every waiter.
    EXPECT_EQ(SemPostEvent(e), KS_OK);
    EXPECT_EQ(SemResetEvent(e), KS_OK);
    // The joins must come before the close, which is refused while a thread is waiting.
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 5);
    EXPECT_EQ(SemCloseEvent(e), KS_OK);
}

TEST(SemaphoreTests, Refusals) {
    EXPECT_EQ(SemCreateMutex(nullptr, nullptr, 0, nullptr), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(SemCreateEvent(nullptr, nullptr, 0), KSERR_ILLEGAL_PARAMETER);
    HMTX m;
    EXPECT_EQ(SemOpenMutex(&m, nullptr), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(SemRequestMutex(0, 0), KSERR_ILLEGAL_PARAMETER);
    // A number that no create in this test has returned; it is refused like the zero handle.
    EXPECT_EQ(SemReleaseMutex(123456), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(SemCloseEvent(0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(SemWaitEvent(0, 0), KSERR_ILLEGAL_PARAMETER);
    // A mutex handle is not an event handle.
    ASSERT_EQ(SemCreateMutex(&m, nullptr, 0, nullptr), KS_OK);
    EXPECT_EQ(SemPostEvent(m), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(SemCloseEvent(m), KSERR_ILLEGAL_PARAMETER);
    // Succeeds only because the refused event calls left the mutex open.
    EXPECT_EQ(SemCloseMutex(m), KS_OK);
}

}  // namespace
