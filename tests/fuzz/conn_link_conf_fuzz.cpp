// Arbitrary bytes decoded as the controller's tunnel connection, link, link address and path
// change messages (the first byte chooses which) and converted into the datapath's records, as
// the configuration tasks do: every conversion returns a code and never writes past a record.
#include <stdint.h>
#include <string.h>

#include "cpe-agent/src/services/conn_conf.h"
#include "cpe-agent/src/services/link_conf.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const uint8_t kind = data[0] % 4;
    data++;
    size--;
    BOOL history = FALSE;
    switch (kind) {
    case 0: {
        TunnelRttItem *m = tunnel_rtt_item__unpack(nullptr, size, data);
        if (m != nullptr) {
            QN_CONF_CONN conn;
            memset(&conn, 0, sizeof(conn));
            QN_PbToConfConn(m, &conn, &history);
            tunnel_rtt_item__free_unpacked(m, nullptr);
        }
        break;
    }
    case 1: {
        LinkItem *m = link_item__unpack(nullptr, size, data);
        if (m != nullptr) {
            QN_CONF_LINK link;
            memset(&link, 0, sizeof(link));
            QN_PbToConfLink(m, &link, &history);
            link_item__free_unpacked(m, nullptr);
        }
        break;
    }
    case 2: {
        LinkIpTableItem *m = link_ip_table_item__unpack(nullptr, size, data);
        if (m != nullptr) {
            QN_CONF_LINK_IP_ENTRY e;
            memset(&e, 0, sizeof(e));
            _QN_LinkIpTableEntryFill(m, TRUE, &e, &history);
            link_ip_table_item__free_unpacked(m, nullptr);
        }
        break;
    }
    default: {
        PathChange *m = path_change__unpack(nullptr, size, data);
        if (m != nullptr) {
            QN_CONF_LINK_PATH p;
            memset(&p, 0, sizeof(p));
            QN_PbToConfLinkPath(m, &p);
            path_change__free_unpacked(m, nullptr);
        }
        break;
    }
    }
    return 0;
}
