#include "cpe-agent/src/modules/keymanagement/engine_key_services.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

#include <errno.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kKeyIdMax = 2047;
std::mutex s_KeyLock;
std::map<uint64_t, uint32_t> s_KidToKeyId;
std::map<uint32_t, std::array<uint8_t, 16>> s_Keys;

} // namespace

int QNCtrl_KMKeyInfoInit(void)
{
    return 0;
}

void QNCtrl_KMKeyInfoRelease(void) {}

int QNCtrl_KMKeyInfoGetKeyIdByKid(uint64_t KId, uint32_t *KeyId)
{
    uint32_t seq = static_cast<uint32_t>(KId & 0xFFu);
    if (KeyId == nullptr || KId <= 255 || seq == 0 || seq == 255)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_KeyLock);
    auto it = s_KidToKeyId.find(KId);
    if (it == s_KidToKeyId.end())
        return -ENOENT;
    *KeyId = it->second;
    return 0;
}

int QNCrypto_DecryptSM4ECB_ByKeyId(uint32_t KeyId, const uint8_t *In, uint32_t Len, uint8_t *Out, uint32_t *OutLen)
{
    if (In == nullptr || Out == nullptr || OutLen == nullptr)
        return -EINVAL;
    std::array<uint8_t, 16> key;
    {
        std::lock_guard<std::mutex> g(s_KeyLock);
        auto it = s_Keys.find(KeyId);
        if (KeyId == 0 || KeyId > kKeyIdMax || it == s_Keys.end())
            return -ENOENT;
        key = it->second;
    }
    if (*OutLen < Len)
        return -EOVERFLOW;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, Out, &n1, In, static_cast<int>(Len)) == 1 &&
              EVP_DecryptFinal_ex(ctx, Out + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return -EINVAL;
    *OutLen = Len;
    return 0;
}

int QNCrypto_HashOutStr(const uint8_t *Data, uint32_t Len, char *Out, uint32_t OutSize)
{
    if (Data == nullptr || Out == nullptr)
        return -EINVAL;
    if (OutSize <= 64)
        return -EOVERFLOW;
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(Data, Len, md, &mdLen, EVP_sm3(), nullptr) != 1 || mdLen != 32)
        return -EINVAL;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < mdLen; i++) {
        Out[2 * i] = kHex[md[i] >> 4];
        Out[2 * i + 1] = kHex[md[i] & 0xF];
    }
    Out[64] = '\0';
    return 0;
}

void QN_KeyStandinSetKey(uint64_t KId, uint32_t KeyId, const uint8_t Key[16])
{
    std::lock_guard<std::mutex> g(s_KeyLock);
    s_KidToKeyId[KId] = KeyId;
    std::array<uint8_t, 16> k;
    std::copy(Key, Key + 16, k.begin());
    s_Keys[KeyId] = k;
}

void QN_KeyStandinReset(void)
{
    std::lock_guard<std::mutex> g(s_KeyLock);
    s_KidToKeyId.clear();
    s_Keys.clear();
}

void QN_EngineKeyServicesRegister(void)
{
    g_AgentCoreHooks.KeyIdByKid = QNCtrl_KMKeyInfoGetKeyIdByKid;
    g_AgentCoreHooks.DecryptSM4ECBByKeyId = QNCrypto_DecryptSM4ECB_ByKeyId;
    g_AgentCoreHooks.HashOutStr = QNCrypto_HashOutStr;
}
