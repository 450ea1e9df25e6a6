#include <gtest/gtest.h>

#include <string.h>

#include "tessel/common/json_safe_get.h"

namespace {

struct Json {
    explicit Json(const char *text) : obj(json_tokener_parse(text)) {}
    ~Json() { json_object_put(obj); }
    json_object *obj;
};

} // namespace

TEST(JsonSafeGet, Integers)
{
    Json j(R"({"small": 42, "neg": -7, "max": 2147483647, "min": -2147483648, "big": 1e12,
               "text": "123", "word": "abc", "zero": 0, "u8max": 255, "u8over": 256, "u16": 65535,
               "u16over": 65536, "arr": [1], "obj": {"a": 1}, "null": null, "f": 3.9, "t": true})");
    ASSERT_NE(j.obj, nullptr);
    struct Case {
        const char *key;
        QN_ERR_T ret;
        int32_t value;
    } cases[] = {
        {"small", 0, 42},    {"neg", 0, -7},  {"zero", 0, 0},  {"text", 0, 123}, {"f", 0, 3},
        {"t", 0, 1},         {"max", -75, 0}, {"min", -75, 0}, {"big", -75, 0},  {"word", -22, 0},
        {"missing", -22, 0}, {"arr", -22, 0}, {"obj", -22, 0}, {"null", -22, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        int32_t v = 0x5a5a;
        EXPECT_EQ(QN_JsonSafeGetI32(j.obj, c.key, &v), c.ret);
        EXPECT_EQ(v, c.ret == 0 ? c.value : 0x5a5a) << "nothing is written on failure";
    }

    uint8_t u8 = 9;
    EXPECT_EQ(QN_JsonSafeGetU8(j.obj, "u8max", &u8), 0);
    EXPECT_EQ(u8, 255);
    u8 = 9;
    EXPECT_EQ(QN_JsonSafeGetU8(j.obj, "u8over", &u8), -75);
    EXPECT_EQ(u8, 9);
    EXPECT_EQ(QN_JsonSafeGetU8(j.obj, "neg", &u8), -75);
    uint16_t u16 = 9;
    EXPECT_EQ(QN_JsonSafeGetU16(j.obj, "u16", &u16), 0);
    EXPECT_EQ(u16, 65535);
    EXPECT_EQ(QN_JsonSafeGetU16(j.obj, "u16over", &u16), -75);
    EXPECT_EQ(QN_JsonSafeGetU16(j.obj, "missing", &u16), -22);
    EXPECT_EQ(u16, 65535);
}

TEST(JsonSafeGet, BoolAndText)
{
    Json j(R"({"on": true, "off": false, "one": 1, "name": "quiltnet", "num": 12, "long": "abcdefghij"})");
    BOOL b = 7;
    EXPECT_EQ(QN_JsonSafeGetBool(j.obj, "on", &b), 0);
    EXPECT_EQ(b, TRUE);
    EXPECT_EQ(QN_JsonSafeGetBool(j.obj, "off", &b), 0);
    EXPECT_EQ(b, FALSE);
    EXPECT_EQ(QN_JsonSafeGetBool(j.obj, "one", &b), 0);
    EXPECT_EQ(b, TRUE);
    EXPECT_EQ(QN_JsonSafeGetBool(j.obj, "missing", &b), -22);

    char out[8];
    EXPECT_EQ(QN_JsonSafeGetStr(j.obj, "name", out, sizeof(out)), -75);
    EXPECT_STREQ(out, "quiltne") << "the cut text stays";
    char big[16];
    EXPECT_EQ(QN_JsonSafeGetStr(j.obj, "name", big, sizeof(big)), 0);
    EXPECT_STREQ(big, "quiltnet");
    EXPECT_EQ(QN_JsonSafeGetStr(j.obj, "num", big, sizeof(big)), 0);
    EXPECT_STREQ(big, "12") << "a non-string value gives its JSON text";
    char exact[11];
    EXPECT_EQ(QN_JsonSafeGetStr(j.obj, "long", exact, sizeof(exact)), 0);
    EXPECT_EQ(QN_JsonSafeGetStr(j.obj, "long", exact, sizeof(exact) - 1), -75);
    strcpy(big, "keep");
    EXPECT_EQ(QN_JsonSafeGetStr(j.obj, "missing", big, sizeof(big)), -22);
    EXPECT_STREQ(big, "keep");

    EXPECT_STREQ(QN_JsonSafeGetStrExt(j.obj, JSON_C_TO_STRING_PLAIN),
                 R"({"on":true,"off":false,"one":1,"name":"quiltnet","num":12,"long":"abcdefghij"})");
    EXPECT_EQ(QN_JsonSafeGetStrExt(nullptr, JSON_C_TO_STRING_PLAIN), nullptr);
}
