// QN_IPSetCmdParse on arbitrary text, then the parsed record through QN_IPSetConfig.
#include <string.h>

#include <string>

#include "tests/fuzz/ipset_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size > 1024)
        return 0;
    QN_IpsetFuzzSetup();
    // The parser reads within the length only: no terminating NUL is given.
    std::string text(reinterpret_cast<const char *>(Data), Size);
    QN_CONF_IPSET conf;
    uint8_t op = 0xFF;
    int ret = QN_IPSetCmdParse(text.data(), Size, &conf, &op);
    if (ret > static_cast<int>(Size))
        __builtin_trap();
    if (ret >= 0 && op != QN_CONF_IPSET_OP_TYPE_DIFF) {
        if (memchr(conf.Name, '\0', sizeof(conf.Name)) == nullptr)
            __builtin_trap();
        // Sets stay for later inputs to fill; small tables keep thousands of them within
        // the fuzzer's memory limit (the engine's own bound is 16 MiB a table).
        if (op == QN_CONF_IPSET_OP_TYPE_CREATE)
            conf.CreateParam.Size &= 0xffffu;
        if (QN_IPSetConfig(&conf, op, nullptr) > 0)
            __builtin_trap();
    }
    return 0;
}
