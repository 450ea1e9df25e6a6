// A small builder of DNS messages for the access-name tests: header counts, names (labels or
// compression pointers), questions and resource records, byte by byte as they go on the wire.
#ifndef DNS_TEST_PACKET_H
#define DNS_TEST_PACKET_H

#include <arpa/inet.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qnconn/acsname/qn_dns.h"

namespace dnstest {

class Msg {
public:
    Msg(bool Reply, uint16_t Qd, uint16_t An = 0, uint16_t Ns = 0, uint16_t Ar = 0)
    {
        U16(0x1234);
        B.push_back(Reply ? 0x81 : 0x01);
        B.push_back(Reply ? 0x80 : 0x00);
        U16(Qd).U16(An).U16(Ns).U16(Ar);
    }
    Msg &U8(uint8_t V)
    {
        B.push_back(V);
        return *this;
    }
    Msg &U16(uint16_t V)
    {
        B.push_back(static_cast<uint8_t>(V >> 8));
        B.push_back(static_cast<uint8_t>(V));
        return *this;
    }
    Msg &U32(uint32_t V) { return U16(static_cast<uint16_t>(V >> 16)).U16(static_cast<uint16_t>(V)); }
    Msg &Bytes(const std::vector<uint8_t> &V)
    {
        B.insert(B.end(), V.begin(), V.end());
        return *this;
    }
    // Dotted labels and the terminating 0 ("" is the root name).
    Msg &Name(const std::string &Dotted)
    {
        Labels(Dotted);
        return U8(0);
    }
    // Labels without the terminator (a pointer or more labels follow).
    Msg &Labels(const std::string &Dotted)
    {
        size_t start = 0;
        while (start < Dotted.size()) {
            size_t dot = Dotted.find('.', start);
            if (dot == std::string::npos)
                dot = Dotted.size();
            U8(static_cast<uint8_t>(dot - start));
            B.insert(B.end(), Dotted.begin() + static_cast<long>(start), Dotted.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        return *this;
    }
    Msg &Ptr(uint16_t Off) { return U16(static_cast<uint16_t>(0xC000 | Off)); }
    Msg &Question(const std::string &Dotted, uint16_t QType) { return Name(Dotted).U16(QType).U16(1); }
    // A record owned by the query name (a pointer to offset 12).
    Msg &Rr(uint16_t Type, uint32_t Ttl, const std::vector<uint8_t> &RData)
    {
        Ptr(12).U16(Type).U16(1).U32(Ttl).U16(static_cast<uint16_t>(RData.size()));
        return Bytes(RData);
    }
    Msg &A(const char *Ip, uint32_t Ttl = 60)
    {
        std::vector<uint8_t> a(4);
        inet_pton(AF_INET, Ip, a.data());
        return Rr(QN_DNS_TYPE_A, Ttl, a);
    }
    Msg &AAAA(const char *Ip, uint32_t Ttl = 60)
    {
        std::vector<uint8_t> a(16);
        inet_pton(AF_INET6, Ip, a.data());
        return Rr(QN_DNS_TYPE_AAAA, Ttl, a);
    }
    Msg &Cname(const std::string &Target, uint32_t Ttl = 60)
    {
        Msg t(false, 0);
        t.B.clear();
        t.Name(Target);
        return Rr(QN_DNS_TYPE_CNAME, Ttl, t.B);
    }
    const QN_DNS_HEADER *Hdr() const { return reinterpret_cast<const QN_DNS_HEADER *>(B.data()); }
    size_t Len() const { return B.size(); }

    std::vector<uint8_t> B;
};

// Labels of the given lengths joined by dots ({63, 63, 63, 63} is a name of 255 characters).
inline std::string NameOf(const std::vector<size_t> &Lengths, char C = 'a')
{
    std::string s;
    for (size_t n : Lengths) {
        if (!s.empty())
            s += '.';
        s += std::string(n, C);
    }
    return s;
}

} // namespace dnstest

#endif
