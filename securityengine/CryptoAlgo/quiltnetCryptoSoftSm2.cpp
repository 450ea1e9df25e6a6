/*
 * Provides SM2 key generation, signing, verification, encryption and decryption in software
 * through OpenSSL's EVP interface. Callers use fixed-width raw layouts while OpenSSL speaks DER,
 * so most of the code converts between the two. Apart from key generation, each operation builds a
 * temporary key with Sm2Key, runs it through RunOp and frees it. Signing and encryption then take
 * the DER result apart with DerReader, whereas verification and decryption first assemble DER with
 * the Put helpers. The public functions return 0 or -1, and the only state shared between calls is
 * the curve object.
 */
#include "securityengine/CryptoAlgo/quiltnetCryptoSoftSm2.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "securityengine/CryptoAlgo/qn_crypto_mem.h"

namespace {

// The SM2 curve, shared read-only by every call.
const EC_GROUP *Sm2Group()
{
    // Initialization of a local static is thread-safe and happens once. The group lives until the
    // process ends, so callers must not free it. Should creation fail, the NULL is kept too, and
    // every later Sm2Key call returns NULL.
    static const EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    return group;
}

// Ties the big-number scratch space to a scope so that each return path frees it. Its temporaries
// come from OpenSSL's secure heap when one is set up.
struct BnCtx {
    BN_CTX *Ctx = BN_CTX_secure_new();
    ~BnCtx() { BN_CTX_free(Ctx); }
};

// An EVP key from raw bytes: the public point alone, or the private scalar alone (signing and
// decryption need no more). The private scalar must be 1 to n - 2.
EVP_PKEY *Sm2Key(const uint8_t *Pub, const uint8_t *Priv)
{
    // When Priv is given, Pub is ignored. Neither pointer carries a length, so the caller must
    // supply a full key. The returned key belongs to the caller; NULL stands for any failure.
    const EC_GROUP *group = Sm2Group();
    if (group == NULL) {
        return NULL;
    }
    BnCtx bn;
    EC_POINT *point = EC_POINT_new(group);
    BIGNUM *d = NULL;
    uint8_t encoded[1 + SM2_PUB_KEY_LEN];
    EVP_PKEY *pkey = NULL;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = NULL;
    EVP_PKEY_CTX *ctx = NULL;
    // From here on a single flag carries success or failure, so that every path runs through the
    // same cleanup below.
    bool ok = bn.Ctx != NULL && point != NULL && bld != NULL;
    if (ok && Priv != NULL) {
        // limit becomes n - 1, and d must stay below it. The value n - 1 itself is excluded
        // because signing needs the inverse of 1 + d, which would then be 0 modulo n.
        BIGNUM *limit = BN_dup(EC_GROUP_get0_order(group));
        d = BN_secure_new();
        ok = limit != NULL && d != NULL && BN_bin2bn(Priv, SM2_PRI_KEY_LEN, d) != NULL && BN_sub_word(limit, 1) == 1 &&
             !BN_is_zero(d) && BN_cmp(d, limit) < 0;
        BN_free(limit);
    } else if (ok) {
        // OpenSSL expects the uncompressed point form, a leading 0x04 byte before x and y, which
        // the raw key lacks.
        encoded[0] = POINT_CONVERSION_UNCOMPRESSED;
        memcpy(encoded + 1, Pub, SM2_PUB_KEY_LEN);
        // A point off the curve is refused here (the keys come from outside).
        ok = EC_POINT_oct2point(group, point, encoded, sizeof(encoded), bn.Ctx) == 1;
    }
    // The builder keeps references to what is pushed, so encoded and d must remain intact until
    // OSSL_PARAM_BLD_to_param has made its own copy.
    ok = ok && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) == 1 &&
         (d != NULL || OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof(encoded)) == 1) &&
         (d == NULL || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1);
    if (ok) {
        params = OSSL_PARAM_BLD_to_param(bld);
        ctx = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL);
        // The key-pair selection is what makes OpenSSL import the private scalar; the public-key
        // selection would leave it out.
        ok = params != NULL && ctx != NULL && EVP_PKEY_fromdata_init(ctx) == 1 &&
             EVP_PKEY_fromdata(ctx, &pkey, d != NULL ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
    }
    // These free functions all accept NULL, so the cleanup also works when an earlier step stopped
    // halfway.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params); // holds a copy of d: cleared by the secure-heap free below
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(d);
    EC_POINT_free(point);
    OPENSSL_cleanse(encoded, sizeof(encoded));
    if (!ok) {
        EVP_PKEY_free(pkey);
        return NULL;
    }
    return pkey;
}

// Runs one EVP operation (sign, verify, encrypt, decrypt) on Key.
enum class Op { Sign, Verify, Encrypt, Decrypt };

// OutLen is the capacity of Out on entry and the number of bytes written on return. For signing
// and verifying, In is a finished digest; nothing is hashed here. Sig and SigLen are read only for
// Verify.
int RunOp(EVP_PKEY *Key, Op Kind, const uint8_t *In, size_t InLen, uint8_t *Out, size_t *OutLen, const uint8_t *Sig,
          size_t SigLen)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(NULL, Key, NULL);
    int ok = 0;
    if (ctx != NULL) {
        switch (Kind) {
        case Op::Sign:
            // Results are compared with 1, not tested for truth, because EVP calls can also return
            // negative values on errors.
            ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, Out, OutLen, In, InLen) == 1;
            break;
        case Op::Verify:
            ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, Sig, SigLen, In, InLen) == 1;
            break;
        case Op::Encrypt:
            ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, Out, OutLen, In, InLen) == 1;
            break;
        case Op::Decrypt:
            ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, Out, OutLen, In, InLen) == 1;
            break;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return ok ? 0 : -1;
}

// DER lengths of the forms OpenSSL speaks: a short header then the fields.
size_t DerLen(const uint8_t *p, size_t avail, size_t *hdr)
{
    // On malformed input *hdr is not touched. Callers therefore set it to 0 beforehand and test it
    // rather than the result, since a length of 0 is valid.
    if (avail < 2) {
        return 0;
    }
    if (p[1] < 0x80) {
        *hdr = 2;
        return p[1];
    }
    // In the long form the low seven bits give the number of length bytes. 82 01 2C means two of
    // them, so the header takes 4 bytes and the length is 300. A count of 0 (indefinite length) is
    // not allowed in DER, and more than two would exceed the buffers used here.
    size_t n = p[1] & 0x7f;
    if (n == 0 || n > 2 || avail < 2 + n) {
        return 0;
    }
    size_t len = 0;
    for (size_t i = 0; i < n; i++) {
        len = len << 8 | p[2 + i];
    }
    *hdr = 2 + n;
    return len;
}

// The 32-byte big-endian form of a DER INTEGER's value (leading zero bytes dropped, left-padded).
bool IntegerTo32(const uint8_t *Value, size_t Len, uint8_t *Out)
{
    // DER puts a zero byte before a number whose top bit is set, so a 32-byte value can arrive as
    // 33 bytes, and it drops needless leading zeros, so it can also arrive as 31 or fewer. Both
    // cases come out as exactly 32 bytes.
    while (Len > 0 && Value[0] == 0) {
        Value++;
        Len--;
    }
    if (Len > 32) {
        return false;
    }
    memset(Out, 0, 32 - Len);
    memcpy(Out + 32 - Len, Value, Len);
    return true;
}

// Writes the shortest length form, as DER demands: 100 becomes 64, 206 becomes 81 CE and 300
// becomes 82 01 2C. Len must be below 65536.
void PutLen(uint8_t **p, size_t Len)
{
    if (Len < 0x80) {
        *(*p)++ = (uint8_t)Len;
    } else if (Len < 0x100) {
        *(*p)++ = 0x81;
        *(*p)++ = (uint8_t)Len;
    } else {
        *(*p)++ = 0x82;
        *(*p)++ = (uint8_t)(Len >> 8);
        *(*p)++ = (uint8_t)Len;
    }
}

// A DER INTEGER of a 32-byte unsigned big-endian number.
void PutInteger(uint8_t **p, const uint8_t *Num)
{
    // Stopping at 31 keeps at least one byte, so that zero is encoded as a single 00.
    size_t skip = 0;
    while (skip < 31 && Num[skip] == 0) {
        skip++;
    }
    // A set top bit would make the number negative in DER, hence the extra zero byte. A number
    // starting 00 F3 loses its first byte and gains the pad, giving 02 20 00 F3 and so on. An
    // INTEGER thus takes at most 35 bytes.
    bool pad = (Num[skip] & 0x80) != 0;
    *(*p)++ = 0x02;
    PutLen(p, 32 - skip + (pad ? 1 : 0));
    if (pad) {
        *(*p)++ = 0;
    }
    memcpy(*p, Num + skip, 32 - skip);
    *p += 32 - skip;
}

// Like the other Put helpers it advances *p and checks no bounds; the caller's buffer must be
// large enough.
void PutOctets(uint8_t **p, const uint8_t *Bytes, size_t Len)
{
    *(*p)++ = 0x04;
    PutLen(p, Len);
    memcpy(*p, Bytes, Len);
    *p += Len;
}

// SEQUENCE { INTEGER, INTEGER, ... } walked one field at a time.
struct DerReader {
    // P is the next unread byte and Left the number of bytes from there to the end. Values
    // returned by Next point into the original buffer, which must outlive their use.
    const uint8_t *P;
    size_t Left;
    bool Next(uint8_t Tag, const uint8_t **Value, size_t *Len)
    {
        size_t hdr = 0;
        if (Left < 2 || P[0] != Tag) {
            return false;
        }
        size_t len = DerLen(P, Left, &hdr);
        // DerLen has already confirmed that the header fits, so the subtraction cannot wrap. On
        // failure the position is unchanged.
        if (hdr == 0 || len > Left - hdr) {
            return false;
        }
        *Value = P + hdr;
        *Len = len;
        P += hdr + len;
        Left -= hdr + len;
        return true;
    }
};

// The body of a DER SEQUENCE.
bool OpenSequence(const uint8_t *Der, size_t DerLenTotal, DerReader *R)
{
    // The sequence must fill the input exactly; bytes after it are refused.
    const uint8_t *body = NULL;
    size_t len = 0;
    DerReader outer = {Der, DerLenTotal};
    if (!outer.Next(0x30, &body, &len) || outer.Left != 0) {
        return false;
    }
    *R = {body, len};
    return true;
}

} // namespace

int32_t QN_sm2_key_generate(SM2_KEY *key)
{
    if (key == NULL) {
        return -1;
    }
    memset(key, 0, sizeof(*key));
    // OpenSSL draws d whole from its generator, within [1, n - 2] for this curve.
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(NULL, NULL, "SM2");
    // Starting from NULL makes OpenSSL allocate d, which is then ours to free. BN_bn2binpad pads
    // on the left, so a d with leading zero bytes still fills the whole field.
    BIGNUM *d = NULL;
    uint8_t encoded[1 + SM2_PUB_KEY_LEN];
    size_t encLen = 0;
    bool ok = pkey != NULL && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
              BN_bn2binpad(d, key->private_key, SM2_PRI_KEY_LEN) == SM2_PRI_KEY_LEN &&
              EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof(encoded), &encLen) == 1 &&
              encLen == sizeof(encoded);
    if (ok) {
        // Offset 1 skips the point-format byte; x occupies the next 32 bytes and y the 32 after
        // that.
        memcpy(key->public_key.x, encoded + 1, 32);
        memcpy(key->public_key.y, encoded + 33, 32);
    }
    BN_clear_free(d);
    EVP_PKEY_free(pkey);
    if (!ok) {
        // The generator failing leaves no key: never hand out a half-made one.
        OPENSSL_cleanse(key, sizeof(*key));
        return -1;
    }
    return 0;
}

// dgst is the finished message digest, for SM2 the one that includes Z. The output is r followed
// by s, 32 bytes each.
int32_t QN_sm2_sign(const uint8_t *key, const uint8_t *dgst, uint8_t *sig, uint32_t *siglen)
{
    if (key == NULL || dgst == NULL || sig == NULL || siglen == NULL) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s():%d:\n", __func__, __LINE__);
        return -1;
    }
    *siglen = 0;
    EVP_PKEY *pkey = Sm2Key(NULL, key);
    // 80 bytes are enough: a 2-byte sequence header and two INTEGERs of at most 35 bytes make 72.
    uint8_t der[80];
    size_t derLen = sizeof(der);
    int ret = pkey != NULL ? RunOp(pkey, Op::Sign, dgst, SM2_DIGEST_LEN, der, &derLen, NULL, 0) : -1;
    EVP_PKEY_free(pkey);
    DerReader r;
    const uint8_t *rv = NULL, *sv = NULL;
    size_t rl = 0, sl = 0;
    uint8_t raw[SM2_SIGNATURE_LEN];
    if (ret != 0 || !OpenSequence(der, derLen, &r) || !r.Next(0x02, &rv, &rl) || !r.Next(0x02, &sv, &sl) ||
        !IntegerTo32(rv, rl, raw) || !IntegerTo32(sv, sl, raw + 32)) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s():%d:\n", __func__, __LINE__);
        return -1;
    }
    // sig is written only once both numbers have been parsed; on a failure after the argument
    // check *siglen stays 0.
    memcpy(sig, raw, SM2_SIGNATURE_LEN);
    *siglen = SM2_SIGNATURE_LEN;
    return 0;
}

int32_t QN_sm2_verify(const uint8_t *key, const uint8_t *dgst, const uint8_t *sig, uint32_t siglen)
{
    if (key == NULL || dgst == NULL || sig == NULL || siglen < SM2_SIGNATURE_LEN) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s():%d:\n", __func__, __LINE__);
        return -1;
    }
    uint8_t der[80];
    // The body is at most 70 bytes, below 0x80, so its length surely fits in one byte. Two bytes
    // are reserved and the header is filled in once the size is known.
    uint8_t *p = der + 2;
    PutInteger(&p, sig);
    PutInteger(&p, sig + 32);
    der[0] = 0x30;
    der[1] = (uint8_t)(p - der - 2);
    EVP_PKEY *pkey = Sm2Key(key, NULL);
    // OpenSSL checks r and s against [1, n - 1] itself.
    int ret = pkey != NULL ? RunOp(pkey, Op::Verify, dgst, SM2_DIGEST_LEN, NULL, NULL, der, (size_t)(p - der)) : -1;
    EVP_PKEY_free(pkey);
    if (ret != 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s():%d:\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

// The output is C1 (x and y), then C2, then C3. For 16 bytes of plaintext C2 starts at offset 64
// and C3 at 80, ending at 112. outlen is not read as a capacity, so the caller must provide enough
// room.
int32_t QN_sm2_encrypt(const uint8_t *key, const uint8_t *in, size_t inlen, uint8_t *out, uint32_t *outlen)
{
    if (key == NULL || in == NULL || out == NULL || outlen == NULL || inlen == 0 || inlen > SM2_PLAIN_MAX) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s():%d:\n", __func__, __LINE__);
        return -1;
    }
    EVP_PKEY *pkey = Sm2Key(key, NULL);
    uint8_t der[512];
    size_t derLen = sizeof(der);
    int ret = pkey != NULL ? RunOp(pkey, Op::Encrypt, in, inlen, der, &derLen, NULL, 0) : -1;
    EVP_PKEY_free(pkey);
    // SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }
    DerReader r;
    const uint8_t *xv = NULL, *yv = NULL, *c3 = NULL, *c2 = NULL;
    size_t xl = 0, yl = 0, c3l = 0, c2l = 0;
    uint8_t c1[SM2_PUB_KEY_LEN];
    if (ret != 0 || !OpenSequence(der, derLen, &r) || !r.Next(0x02, &xv, &xl) || !r.Next(0x02, &yv, &yl) ||
        !r.Next(0x04, &c3, &c3l) || !r.Next(0x04, &c2, &c2l) || !IntegerTo32(xv, xl, c1) ||
        !IntegerTo32(yv, yl, c1 + 32) || c3l != SM2_DIGEST_LEN || c2l != inlen) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s():%d:\n", __func__, __LINE__);
        return -1;
    }
    *outlen = 0;
    // OpenSSL delivers C3 before C2, and the copies swap them. They read from local buffers, so
    // out may overlap in.
    memcpy(out, c1, SM2_PUB_KEY_LEN);
    memcpy(out + SM2_PUB_KEY_LEN, c2, inlen);
    memcpy(out + SM2_PUB_KEY_LEN + inlen, c3, SM2_DIGEST_LEN);
    *outlen = (uint32_t)(inlen + SM2_CIPHER_EXTRA);
    return 0;
}

int32_t QN_sm2_decrypt(const uint8_t *key, const uint8_t *in, size_t inlen, uint8_t *out, uint32_t *outlen)
{
    if (key == NULL || in == NULL || out == NULL || outlen == NULL || inlen < SM2_CIPHER_EXTRA ||
        inlen > SM2_CIPHER_EXTRA + SM2_PLAIN_MAX) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s():%d:\n", __func__, __LINE__);
        return -1;
    }
    size_t klen = inlen - SM2_CIPHER_EXTRA;
    // An input of exactly SM2_CIPHER_EXTRA bytes passes the check above but carries no C2.
    if (klen == 0) {
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s %d: invalid ciphertext\n", __func__, __LINE__);
        return -1;
    }
    uint8_t der[512];
    uint8_t *p = der + 4; // room for a two-byte length
    PutInteger(&p, in);
    PutInteger(&p, in + 32);
    // C3 is taken from the end of the input and placed before C2, the reverse of the reordering in
    // QN_sm2_encrypt.
    PutOctets(&p, in + inlen - SM2_DIGEST_LEN, SM2_DIGEST_LEN);
    PutOctets(&p, in + SM2_PUB_KEY_LEN, klen);
    size_t body = (size_t)(p - der - 4);
    // The body was written first, so the header is placed right against it, at an offset depending
    // on its own size. With 100 bytes of C2 and full-size INTEGERs the body is 35 + 35 + 34 + 102
    // = 206 bytes; the header 30 81 CE takes three bytes and starts at der + 1. The thresholds
    // must match those in PutLen.
    uint8_t *start = der + 4 - (body < 0x80 ? 2 : body < 0x100 ? 3 : 4);
    uint8_t *h = start;
    *h++ = 0x30;
    PutLen(&h, body);
    EVP_PKEY *pkey = Sm2Key(NULL, key);
    uint8_t plain[SM2_PLAIN_MAX + 1];
    size_t plainLen = sizeof(plain);
    // A C1 off the curve, a wrong key or a changed C2 or C3 all end here.
    int ret = pkey != NULL ? RunOp(pkey, Op::Decrypt, start, (size_t)(p - start), plain, &plainLen, NULL, 0) : -1;
    EVP_PKEY_free(pkey);
    if (ret != 0 || plainLen != klen) {
        // The buffer may hold part of a plaintext even after a failure, so it is wiped on this
        // path as well; out and *outlen stay untouched.
        OPENSSL_cleanse(plain, sizeof(plain));
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s %d: invalid ciphertext\n", __func__, __LINE__);
        QN_CRYPTO_LOG(QN_LOG_LEVEL_ERROR, "%s():%d:\n", __func__, __LINE__);
        return -1;
    }
    memcpy(out, plain, klen);
    *outlen = (uint32_t)klen;
    OPENSSL_cleanse(plain, sizeof(plain));
    return 0;
}
