// Arbitrary bytes decoded as CommKeyNotify_O2C (byte 0 even) or KMKeyInfo (byte 0 odd) and
// converted group by group as the handlers do: a converted group never holds more keys or key
// bytes than its record, its digest text stays terminated, and each key sits in the place of its
// sequence number.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoPbToConf.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

void CheckGroup(const QNCTRL_KMKEYINFO_GROUP_CONF &G)
{
    if (G.KeyNum > QNCTRL_KMKEYINFO_KEY_MAX)
        abort();
    for (uint32_t i = 0; i < G.KeyNum; i++) {
        const QNCTRL_KMKEYINFO_KEY_CONF &k = G.KeyConf[i];
        if (k.KeyLen > QNCTRL_KMKEYINFO_KEY_VALUE_MAX || memchr(k.KeyDigest, '\0', sizeof(k.KeyDigest)) == nullptr)
            abort();
        if (k.EncryptKId != 0 && k.EncryptKId <= 256)
            abort();
        if (k.Seq != i + 1)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    static std::unique_ptr<QNCTRL_KMKEYINFO_GROUP_CONF> conf(new QNCTRL_KMKEYINFO_GROUP_CONF);
    if (size < 1)
        return 0;
    if ((data[0] & 1) == 0) {
        CommKeyNotifyO2C *m = comm_key_notify__o2_c__unpack(nullptr, size - 1, data + 1);
        if (m == nullptr)
            return 0;
        const KMKeyNotify *n = m->kmkeynotify;
        for (size_t i = 0; n != nullptr && n->groupkey != nullptr && i < n->n_groupkey; i++) {
            memset(conf.get(), 0, sizeof(*conf));
            if (n->groupkey[i] != nullptr && QNCtrl_KMGroupKeyItmePbToConf(n->groupkey[i], conf.get()) == 0)
                CheckGroup(*conf);
        }
        comm_key_notify__o2_c__free_unpacked(m, nullptr);
    } else {
        KMKeyInfo *m = kmkey_info__unpack(nullptr, size - 1, data + 1);
        if (m == nullptr)
            return 0;
        memset(conf.get(), 0, sizeof(*conf));
        if (QNCtrl_KMKeyInfoPbToConf(m, conf.get()) == 0)
            CheckGroup(*conf);
        kmkey_info__free_unpacked(m, nullptr);
    }
    return 0;
}
