// The base runtime's parsers of command and log texts on arbitrary bytes: tokens, numbers,
// key/value pairs, log module names (as the log configuration commands receive them) and the
// masking of logged texts. Input: one selector byte for the token buffer size and the number
// base, then the text (cut at its first NUL).
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_mask.h"
#include "tessel/common/qn_safe_str.h"

namespace {

void RegisterModules()
{
    static bool done = [] {
        QN_LogModuleRegister(QN_LOG_MOD_ACS, "ACS", 3, 5, 30);
        QN_LogModuleRegister(QN_LOG_MOD_SECURITY, "SECURITY", 2, 5, 30);
        QN_LogModuleRegister(QN_LOG_MOD_SECURITY_ENGINE, "SecurityEngine", 2, 5, 150);
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    RegisterModules();
    const uint32_t tokenSize = 1 + data[0] % 32;
    const int radixes[] = {0, 2, 8, 10, 16, 36, 1, 37};
    const int radix = radixes[(data[0] >> 5) & 7];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str(); // the parsers see C texts

    // Tokens and numbers, each parser walking the text as far as it goes.
    std::vector<char> token(tokenSize);
    for (const char *p = text.c_str(); p != nullptr;)
        p = QN_SafeStrGetStr(p, token.data(), tokenSize);
    for (const char *p = text.c_str(); p != nullptr && *p != '\0';) {
        uint32_t u32;
        int64_t i64;
        const char *next = QN_SafeStrGetU32(p, radix, &u32);
        if (next == nullptr)
            next = QN_SafeStrGetI64(p, radix, &i64);
        p = next != nullptr && next > p ? next : nullptr;
    }

    // Key/value pairs in place.
    std::vector<char> writable(text.begin(), text.end());
    writable.push_back('\0');
    char *pos = writable.data();
    char *key, *value;
    uint32_t keyLen, valueLen;
    while (QN_StrSpecKeyValueParse(&pos, &key, &value, &keyLen, &valueLen)) {
        if (strlen(key) != keyLen || strlen(value) != valueLen)
            __builtin_trap();
    }

    // Log module names as the configuration commands give them ("acs=4").
    uint8_t id;
    const char *rest = QN_LogModuleGetIdByName(text.c_str(), &id);
    if (rest != nullptr && (rest < text.c_str() || rest > text.c_str() + text.size()))
        __builtin_trap();

    // Masking into a bounded buffer; the copy never outgrows it.
    std::vector<char> masked(tokenSize * 8);
    QN_SafeStrFuzzy(masked.data(), masked.size(), text.c_str());
    if (strnlen(masked.data(), masked.size()) >= masked.size())
        __builtin_trap();

    char sizeText[32];
    uint64_t sizeValue = 0;
    memcpy(&sizeValue, data + 1, size - 1 < sizeof(sizeValue) ? size - 1 : sizeof(sizeValue));
    QN_StringGetSize(sizeValue, (data[0] & 1) ? QN_STRING_SIZE_UNITS_2 : QN_STRING_SIZE_UNITS_10, sizeText,
                     1 + data[0] % sizeof(sizeText));
    return 0;
}
