/*
 * Compares a parsed identifier's raw memory with fixed bytes, then its equality with two class
 * identifiers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "quillo/quillo.h"

using namespace quillo;

TEST(Identifier, RegistryFormLaysOutLittleEndianFieldsThenBytes) {
    constexpr ZebId id = ParseZebId("{A7BC0117-0B36-11D0-B8ED-0020AF233A70}");
    // Group A7BC0117 is stored low byte first as 17 01 BC A7; the last eight bytes keep their
    // written order.
    const unsigned char expected[16] = {0x17, 0x01, 0xBC, 0xA7, 0x36, 0x0B, 0xD0, 0x11,
                                        0xB8, 0xED, 0x00, 0x20, 0xAF, 0x23, 0x3A, 0x70};
    EXPECT_EQ(0, std::memcmp(&id, expected, 16));
    EXPECT_TRUE(id == CLSID_CZebQuillo);
    EXPECT_FALSE(CLSID_CZebQuillo == CLSID_CZebQuilloRegister);
}
