// The card session file reader over arbitrary file contents.
// Input: the bytes of the session file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "securityengine/CryptoAlgo/qn_crypto_file.h"
#include "securityengine/CryptoAlgo/qn_crypto_mem.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "tests/fuzz/fuzz_quiet.h"

// Writes each input to one session file, reused for the whole run, and has the reader parse it
// into a zeroed session; the result is ignored, since only the reader's behaviour on the bytes
// matters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static std::string path = [] {
        QN_FuzzQuietStdout();
        QN_CryptoMemModuleRegister();
        // mkdtemp rewrites the X characters in place, so this must be a writable array, not a
        // literal.
        char tmpl[] = "/tmp/qn_fuzz_session_XXXXXX";
        const char *dir = mkdtemp(tmpl);
        return std::string(dir != nullptr ? dir : "/nonexistent") + "/session";
    }();
    if (Size > 4096)
        return 0;
    if (QN_WriteToFilePath(path.c_str(), Data, Size) != 0)
        return 0;
    HSM_SESSION session;
    memset(&session, 0, sizeof(session));
    _QN_CryptoGetCardSessionFromFile(path.c_str(), &session);
    return 0;
}
