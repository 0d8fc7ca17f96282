// The records a host sees keep their field order with natural x86-64 alignment.
#include <gtest/gtest.h>

#include <cstddef>

#include "rixframe.h"

// These checks run in the compiler, so a moved, resized or reordered field stops the build. A host
// compiled against the old offsets would otherwise read the wrong fields without any error.
static_assert(offsetof(RixHandle, signature) == 0);
static_assert(offsetof(RixHandle, reserved1) == 8);
static_assert(offsetof(RixHandle, extension) == 12);
static_assert(offsetof(RixHandle, description) == 16);
// The description has the 64 bytes from 16 to 80; a longer text field would push everything after
// it.
static_assert(offsetof(RixHandle, fileHandle) == 80);
static_assert(offsetof(RixHandle, formatId) == 84);
static_assert(offsetof(RixHandle, mode) == 88);
static_assert(offsetof(RixHandle, pageCount) == 92);
static_assert(offsetof(RixHandle, currentPage) == 96);
static_assert(offsetof(RixHandle, width) == 100);
static_assert(offsetof(RixHandle, height) == 104);
static_assert(offsetof(RixHandle, bitsPerPixel) == 108);
static_assert(offsetof(RixHandle, compression) == 112);
static_assert(offsetof(RixHandle, colorType) == 116);
static_assert(offsetof(RixHandle, xResolution) == 120);
static_assert(offsetof(RixHandle, yResolution) == 124);
static_assert(offsetof(RixHandle, scaledWidth) == 128);
static_assert(offsetof(RixHandle, scaledHeight) == 132);
static_assert(offsetof(RixHandle, orientationFlag) == 136);
static_assert(offsetof(RixHandle, reserved2) == 140);
// 144 is a multiple of 8, as the pointers inside RixProgress need; reserved2 takes the 4 bytes at
// 140 that would otherwise be padding.
static_assert(offsetof(RixHandle, progress) == 144);
// The 32-byte progress record ends at 176, and the seven 8-byte procedure slots carry on to 232.
static_assert(offsetof(RixHandle, procs) == 176);
static_assert(offsetof(RixHandle, xio) == 232);
static_assert(offsetof(RixHandle, reserved3) == 240);
static_assert(sizeof(RixHandle) == 248);

static_assert(offsetof(RixProgress, handle) == 0);
static_assert(offsetof(RixProgress, user) == 8);
static_assert(offsetof(RixProgress, totalRows) == 12);
static_assert(offsetof(RixProgress, rowsDone) == 16);
static_assert(offsetof(RixProgress, result) == 20);
static_assert(offsetof(RixProgress, proc) == 24);
static_assert(sizeof(RixProgress) == 32);

// All the slots have one size, so swapping two would leave sizeof unchanged; only the offsets
// catch it.
static_assert(offsetof(RixHandleProcs, Close) == 0);
static_assert(offsetof(RixHandleProcs, Read) == 8);
static_assert(offsetof(RixHandleProcs, Write) == 16);
static_assert(offsetof(RixHandleProcs, QueryAttr) == 24);
static_assert(offsetof(RixHandleProcs, SetAttr) == 32);
static_assert(offsetof(RixHandleProcs, ReadImageExt) == 40);
static_assert(offsetof(RixHandleProcs, WriteImageExt) == 48);
static_assert(sizeof(RixHandleProcs) == 56);

static_assert(sizeof(RixProgressProc) == RIXATTR_PROC_SIZE);
// 8 bytes is exactly the room between signature at 0 and reserved1 at 8.
static_assert(sizeof(RIXSIG_TIF) == 8 && sizeof(RIXSIG_JPG) == 8 && sizeof(RIXSIG_PNG) == 8);
static_assert(sizeof(KsRc) == 4);

TEST(FrameLayout, PinnedAtCompileTime) { SUCCEED(); }
