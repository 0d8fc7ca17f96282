// Holds the mutex of a container created thread-safe (a record with the fields threadSafe and
// mutex) for one operation; a container without a mutex is not locked. A failing request or
// release is reported under the caller's source module.
#ifndef KSLOCK_HPP
#define KSLOCK_HPP

#include "kssem.h"
#include "kstrace.h"

namespace ks {

template <class Container>
class ContainerLock {
public:
    ContainerLock(Container *container, const char *source) : container_(container), source_(source) {
        if (container_ && container_->threadSafe) {
            rc_ = SemRequestMutex(container_->mutex, SEM_INDEFINITE_WAIT);
            if (rc_ != KS_OK)
                KsReportRc(source_, __LINE__, rc_);
            else
                held_ = true;
        }
    }
    ~ContainerLock() { Release(); }
    ContainerLock(const ContainerLock &) = delete;
    ContainerLock &operator=(const ContainerLock &) = delete;
    KsRc Result() const { return rc_; }
    // Hands the held mutex to the caller (the record is about to be freed); true when it was held.
    bool Forget() {
        const bool held = held_;
        held_ = false;
        return held;
    }
    void Release() {
        if (held_) {
            KsRc rc = SemReleaseMutex(container_->mutex);
            if (rc != KS_OK) KsReportRc(source_, __LINE__, rc);
            held_ = false;
        }
    }

private:
    Container *container_;
    const char *source_;
    bool held_ = false;
    KsRc rc_ = KS_OK;
};

}  // namespace ks

#endif
