#include "tessel/common/json_safe_get.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tessel/common/qn_safe_str.h"

namespace {

// The value of Key, or nullptr when the key is missing or holds JSON null.
struct json_object *Value(struct json_object *JObj, const char *Key)
{
    struct json_object *v = nullptr;
    if (JObj == nullptr || Key == nullptr || !json_object_object_get_ex(JObj, Key, &v))
        return nullptr;
    return v;
}

} // namespace

QN_ERR_T QN_JsonSafeGetI32(struct json_object *JObj, const char *Key, int32_t *ValInt)
{
    struct json_object *v = Value(JObj, Key);
    if (v == nullptr)
        return -EINVAL;
    // Objects and arrays have no number to read.
    json_type type = json_object_get_type(v);
    if (type == json_type_object || type == json_type_array)
        return -EINVAL;
    // A text must hold a number: json-c reads text without digits as 0 and does not always
    // flag it.
    if (type == json_type_string) {
        const char *text = json_object_get_string(v);
        char *end = nullptr;
        (void)strtoll(text, &end, 10);
        if (end == text)
            return -EINVAL;
    }
    errno = 0;
    int32_t x = json_object_get_int(v);
    if (x == 0 && errno == EINVAL)
        return -EINVAL;
    if (x == INT32_MAX || x == INT32_MIN)
        return -EOVERFLOW;
    *ValInt = x;
    return 0;
}

QN_ERR_T QN_JsonSafeGetU8(struct json_object *JObj, const char *Key, uint8_t *ValU8)
{
    int32_t x;
    QN_ERR_T ret = QN_JsonSafeGetI32(JObj, Key, &x);
    if (ret != 0)
        return ret;
    if (x < 0 || x > UINT8_MAX)
        return -EOVERFLOW;
    *ValU8 = (uint8_t)x;
    return 0;
}

QN_ERR_T QN_JsonSafeGetU16(struct json_object *JObj, const char *Key, uint16_t *ValU16)
{
    int32_t x;
    QN_ERR_T ret = QN_JsonSafeGetI32(JObj, Key, &x);
    if (ret != 0)
        return ret;
    if (x < 0 || x > UINT16_MAX)
        return -EOVERFLOW;
    *ValU16 = (uint16_t)x;
    return 0;
}

QN_ERR_T QN_JsonSafeGetBool(struct json_object *JObj, const char *Key, BOOL *ValBool)
{
    struct json_object *v = Value(JObj, Key);
    if (v == nullptr)
        return -EINVAL;
    *ValBool = json_object_get_boolean(v) ? TRUE : FALSE;
    return 0;
}

QN_ERR_T QN_JsonSafeGetStr(struct json_object *JObj, const char *Key, char *OutStr, uint32_t OutStrSize)
{
    struct json_object *v = Value(JObj, Key);
    const char *text = v != nullptr ? json_object_get_string(v) : nullptr;
    if (text == nullptr)
        return -EINVAL;
    if (QN_SafeStrCopy(OutStr, OutStrSize, text) >= OutStrSize)
        return -EOVERFLOW;
    return 0;
}

const char *QN_JsonSafeGetStrExt(struct json_object *JObj, int Flags)
{
    const char *text = json_object_to_json_string_ext(JObj, Flags);
    if (text == nullptr || strcmp(text, "null") == 0)
        return nullptr;
    return text;
}
