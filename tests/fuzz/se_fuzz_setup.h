// The security engine started for a fuzz entry point in a mount namespace of the calling thread
// where "/etc" is an overlay on a tmpfs: key files written while fuzzing never reach the host.
// Without the namespace (no root) nothing is started and the entry points do nothing.
#ifndef QN_SE_FUZZ_SETUP_H
#define QN_SE_FUZZ_SETUP_H

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
#include "securityengine/CryptoCard/quiltnetCryptoKey.h"
#include "tests/fuzz/fuzz_quiet.h"

// True when the engine runs with an SM2 pair stored at index 1.
inline bool QN_FuzzSeEngine(void)
{
    static const bool up = [] {
        QN_FuzzQuietStdout();
        char tmpl[] = "/tmp/qn_fuzz_se_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        std::string dir = tmpl, upper = dir + "/up", work = dir + "/work";
        std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700") != 0 || mkdir(upper.c_str(), 0700) != 0 ||
            mkdir(work.c_str(), 0700) != 0 || mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
            return false;
        if (QN_SECipherAdapterInit(1, 0) != 0)
            return false;
        HSM_DEVICE_INFO info;
        uint8_t pub[64];
        uint16_t len = sizeof(pub);
        return QN_GetDeviceInfo(QN_CryptoCardGetHsmHandle(), &info) == 0 &&
               QN_CryptoGenerateAsymmKeyWithBothStore(1, pub, &len) == 0;
    }();
    return up;
}

// Every operation gives back the key ids it loaded: the lowest free id is 1 again.
inline void QN_FuzzSeNoKeyLoaded(void)
{
    const uint8_t key[16] = {1};
    uint32_t id = QN_KeyTableSaveKey(QN_KEY_MANAGER_KEY_TYPE_SM4_KEY, key, 16);
    if (id != 1)
        abort();
    QN_KeyTableFreeKey(id);
}

#endif
