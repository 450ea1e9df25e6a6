// The key-file loader over arbitrary file contents, in a private temp folder.
// Input: byte 0 picks the key type (1 to 5), bytes 1 to 16 are the key-file key, the rest is
// the file.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "securityengine/CryptoAlgo/qn_crypto_file.h"
#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoAlgo/qn_key_file.h"
#include "securityengine/CryptoAlgo/qn_key_table.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static std::string path = [] {
        QN_FuzzQuietStdout();
        QN_CryptoMemModuleRegister();
        QN_KeyManagerLockInit();
        char tmpl[] = "/tmp/qn_fuzz_key_file_XXXXXX";
        const char *dir = mkdtemp(tmpl);
        return std::string(dir != nullptr ? dir : "/nonexistent") + "/symm_key_1.dat";
    }();
    if (Size < 17 || Size > 4096)
        return 0;
    uint32_t type = Data[0] % 7; // 0 and 6 are refused
    if (QN_WriteToFilePath(path.c_str(), Data + 17, Size - 17) != 0)
        return 0;
    uint32_t id = 0;
    if (QN_KeyFileLoadKeyFromPath(path.c_str(), type, Data + 1, 1, &id) == 0) {
        QN_KEY_ITEM item;
        if (QN_KeyTableGetKey(id, &item) != 0 || item.KeyType != type || item.KeyLen == 0 ||
            item.KeyLen > QN_KEY_ITEM_KEY_MAX)
            abort();
        QN_KeyTableFreeKey(id);
    }
    return 0;
}
