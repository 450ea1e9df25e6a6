// A small aligned-PER writer for building test encodings bit by bit, so each message in the
// decoder tests reads as the standard lays it out (bits, alignment, lengths, octets).
#ifndef TESTS_QNCONN_PER_WRITER_H
#define TESTS_QNCONN_PER_WRITER_H

#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace qnper {

class Writer {
public:
    Writer &Bits(uint32_t Value, uint32_t N)
    {
        for (uint32_t i = N; i > 0; i--)
            Bit((Value >> (i - 1)) & 1u);
        return *this;
    }
    Writer &Bit(uint32_t B)
    {
        if (bit_ == 0)
            out_.push_back(0);
        if (B != 0)
            out_.back() |= (uint8_t)(0x80u >> bit_);
        bit_ = (bit_ + 1) % 8;
        return *this;
    }
    Writer &Align()
    {
        bit_ = 0;
        return *this;
    }
    Writer &Octets(std::initializer_list<uint8_t> O)
    {
        Align();
        out_.insert(out_.end(), O.begin(), O.end());
        return *this;
    }
    Writer &Octets(const std::vector<uint8_t> &O)
    {
        Align();
        out_.insert(out_.end(), O.begin(), O.end());
        return *this;
    }
    // A length determinant (aligned): one octet below 128, two octets up to 16383.
    Writer &Len(uint32_t L)
    {
        Align();
        if (L < 128)
            out_.push_back((uint8_t)L);
        else {
            out_.push_back((uint8_t)(0x80 | (L >> 8)));
            out_.push_back((uint8_t)L);
        }
        return *this;
    }
    // An open type: the length, then the octets of another encoding.
    Writer &Open(const std::vector<uint8_t> &Inner)
    {
        Len((uint32_t)Inner.size());
        return Octets(Inner);
    }
    // An IPv4 transport address (choice ipAddress): 4 bits, then 4 address and 2 port octets.
    // Returns the position of the address octets.
    size_t Ip4(std::initializer_list<uint8_t> Addr, uint16_t Port)
    {
        Bits(0, 1).Bits(0, 3);
        Align();
        size_t at = out_.size();
        Octets(Addr);
        out_.push_back((uint8_t)(Port >> 8));
        out_.push_back((uint8_t)Port);
        return at;
    }
    size_t Size() const { return out_.size(); }
    const std::vector<uint8_t> &Data() const { return out_; }

private:
    std::vector<uint8_t> out_;
    uint32_t bit_ = 0;
};

} // namespace qnper

#endif // TESTS_QNCONN_PER_WRITER_H
