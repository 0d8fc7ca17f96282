// The calling thread's kernel id, asked of the kernel once per thread.
#ifndef KSTID_HPP
#define KSTID_HPP

#include <sys/types.h>

namespace ks {

// gettid() of the calling thread; fetched again in a child after fork, where the thread that
// forked runs under a new id.
pid_t CurrentTid();

}  // namespace ks

#endif
