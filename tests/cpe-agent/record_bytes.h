// A record built from its offset table alone, for comparing the records the agent makes byte
// for byte: little-endian values written at given byte offsets of a zeroed buffer.
#ifndef QN_TEST_RECORD_BYTES_H
#define QN_TEST_RECORD_BYTES_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace qnagenttest {

struct Bytes {
    explicit Bytes(size_t n) : b(n, 0) {}
    Bytes &u8(size_t off, uint8_t v)
    {
        b[off] = v;
        return *this;
    }
    Bytes &u16(size_t off, uint16_t v)
    {
        for (int i = 0; i < 2; i++)
            b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Bytes &u32(size_t off, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Bytes &u64(size_t off, uint64_t v)
    {
        for (int i = 0; i < 8; i++)
            b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Bytes &raw(size_t off, const std::string &v)
    {
        memcpy(&b[off], v.data(), v.size());
        return *this;
    }
    std::string str() const { return std::string(b.begin(), b.end()); }
    std::vector<uint8_t> b;
};

} // namespace qnagenttest

#endif
