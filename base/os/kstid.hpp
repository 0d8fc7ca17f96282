// The calling thread's kernel id.
#ifndef KSTID_HPP
#define KSTID_HPP

#include <sys/types.h>

namespace ks {

// gettid() of the calling thread. Not cached in thread-local storage: the modules are loaded
// with dlopen, and their thread-local blocks trip LeakSanitizer's scan at process exit.
pid_t CurrentTid();

}  // namespace ks

#endif
