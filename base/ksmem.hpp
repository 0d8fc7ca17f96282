// RAII over the memory-function table.
#ifndef KSMEM_HPP
#define KSMEM_HPP

#include <cstdint>
#include <memory>

#include "ksmem.h"

namespace ks {

struct MemDeleter {
    void operator()(void *p) const { KsMemQueryTable()->free(p); }
};

// A block from the default table, freed through slot 3.
template <typename T>
using MemPtr = std::unique_ptr<T, MemDeleter>;

// Zeroed block of `size` bytes from slot 0 (empty pointer on failure).
template <typename T = uint8_t>
inline MemPtr<T> MemAllocZero(uint32_t size) {
    return MemPtr<T>(static_cast<T *>(KsMemQueryTable()->allocZero(size)));
}

}  // namespace ks

#endif
