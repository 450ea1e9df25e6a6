// The NETIO text converters on arbitrary texts, within the bound they are given.
// Input: [0] which converter, the rest the text (not terminated: the bound is its length).
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qnconn/netio/netio_conf_convert.h"
#include "tests/fuzz/netio_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1 || Size > 65536)
        return 0;
    QN_NetIoFuzzSetup();
    // An exact-size copy: a read past the bound is caught by the sanitizer.
    std::vector<char> text(Data + 1, Data + Size);
    const char *t = text.empty() ? "" : text.data();
    uint32_t bound = static_cast<uint32_t>(text.size());
    if (bound == 0)
        return 0;
    switch (Data[0] % 7) {
    case 0: {
        QN_CONF_IF *c = static_cast<QN_CONF_IF *>(calloc(1, sizeof(QN_CONF_IF)));
        QN_NetIoIfTblCmdToConf(t, bound, c);
        free(c);
        break;
    }
    case 1: {
        QN_CONF_LAN c = {};
        QN_NetIoLanTblCmdToConf(t, bound, &c);
        break;
    }
    case 2: {
        QN_CONF_WAN c = {};
        QN_NetIoWanTblCmdToConf(t, bound, &c);
        break;
    }
    case 3: {
        uint32_t on;
        QN_NetIoPcapEnableCmdToConf(t, bound, &on);
        break;
    }
    case 4: {
        QN_PCAP_ARG a;
        QN_NetIoPcapArgCmdToConf(t, bound, &a);
        break;
    }
    case 5: {
        QN_IP_TYPE_ADDR a;
        QN_NetIoVIPToConf(t, bound, &a);
        break;
    }
    default: {
        uint8_t mac[6];
        _QN_NetIoGetMac(t, bound, mac);
        break;
    }
    }
    return 0;
}
