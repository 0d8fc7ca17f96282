// The character history ring of a stream handle, shared by the stream core and the character
// layer. An entry whose layer is -1 holds no character: the ring starts that way and returns to
// it when the history is cleared, so pushing back never replays an entry from before.
#ifndef XIOHISTORY_HPP
#define XIOHISTORY_HPP

#include "xio.h"

namespace xio {

// Empties the ring: every entry without character, read and write index 0.
void ClearHistoryRing(XioHandle *handle);

}  // namespace xio

#endif
