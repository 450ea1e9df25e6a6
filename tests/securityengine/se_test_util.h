// Helpers of the security engine's tests: hex text, random bytes, and the openssl command line
// as an independent reference.
#ifndef QN_SE_TEST_UTIL_H
#define QN_SE_TEST_UTIL_H

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "tests/common/run_process.h"

using Bytes = std::vector<uint8_t>;

inline std::string SeHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string SeHex(const Bytes &b)
{
    return SeHex(b.data(), b.size());
}

inline Bytes SeUnhex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        b.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    }
    return b;
}

inline Bytes SeRandom(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &c : b) {
        c = (uint8_t)gen();
    }
    return b;
}

// The openssl command line over Input; its standard output, or "" with a failure recorded.
inline Bytes SeOpenssl(const std::vector<std::string> &args, const Bytes &input)
{
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int status = QnTestRun(argv, std::string(input.begin(), input.end()), &out);
    EXPECT_EQ(status, 0) << "openssl " << args[0];
    return Bytes(out.begin(), out.end());
}

#endif
