// The strip-codec table: every TIFF compression with a strip codec is found by its value.
#include <gtest/gtest.h>

#include <cstring>

#include "tifcodec.h"

// Looks up six compression values and checks that each entry carries the right flag, name and
// stream setting and has both a decoder and an encoder, while other values must yield a null
// pointer.
TEST(StripCodecTable, FindsEveryStripCodecByItsCompression) {
    struct Row {
        uint32_t compression, flag;
        const char *name;
        bool writesStream;
    } rows[] = {
        {1, RIXCOMP_NONE, "None", true},       {2, RIXCOMP_CCITT, "CCITT", false},
        {3, RIXCOMP_FAXG3, "FaxG3", false},    {4, RIXCOMP_FAXG4, "FaxG4", false},
        {5, RIXCOMP_LZW, "LZW", false},        {32773, RIXCOMP_PACKBITS, "PackBits", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.compression);
        const TifStripCodec *c = TifFindStripCodec(r.compression);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->compression, r.compression);
        EXPECT_EQ(c->rixCompression, r.flag);
        EXPECT_STREQ(c->name, r.name);
        EXPECT_NE(c->decode, nullptr);
        EXPECT_NE(c->encode, nullptr);
        // Compared as a truth value, so the field may hold any nonzero number. Only the
        // uncompressed entry is expected to set it.
        EXPECT_EQ(c->writesStream != 0, r.writesStream);
    }
    for (uint32_t other : {0u, 6u, 7u, 8u, 32946u, 34712u}) EXPECT_EQ(TifFindStripCodec(other), nullptr) << other;
}
