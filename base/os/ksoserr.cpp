// The maps from operating-system errors to KsRc, and the last-error queries.
#include <cerrno>
#include <cstdio>

#include "ksos.h"

namespace {

// Translates in two steps: errno values become operating-system codes, and those codes are looked
// up in grouped lists that each stand for one KsRc. ENOENT, for example, becomes 2, which the
// lists turn into KSERR_NOT_FOUND. The tables are constant, so lookups need no lock. A code in no
// list ends as KSERR_ERROR.
struct ErrorGroup {
    KsRc rc;
    const uint32_t *codes;
    int count;
};

constexpr uint32_t kIllegalParameter[] = {6, 11, 12, 26, 87, 115, 123, 180, 182, 190, 191, 192, 206, 309, 487, 65079};
constexpr uint32_t kOutOfResources[] = {4, 8, 36, 103, 164, 194, 199, 201, 290, 291, 298};
constexpr uint32_t kNotFound[] = {2, 3, 127, 187};
constexpr uint32_t kBusy[] = {301};
constexpr uint32_t kExists[] = {285};
constexpr uint32_t kIllegalUsage[] = {90, 195, 196, 198, 288, 295, 299, 300};
constexpr uint32_t kInterrupted[] = {95, 322};
constexpr uint32_t kTimeout[] = {294, 640};
constexpr uint32_t kOwnerDied[] = {105};
constexpr uint32_t kAccess[] = {5};
constexpr uint32_t kFileLocked[] = {33};
constexpr uint32_t kDriveLocked[] = {108};
constexpr uint32_t kFileSharing[] = {32};

// Takes the count from the array type, so a list can grow without a separate number to update.
template <size_t N>
constexpr ErrorGroup Group(KsRc rc, const uint32_t (&codes)[N]) {
    return ErrorGroup{rc, codes, static_cast<int>(N)};
}

constexpr ErrorGroup kGroups[] = {
    Group(KSERR_ILLEGAL_PARAMETER, kIllegalParameter), Group(KSERR_OUT_OF_RESOURCES, kOutOfResources),
    Group(KSERR_NOT_FOUND, kNotFound),                 Group(KSERR_BUSY, kBusy),
    Group(KSERR_EXISTS, kExists),                      Group(KSERR_ILLEGAL_USAGE, kIllegalUsage),
    Group(KSERR_INTERRUPTED, kInterrupted),            Group(KSERR_TIMEOUT, kTimeout),
    Group(KSERR_OWNER_DIED, kOwnerDied),               Group(KSERR_ACCESS, kAccess),
    Group(KSERR_FILE_LOCKED, kFileLocked),             Group(KSERR_DRIVE_LOCKED, kDriveLocked),
    Group(KSERR_FILE_SHARING, kFileSharing),
};

}  // namespace

extern "C" {

KsRc KsOsErrorToRc(uint32_t osError) {
    if (osError == 0) return KS_OK;
    // The first match wins, so a code belongs in one list only.
    for (const ErrorGroup &g : kGroups)
        for (int i = 0; i < g.count; ++i)
            if (g.codes[i] == osError) return g.rc;
    return KSERR_ERROR;
}

// Tells only success from failure; which errno it was does not affect the result.
KsRc KsOsErrnoToRc(int err, KsRc defaultRc) { return err == 0 ? KS_OK : defaultRc; }

uint32_t KsOsErrnoToOsError(int err) {
    switch (err) {
    case 0: return 0;
    case ENOENT: case ENOTDIR: return 2;
    case EACCES: case EPERM: case EROFS: return 5;
    case EMFILE: case ENFILE: return 4;
    case ENOMEM: return 8;
    case EBADF: return 6;
    case EINVAL: case ENAMETOOLONG: case EFAULT: return 87;
    case EINTR: return 95;
    case EEXIST: return 285;
    case EBUSY: return 301;
    // Shares code 8 with ENOMEM, so KsOsErrorToRc reports both as KSERR_OUT_OF_RESOURCES.
    case EAGAIN: return 8;
    case ETIMEDOUT: return 640;
    case EPIPE: return 109;
    case EDEADLK: return 36;
    case ENOSPC: return 112;
    // 1 is in no group, so it ends as KSERR_ERROR, as do 109 and 112 above.
    default: return 1;
    }
}

// Call it right after the failure on the same thread, since errno is per thread and later library
// calls may change it.
int KsOsLastError(void) { return errno; }

KsRc KsOsErrorText(int error, char *buffer, int size) {
    if (!buffer || size <= 0) return KSERR_ILLEGAL_PARAMETER;
    // The text is just the decimal number, cut to fit and always terminated.
    std::snprintf(buffer, static_cast<size_t>(size), "%d", error);
    return KS_OK;
}

}  // extern "C"
