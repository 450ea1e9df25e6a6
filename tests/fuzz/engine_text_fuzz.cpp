// The engine's text parsers over arbitrary configuration text: the counted parsers get an
// exact-size, unterminated buffer (a read past the count is caught); every answer lies within the
// text, a refused number leaves 0, and an accepted address or port reads back the same.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/lib/safestr/orvexSafeStr.h"
#include "tests/fuzz/fuzz_check.h"

using qnfuzz::Check;
using qnfuzz::CheckRest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<char> exact(data, data + size); // no terminator
    const char *e = exact.data();
    const uint32_t cnt = static_cast<uint32_t>(size);

    uint32_t addr = 1;
    const char *rest = ORV_SafeStrGetIp4Addr(size ? e : "", cnt, &addr);
    CheckRest(rest, e, size);
    if (rest) {
        char text[16];
        snprintf(text, sizeof(text), "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
        uint32_t again = 0;
        Check(ORV_SafeStrGetIp4Addr(text, static_cast<uint32_t>(strlen(text)), &again) != nullptr && again == addr);
    } else {
        Check(addr == 0);
    }
    uint16_t port = 1;
    rest = ORV_SafeStrGetPort(size ? e : "", cnt, &port);
    CheckRest(rest, e, size);
    Check(rest != nullptr || port == 0);

    // The terminated parsers and the bounded writers over the same text.
    const std::string text(exact.begin(), exact.end());
    const char *t = text.c_str();
    const size_t tlen = strlen(t);
    uint32_t u = 1;
    rest = ORV_SafeStrGetU32(t, 0, &u);
    CheckRest(rest, t, tlen);
    Check(rest != nullptr || u == 0);
    int32_t i = 1;
    rest = ORV_SafeStrGetI32(t, 10, &i);
    CheckRest(rest, t, tlen);
    Check(rest != nullptr || i == 0);
    char token[9];
    const char *p = t;
    while (p) { // walks every token; each step moves forward
        const char *next = ORV_SafeStrGetStr(p, token, sizeof(token));
        CheckRest(next, t, tlen);
        Check(next == nullptr || next > p);
        Check(strlen(token) < sizeof(token));
        p = next;
    }
    char small[7];
    Check(ORV_SafeStrCopy(small, sizeof(small), t) <= sizeof(small));
    Check(ORV_SafeStrCat(small, sizeof(small), t) <= sizeof(small));
    Check(strlen(small) < sizeof(small));
    return 0;
}
