// One text rule command on arbitrary text, applied to the rule tables.
// Input: [0] table kind (any value; 6 and above are refused), then the command text.
#include <stdint.h>
#include <string.h>

#include <string>

#include "qnconn/rule/rule_text.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/rule_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    QN_RuleFuzzSetup();
    if (Size < 1 || Size > 16384)
        return 0;
    std::string text(reinterpret_cast<const char *>(Data + 1), Size - 1);
    const int rc = QN_RuleCmdConfig(&text[0], Data[0] % 8);
    qnfuzz::Check(rc <= 0);
    qnfuzz::Check(text.size() == Size - 1);
    return 0;
}
