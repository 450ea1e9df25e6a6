/*
 * Checks that secret values in log text turn into stars, one for each character, while the names,
 * quotes and text around them stay. A table of message, JSON and settings forms runs through
 * QN_SafeStrFuzzy by way of Mask. The other tests cover a buffer that is too short, the masking of
 * a single value in place, and the keyword table.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "tessel/common/qn_log_mask.h"

namespace {

std::string Mask(const std::string &in, uint32_t size = 512)
{
    std::string out(size, '\0');
    QN_SafeStrFuzzy(&out[0], size, in.c_str());
    // Going through c_str() cuts the result at its terminator; otherwise the string would keep all
    // size characters, NULs included, and match no expected text.
    return std::string(out.c_str());
}

} // namespace

TEST(Mask, ValuesAreHiddenWhole)
{
    // A comma inside an unquoted value is hidden with it (a,b gives three stars), but one that
    // ends the text stays.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"user password:abc next", "user password:*** next"},
        {"x password:\"secret7\" y", "x password:\"*******\" y"},
        {"x password:abcdef,", "x password:******,"},
        {"a psk: key123\nrest", "a psk: ******\nrest"},
        {"pppoe \"pppoePassword\":\"pw\"", "pppoe \"pppoePassword\":\"**\""},
        {"BindPassWord hunter2 ok", "BindPassWord ******* ok"},
        {"set password verysecret", "set password **********"},
        {"AdminNewPassword=a,b c", "AdminNewPassword=*** c"},
        {"SecurityManagerPassword\" paramVal:\"s3\"", "SecurityManagerPassword\" paramVal:\"**\""},
        {"ends with password:", "ends with password:"},
        {"no secrets here", "no secrets here"},
        // The names every area's secrets use, in message text, JSON and settings form.
        {"login token: \"abcdef\" id: 3", "login token: \"******\" id: 3"},
        {"{\"token\":\"abc\",\"user\":\"u\"}", "{\"token\":\"***\",\"user\":\"u\"}"},
        {"GET /x?token=abc&id=1", "GET /x?token=***&id=1"},
        {"{\"password\": \"pw1\"}", "{\"password\": \"***\"}"},
        {" secretKey: \"k\"", " secretKey: \"*\""},
        {" cipherKey: 0011 hmacKey: 2233", " cipherKey: **** hmacKey: ****"},
        {"psk=topsecret;", "psk=*********;"},
        {"snmp community: public", "snmp community: ******"},
        {"{\"community\":\"private\"}", "{\"community\":\"*******\"}"},
        {"two password:aa password:bb", "two password:** password:**"},
        // The LTT tunnel add text: the key up to the blank before its length.
        {"encryptalgo=1 inkey=0a\"b,2c keylen=7", "encryptalgo=1 inkey=******* keylen=7"},
        // An empty key: the masking skips blanks before a value, so the length goes instead.
        {"+vni=3 encryptalgo=1 inkey= keylen=0\n", "+vni=3 encryptalgo=1 inkey= ********\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Mask(c.in), c.out) << c.in;
}

TEST(Mask, BoundedCopyAndOneValue)
{
    // The copy ends just before the secret: "x password:" takes 11 characters and the terminator
    // the twelfth byte. The return is then the full buffer size.
    char out[12];
    EXPECT_EQ(QN_SafeStrFuzzy(out, sizeof(out), "x password:secret"), sizeof(out));
    EXPECT_STREQ(out, "x password:");
    EXPECT_EQ(QN_SafeStrFuzzy(out, sizeof(out), nullptr), 0U);

    char val[] = " \"abc\" tail";
    // The result counts what lies before the closing quote: one blank, the opening quote and three
    // masked characters make 5.
    EXPECT_EQ(QN_SafeStrFuzzyOnce(val, nullptr), 5U);
    EXPECT_STREQ(val, " \"***\" tail");
    char empty[] = "";
    EXPECT_EQ(QN_SafeStrFuzzyOnce(empty, nullptr), 0U);
    EXPECT_EQ(QN_SafeStrFuzzyOnce(nullptr, nullptr), 0U);
}

TEST(Mask, TableCoversEverySecretName)
{
    const char *names[] = {"token", "password", "secretKey", "cipherKey", "hmacKey", "psk", "community"};
    for (const char *name : names) {
        // For token the three entries are a blank followed by token:, the quoted "token": and
        // token=. Keywords are compared whole and with exact case.
        for (const std::string &form :
             {std::string(" ") + name + ":", "\"" + std::string(name) + "\":", std::string(name) + "="}) {
            bool found = false;
            for (size_t i = 0; i < s_FuzzyKeyCount; i++)
                found |= form == s_FuzzyKeyString[i].Keyword;
            EXPECT_TRUE(found) << form;
        }
    }
}
