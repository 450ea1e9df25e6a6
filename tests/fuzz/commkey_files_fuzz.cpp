// Arbitrary bytes as the group file (byte 0 even) or as a key file (byte 0 odd), read from a
// private configuration root: a group read never counts more keys than its record holds and
// holds each key in the place of its sequence number, and a key file read puts exactly one
// 16-byte key into the key table.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyCrypto.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoFile.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string root = [] {
        QN_FuzzQuietStdout();
        char tmpl[] = "/tmp/qn_fuzz_commkey_XXXXXX";
        const char *dir = mkdtemp(tmpl);
        std::string r = dir != nullptr ? dir : "/nonexistent";
        QN_LinuxAgentFilePathInit(r.c_str(), nullptr);
        QNCrypto_CreateKeyFile();
        return r;
    }();
    if (size < 1 || size > 8192)
        return 0;
    const bool keyFile = (data[0] & 1) != 0;
    const std::string path = root + (keyFile ? "/crypto/comm_key/sm4_1.dat" : "/crypto/commkey_group");
    unlink(path.c_str());
    if (QN_WriteBinaryWithFilePath(path.c_str(), reinterpret_cast<const char *>(data + 1), size - 1) != 0)
        return 0;
    chmod(path.c_str(), 0600);
    if (keyFile) {
        QNCrypto_KeyTableReset();
        uint32_t id = 0;
        if (QNCrypto_LoadKeyFromFile(1, &id) == 0) {
            uint32_t len = 0;
            if (id == 0 || QNCrypto_GetKeyFromKeyTable(id, nullptr, &len) != 0 || len != 16)
                abort();
        }
    } else {
        const auto check = [](const QNCTRL_KMKEYINFO_GROUP_INFO &G) {
            if (G.KeyNum > QNCTRL_KMKEYINFO_KEY_MAX)
                abort();
            for (uint32_t i = 0; i < G.KeyNum; i++) {
                if (G.KeyMaps[i].Seq != i + 1)
                    abort();
            }
        };
        QNCTRL_KMKEYINFO_GROUP_INFO info = {};
        if (QNCtrl_KMKeyFileLoad(&info) == 0)
            check(info);
        bool migrated = false;
        info = {};
        if (QNCtrl_KMKeyGroupFileDecode(data + 1, size - 1, &info, &migrated) == 0)
            check(info);
    }
    return 0;
}
