// A close that races with a request either happens before the request finds the mutex or is
// refused as busy: it never removes a mutex that a thread has just acquired.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kssem.h"

TEST(SemaphoreRace, CloseNeverOrphansARequest) {
    int orphaned = 0;
    for (int i = 0; i < 20000; ++i) {
        HMTX m = 0;
        ASSERT_EQ(KsSemOsCreateMutex(&m, nullptr, 0, nullptr), KS_OK);
        std::atomic<bool> go{false};
        KsRc req = 1, rel = 1;
        std::thread t([&] {
            while (!go.load()) {
            }
            req = KsSemOsRequestMutex(m, SEM_INDEFINITE_WAIT);
            if (req == KS_OK) rel = KsSemOsReleaseMutex(m);
        });
        go = true;
        while (KsSemOsCloseMutex(m) != KS_OK) {
        }
        t.join();
        if (req == KS_OK && rel != KS_OK) ++orphaned;
    }
    EXPECT_EQ(orphaned, 0);
}
