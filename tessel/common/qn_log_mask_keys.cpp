// Keywords whose values are masked in logged texts, in the order they are applied. An area that
// logs a text holding a secret adds its field names here, in every form its texts use: the text
// form of messages (" name:"), JSON ("\"name\":") and settings ("name=").
#include "tessel/common/qn_log_mask.h"

namespace {

// Values of the forms added below also end at '&' (query strings), '}' and ';'.
constexpr const char *kValueEnds = " ,\n\"&};";
constexpr const char *kParamEnds = " \n\"";

} // namespace

const QN_FUZZY_KEY s_FuzzyKeyString[] = {
    {" password:", nullptr},
    {" authServer:", nullptr},
    {" checksum:", nullptr},
    {" pppoePassword:", nullptr},
    {" psk:", nullptr},
    {" bindPassword:", nullptr},
    {" \"pppoePassword\":", nullptr},
    {"BindPassWord ", nullptr},
    {"password ", nullptr},
    {"AdminNewPassword\" paramVal:", kParamEnds},
    {"SecurityManagerPassword\" paramVal:", kParamEnds},
    {"AdminNewPassword=", kParamEnds},
    {"SecurityManagerPassword=", kParamEnds},

    // Tokens, passwords, keys and community strings in every form.
    {"\"password\":", kValueEnds},
    {"password=", kValueEnds},
    {" token:", kValueEnds},
    {"\"token\":", kValueEnds},
    {"token=", kValueEnds},
    {" secretKey:", kValueEnds},
    {"\"secretKey\":", kValueEnds},
    {"secretKey=", kValueEnds},
    {" cipherKey:", kValueEnds},
    {"\"cipherKey\":", kValueEnds},
    {"cipherKey=", kValueEnds},
    {" hmacKey:", kValueEnds},
    {"\"hmacKey\":", kValueEnds},
    {"hmacKey=", kValueEnds},
    {"\"psk\":", kValueEnds},
    {"psk=", kValueEnds},
    {" community:", kValueEnds},
    {"\"community\":", kValueEnds},
    {"community=", kValueEnds},
    // The LTT tunnel add text's key (" inkey=<key> keylen=<n>"): whatever it holds, up to the
    // blank before its length.
    {" inkey=", " \n"},
};

const size_t s_FuzzyKeyCount = sizeof(s_FuzzyKeyString) / sizeof(s_FuzzyKeyString[0]);
