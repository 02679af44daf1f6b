// Figures copied to and from a stored blob field by field, in the
// machine's (little-endian) byte order, for the roll-ups' blobs. Not for
// other rooms.
#pragma once

#include <cstring>

namespace pondrel {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stored figures are little-endian");

template <typename T>
void put(unsigned char*& at, T value) {
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
}

template <typename T>
void take(const unsigned char*& at, T& value) {
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
}

}  // namespace pondrel
