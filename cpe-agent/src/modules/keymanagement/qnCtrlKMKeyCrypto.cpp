#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyCrypto.h"

#include <errno.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>

namespace {

typedef struct _KMCRYPTO_KEY_ITEM {
    int inUse;
    uint32_t keyLen;
    uint8_t key[KMCRYPTO_KEY_LEN_MAX];
} KMCRYPTO_KEY_ITEM;

// The login reads the table on its own thread while the receive thread changes it.
std::mutex g_KeyTableLock;
KMCRYPTO_KEY_ITEM g_KeyTable[KMCRYPTO_KEY_TABLE_SIZE];
// Where the search for a free id starts: freed ids come back, but only after the ids above them,
// so that an id someone still holds after its key was freed is not soon given to another key.
uint32_t g_NextKeyId = 1;
uint32_t g_KeysInUse = 0;

char kmcrypto_hex_lower(unsigned Nibble)
{
    return "0123456789abcdef"[Nibble & 0xF];
}

bool ValidId(uint32_t KeyId)
{
    return KeyId != 0 && KeyId < KMCRYPTO_KEY_TABLE_SIZE;
}

} // namespace

uint32_t QNCrypto_SaveKeyToKeyTable(const uint8_t *Key, uint32_t KeyLen)
{
    if (Key == nullptr || KeyLen == 0 || KeyLen > KMCRYPTO_KEY_LEN_MAX)
        return 0;
    std::lock_guard<std::mutex> g(g_KeyTableLock);
    if (g_KeysInUse >= KMCRYPTO_KEY_TABLE_SIZE - 1)
        return 0;
    uint32_t id = g_NextKeyId;
    while (g_KeyTable[id].inUse != 0)
        id = id + 1 < KMCRYPTO_KEY_TABLE_SIZE ? id + 1 : 1;
    g_NextKeyId = id + 1 < KMCRYPTO_KEY_TABLE_SIZE ? id + 1 : 1;
    g_KeysInUse++;
    KMCRYPTO_KEY_ITEM &e = g_KeyTable[id];
    OPENSSL_cleanse(e.key, sizeof(e.key));
    memcpy(e.key, Key, KeyLen);
    e.keyLen = KeyLen;
    e.inUse = 1;
    return id;
}

QN_ERR_T QNCrypto_GetKeyFromKeyTable(uint32_t KeyId, uint8_t *KeyBuf, uint32_t *KeyLen)
{
    if (KeyLen == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_KeyTableLock);
    if (!ValidId(KeyId) || g_KeyTable[KeyId].inUse == 0)
        return -ENOENT;
    const KMCRYPTO_KEY_ITEM &e = g_KeyTable[KeyId];
    if (KeyBuf == nullptr) {
        *KeyLen = e.keyLen;
        return 0;
    }
    if (*KeyLen < e.keyLen)
        return -EOVERFLOW;
    memcpy(KeyBuf, e.key, e.keyLen);
    *KeyLen = e.keyLen;
    return 0;
}

void QNCrypto_FreeKeyInKeyTable(uint32_t KeyId)
{
    if (!ValidId(KeyId))
        return;
    std::lock_guard<std::mutex> g(g_KeyTableLock);
    KMCRYPTO_KEY_ITEM &e = g_KeyTable[KeyId];
    if (e.inUse != 0)
        g_KeysInUse--;
    e.inUse = 0;
    e.keyLen = 0;
    OPENSSL_cleanse(e.key, sizeof(e.key));
}

QN_ERR_T QNCrypto_SM4ECB(const uint8_t Key[KMCRYPTO_SM4_KEY_LEN], bool Encrypt, const uint8_t *In, uint32_t Len,
                         uint8_t *Out)
{
    if (Key == nullptr || (Len != 0 && (In == nullptr || Out == nullptr)) || Len % 16 != 0)
        return -EINVAL;
    if (Len == 0)
        return 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    const bool ok =
        ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, Key, nullptr, Encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, Out, &n1, In, static_cast<int>(Len)) == 1 &&
        EVP_CipherFinal_ex(ctx, Out + n1, &n2) == 1 && static_cast<uint32_t>(n1 + n2) == Len;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? 0 : -EINVAL;
}

QN_ERR_T QNCrypto_SM3(const uint8_t *Data, size_t Len, uint8_t Digest[32])
{
    if ((Data == nullptr && Len != 0) || Digest == nullptr)
        return -EINVAL;
    static const uint8_t empty = 0;
    unsigned int mdLen = 0;
    if (EVP_Digest(Data != nullptr ? Data : &empty, Len, Digest, &mdLen, EVP_sm3(), nullptr) != 1 || mdLen != 32)
        return -EINVAL;
    return 0;
}

QN_ERR_T QNCrypto_DecryptSM4ECB_ByKeyId(uint32_t KeyId, const uint8_t *CipherData, uint32_t CipherDataLen,
                                        uint8_t *PlainData, uint32_t *PlainDataLen)
{
    if (CipherData == nullptr || PlainData == nullptr || PlainDataLen == nullptr)
        return -EINVAL;
    uint8_t key[KMCRYPTO_SM4_KEY_LEN];
    {
        std::lock_guard<std::mutex> g(g_KeyTableLock);
        if (!ValidId(KeyId) || g_KeyTable[KeyId].inUse == 0)
            return -ENOENT;
        if (g_KeyTable[KeyId].keyLen != KMCRYPTO_SM4_KEY_LEN)
            return -EINVAL;
        memcpy(key, g_KeyTable[KeyId].key, sizeof(key));
    }
    QN_ERR_T rc = 0;
    if (*PlainDataLen < CipherDataLen)
        rc = -EOVERFLOW;
    else if ((rc = QNCrypto_SM4ECB(key, false, CipherData, CipherDataLen, PlainData)) == 0)
        *PlainDataLen = CipherDataLen;
    OPENSSL_cleanse(key, sizeof(key));
    return rc;
}

QN_ERR_T QNCrypto_HashOutStr(const uint8_t *DataIn, uint32_t DataInLen, char *DataOutStr, uint32_t DataOutSize)
{
    if (DataIn == nullptr || DataOutStr == nullptr)
        return -EINVAL;
    if (DataOutSize <= KMCRYPTO_SM3_HEX_LEN)
        return -EOVERFLOW;
    uint8_t md[32];
    QN_ERR_T rc = QNCrypto_SM3(DataIn, DataInLen, md);
    if (rc != 0)
        return rc;
    for (size_t i = 0; i < sizeof(md); i++) {
        DataOutStr[2 * i] = kmcrypto_hex_lower(md[i] >> 4);
        DataOutStr[2 * i + 1] = kmcrypto_hex_lower(md[i]);
    }
    DataOutStr[KMCRYPTO_SM3_HEX_LEN] = '\0';
    OPENSSL_cleanse(md, sizeof(md));
    return 0;
}

void QNCrypto_KeyTableReset(void)
{
    std::lock_guard<std::mutex> g(g_KeyTableLock);
    OPENSSL_cleanse(g_KeyTable, sizeof(g_KeyTable));
    g_NextKeyId = 1;
    g_KeysInUse = 0;
}
