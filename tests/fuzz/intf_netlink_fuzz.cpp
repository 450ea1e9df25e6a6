// The rtnetlink readers of the interface monitor over arbitrary bytes: the input is split into a
// link dump, an IPv4 and an IPv6 address dump (two length bytes each before the first two), each
// copied into a buffer of exactly its size, so a read past a length is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "service/intf_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > 65536)
        return 0;
    size_t l1 = static_cast<size_t>(data[0]) << 8 | data[1];
    size_t l2 = static_cast<size_t>(data[2]) << 8 | data[3];
    data += 4;
    size -= 4;
    if (l1 > size)
        l1 = size;
    if (l2 > size - l1)
        l2 = size - l1;
    std::vector<uint8_t> links(data, data + l1), a4(data + l1, data + l1 + l2), a6(data + l1 + l2, data + size);
    QNENV_INTF_SET set;
    _QNEnv_IntfGetIfInfo(links.data(), links.size(), a4.data(), a4.size(), a6.data(), a6.size(), &set);
    if (set.Count > QNENV_INTF_MAX)
        abort();
    for (uint32_t i = 0; i < set.Count; i++)
        if (memchr(set.Intf[i].Name, '\0', sizeof(set.Intf[i].Name)) == nullptr || set.Intf[i].Name[0] == '\0')
            abort();
    size_t whole = _QNEnv_NLWholeBytes(links.data(), links.size());
    if (whole > links.size())
        abort();
    _QNEnv_NLHasIntfChange(links.data(), links.size());
    return 0;
}
