// Bounded readers of JSON values (json-c objects): a value is stored only when it is present
// and fits the output.
#ifndef QN_JSON_SAFE_GET_H
#define QN_JSON_SAFE_GET_H

#include <stdint.h>

#include <json-c/json.h>

#include "tessel/include/qn_types.h"

// -22 when the key is missing or holds no number; -75 when the value saturates 32 bits.
QN_ERR_T QN_JsonSafeGetI32(struct json_object *JObj, const char *Key, int32_t *ValInt);
// As QN_JsonSafeGetI32, then -75 outside 0 to 255 (or 65535).
QN_ERR_T QN_JsonSafeGetU8(struct json_object *JObj, const char *Key, uint8_t *ValU8);
QN_ERR_T QN_JsonSafeGetU16(struct json_object *JObj, const char *Key, uint16_t *ValU16);
// -22 when the key is missing; else json-c's boolean reading (0 or 1).
QN_ERR_T QN_JsonSafeGetBool(struct json_object *JObj, const char *Key, BOOL *ValBool);
// The value's text (a non-string value gives its JSON text); -22 when missing, -75 when it did
// not fit (OutStr then holds the cut text).
QN_ERR_T QN_JsonSafeGetStr(struct json_object *JObj, const char *Key, char *OutStr, uint32_t OutStrSize);
// The object's JSON text with json-c's formatting flags, or nullptr when that text is "null".
const char *QN_JsonSafeGetStrExt(struct json_object *JObj, int Flags);

#endif
