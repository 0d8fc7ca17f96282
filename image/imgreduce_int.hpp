// Private parts of the colour reduction shared with its tests.
#ifndef IMGREDUCE_INT_HPP
#define IMGREDUCE_INT_HPP

#include <cstdint>
#include <cstdlib>

namespace img {

// A random generator of its own with the sequence of the C library's srand/rand (glibc's
// reentrant forms over a state of the same type and size as the global one), so that
// reductions running at the same time neither disturb one another nor the host's rand.
struct Random {
    random_data data;
    char state[128];
};
void RandomSeed(Random &r, uint32_t seed);
int32_t RandomNext(Random &r);

}  // namespace img

#endif
