// Mutex and event semaphores: the portable layer, which decides what is reported.
#include "kssem.h"
#include "kstrace.h"

// Puts a C interface over the KsSemOs functions: each call goes straight to its counterpart, and
// the result code decides what happens next. Failed opens, closes, posts and resets go through
// KS_REPORT, while create and request results come back untouched, leaving the caller to judge
// them.
static const char KS_SRC[] = "sembase";

extern "C" {

KsRc SemCreateMutex(HMTX *out, const char *name, int initiallyOwned, int *created) {
    return KsSemOsCreateMutex(out, name, initiallyOwned, created);
}

KsRc SemOpenMutex(HMTX *out, const char *name) {
    KsRc rc = KsSemOsOpenMutex(out, name);
    return rc == KS_OK ? rc : KS_REPORT(rc);
}

KsRc SemCloseMutex(HMTX mutex) {
    KsRc rc = KsSemOsCloseMutex(mutex);
    return rc == KS_OK ? rc : KS_REPORT(rc);
}

// A timeout or failure comes back without a report, so check for KS_OK before relying on
// ownership.
KsRc SemRequestMutex(HMTX mutex, int32_t timeout) { return KsSemOsRequestMutex(mutex, timeout); }

KsRc SemReleaseMutex(HMTX mutex) {
    KsRc rc = KsSemOsReleaseMutex(mutex);
    // A failed release is raised through KS_FATAL instead of KS_REPORT; rc is still the return
    // value if control continues.
    if (rc != KS_OK) KS_FATAL("Error releasing mutex sem '%d' (Rc = '%ld')", static_cast<int>(mutex), static_cast<long>(rc));
    return rc;
}

KsRc SemCreateEvent(HEV *out, const char *name, int initiallyPosted) {
    return KsSemOsCreateEvent(out, name, initiallyPosted);
}

KsRc SemOpenEvent(HEV *out, const char *name) {
    KsRc rc = KsSemOsOpenEvent(out, name);
    return rc == KS_OK ? rc : KS_REPORT(rc);
}

KsRc SemCloseEvent(HEV event) {
    KsRc rc = KsSemOsCloseEvent(event);
    return rc == KS_OK ? rc : KS_REPORT(rc);
}

KsRc SemWaitEvent(HEV event, int32_t timeout) {
    KsRc rc = KsSemOsWaitEvent(event, timeout);
    // KSERR_TIMEOUT is an expected outcome of a bounded wait, so polling callers get it without a
    // report.
    return rc == KS_OK || rc == KSERR_TIMEOUT ? rc : KS_REPORT(rc);
}

KsRc SemPostEvent(HEV event) {
    KsRc rc = KsSemOsPostEvent(event);
    return rc == KS_OK ? rc : KS_REPORT(rc);
}

KsRc SemResetEvent(HEV event) {
    KsRc rc = KsSemOsResetEvent(event);
    return rc == KS_OK ? rc : KS_REPORT(rc);
}

}  // extern "C"
