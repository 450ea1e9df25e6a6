// Credential encryption of Util: the secret, a line feed and the time in milliseconds,
// encrypted with the orchestrator's RSA key (OAEP with SHA-256, or PKCS #1 v1.5); the result is
// the key text, ":" and the Base64 ciphertext.
#include "QN-LinuxUI/util.h"

#include <chrono>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace Util {

std::string QNRSAEncrypt(const std::string &src, const std::string &pubKey, bool supportAEPSHA)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string plain = src + "\n" + std::to_string(static_cast<unsigned long long>(ms));
    try {
        // The key text must be a SubjectPublicKeyInfo; one that does not decode gives the
        // empty text, which the callers already treat as "nothing usable".
        CryptoPP::ByteQueue der;
        CryptoPP::Base64Decoder decoder;
        decoder.Attach(new CryptoPP::Redirector(der));
        decoder.Put(reinterpret_cast<const CryptoPP::byte *>(pubKey.data()), pubKey.size());
        decoder.MessageEnd();
        CryptoPP::RSA::PublicKey key;
        key.BERDecode(der);
        if (!der.IsEmpty())
            return std::string();
        CryptoPP::AutoSeededRandomPool rng;
        if (!key.Validate(rng, 1))
            return std::string();

        std::string cipher;
        if (supportAEPSHA) {
            CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Encryptor enc(key);
            if (plain.size() > enc.FixedMaxPlaintextLength())
                return std::string();
            CryptoPP::StringSource(plain, true,
                                   new CryptoPP::PK_EncryptorFilter(rng, enc, new CryptoPP::StringSink(cipher)));
        } else {
            CryptoPP::RSAES_PKCS1v15_Encryptor enc(key);
            if (plain.size() > enc.FixedMaxPlaintextLength())
                return std::string();
            CryptoPP::StringSource(plain, true,
                                   new CryptoPP::PK_EncryptorFilter(rng, enc, new CryptoPP::StringSink(cipher)));
        }
        std::string b64;
        CryptoPP::StringSource(cipher, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(b64), false));
        return pubKey + ":" + b64;
    } catch (const CryptoPP::Exception &) {
        return std::string();
    }
}

} // namespace Util
