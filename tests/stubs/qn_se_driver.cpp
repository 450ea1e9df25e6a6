// The security engine driven one call per input line, each answered with one JSON line, for
// scenarios that run the engine's key services across processes (key files across restarts).
//
//   qn_se_driver [--log FILE] < commands
//
// Words are separated by spaces; byte strings are hex. Commands and their answers:
//   start MODULE                 QN_SESecureManagerInit(MODULE, 1, 0)    {"ret":N}
//   adapter                      QN_SECipherAdapterInit(1, 0)            {"ret":N}
//   deviceinfo                   QN_GetDeviceInfo (records the serial)   {"ret":N}
//   genpair INDEX                both halves stored at INDEX             {"ret":N,"pub":HEX}
//   pubkey INDEX                 the public key stored at INDEX          {"ret":N,"pub":HEX}
//   signdata INDEX DATA          QN_CryptoSignForData                    {"ret":N,"sig":HEX}
//   verifydata PUB DATA SIG      QN_CryptoVerifySignForData              {"ret":N}
//   inject KEK TIK KEKIDX TIKIDX QN_CryptoInjectKeys                     {"ret":N}
//   encrypt_index INDEX DATA     QN_CryptoEncryptBySymmKeyIndexECB       {"ret":N,"out":HEX}
//   decrypt_index INDEX DATA     QN_CryptoDecryptBySymmKeyIndexECB       {"ret":N,"out":HEX}
//   decrypt_pri INDEX DATA       QN_CryptoDecryptByPriKey                {"ret":N,"out":HEX}
//   hmac INDEX DATA              QN_CryptoHmacForData                    {"ret":N,"out":HEX}
//   hash DATA                    QN_CryptoHashForData                    {"ret":N,"out":HEX}
//   exists TYPE INDEX            QN_CryptoIsKeyIndexExist (TYPE hex)     {"ret":0|1}
//   delsymm INDEX                QN_CryptoDelSymmKey                     {"ret":N}
//   stop                         the manager's exit, then the adapter's  {"ret":0}
// A line that is not understood is answered {"error":"..."}; the driver goes on.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "securityengine/CryptoAlgo/qn_crypto_hmac_sign.h"
#include "securityengine/CryptoAlgo/qn_crypto_ops.h"
#include "securityengine/CryptoAlgo/quiltnetCryptoHash.h"
#include "securityengine/CryptoCard/qn_crypto_card.h"
#include "securityengine/CryptoCard/qn_crypto_device.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
#include "securityengine/CryptoCard/quiltnetCryptoKey.h"
#include "securityengine/CryptoCard/quiltnetSecureManager.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

// Turns text commands on stdin into calls to the security engine and prints each result as JSON.
// The main loop assembles a line, splits it into words and passes them to Run, which checks the
// name, word count and arguments, calls the engine and formats the result through Answer. The
// driver keeps nothing between commands, so any effect of one command on the next lies in the
// engine, and the order of input lines matters. When input ends, the manager is shut down first,
// then the adapter, then the log. The constant here caps one decoded byte string at 1 MiB.
const size_t kMaxBytes = 1 << 20;

// Writes two digits per byte, high half first, so 0x0a becomes "0a". With N of 0 it returns an
// empty string and never reads P, which may then be null.
std::string Hex(const uint8_t *P, size_t N)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < N; i++) {
        s += digits[P[i] >> 4];
        s += digits[P[i] & 15];
    }
    return s;
}

// On failure Out may hold the bytes decoded before the bad digit, so it is to be used only after a
// true result. Both digit cases are accepted; an odd number of digits is refused.
bool Unhex(const std::string &Text, std::vector<uint8_t> *Out)
{
    if (Text.size() % 2 != 0 || Text.size() / 2 > kMaxBytes)
        return false;
    Out->clear();
    for (size_t i = 0; i < Text.size(); i += 2) {
        int v = 0;
        for (size_t k = 0; k < 2; k++) {
            char c = Text[i + k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return false;
            // The first digit is the high half: "4f" gives 4, then 4 * 16 + 15 = 79.
            v = v * 16 + d;
        }
        Out->push_back((uint8_t)v);
    }
    return true;
}

bool Number(const std::string &Text, uint32_t *Out, int Base = 10)
{
    // Ten characters are enough for 4294967295 in decimal and for 0xffffffff in base 16.
    if (Text.empty() || Text.size() > 10)
        return false;
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long v = strtoul(Text.c_str(), &end, Base);
    // The end check refuses trailing text such as "12x" and words without digits. The range check
    // matters where unsigned long has 64 bits: 4294967296 has ten characters and parses, but would
    // become 0 in the cast.
    if (errno != 0 || *end != 0 || v > UINT32_MAX)
        return false;
    *Out = (uint32_t)v;
    return true;
}

// The byte field is added only when Ret is 0, so a failed call's buffer is never printed. Bytes 12
// ab under "pub" give {"ret":0,"pub":"12ab"}.
std::string Answer(QN_ERR_T Ret, const char *Field = nullptr, const uint8_t *P = nullptr, size_t N = 0)
{
    std::string s = "{\"ret\":" + std::to_string(Ret);
    if (Field != nullptr && Ret == 0)
        s += std::string(",\"") + Field + "\":\"" + Hex(P, N) + "\"";
    return s + "}";
}

// W must hold at least one word. Each condition tests the word count before it indexes W, and
// parses arguments as its last steps. A wrong count or a bad argument therefore falls through to
// the final error without reaching the engine.
std::string Run(const std::vector<std::string> &W)
{
    const std::string &cmd = W[0];
    uint32_t index = 0, index2 = 0;
    std::vector<uint8_t> a, b, c;
    if (cmd == "start" && W.size() == 2 && Number(W[1], &index)) {
        return Answer(QN_SESecureManagerInit((int32_t)index, 1, 0));
    }
    if (cmd == "adapter" && W.size() == 1) {
        return Answer(QN_SECipherAdapterInit(1, 0));
    }
    if (cmd == "deviceinfo" && W.size() == 1) {
        // The details are dropped after the call; only the result code is reported.
        HSM_DEVICE_INFO info;
        return Answer(QN_GetDeviceInfo(QN_CryptoCardGetHsmHandle(), &info));
    }
    if ((cmd == "genpair" || cmd == "pubkey") && W.size() == 2 && Number(W[1], &index)) {
        uint8_t pub[64];
        if (cmd == "genpair") {
            // The two key calls take their length through pointers of different widths, so each
            // has its own len.
            uint16_t len = sizeof(pub);
            return Answer(QN_CryptoGenerateAsymmKeyWithBothStore(index, pub, &len), "pub", pub, len);
        }
        uint32_t len = sizeof(pub);
        return Answer(QN_CryptoGetPubKeyByIndexWithQueueId(0, index, pub, &len), "pub", pub, len);
    }
    if (cmd == "signdata" && W.size() == 3 && Number(W[1], &index) && Unhex(W[2], &a)) {
        uint8_t sig[64];
        uint32_t len = sizeof(sig);
        return Answer(QN_CryptoSignForData(index, a.data(), (uint32_t)a.size(), sig, &len), "sig", sig, len);
    }
    // The key's length is passed in 16 bits; without the limit, 65536 bytes would be passed as 0.
    if (cmd == "verifydata" && W.size() == 4 && Unhex(W[1], &a) && Unhex(W[2], &b) && Unhex(W[3], &c) &&
        a.size() <= UINT16_MAX) {
        return Answer(QN_CryptoVerifySignForData(a.data(), (uint16_t)a.size(), b.data(), (uint32_t)b.size(), c.data(),
                                                 (uint32_t)c.size()));
    }
    if (cmd == "inject" && W.size() == 5 && Unhex(W[1], &a) && Unhex(W[2], &b) && Number(W[3], &index) &&
        Number(W[4], &index2) && a.size() <= UINT16_MAX && b.size() <= UINT16_MAX) {
        return Answer(QN_CryptoInjectKeys(a.data(), (uint16_t)a.size(), b.data(), (uint16_t)b.size(), index, index2));
    }
    if ((cmd == "encrypt_index" || cmd == "decrypt_index" || cmd == "decrypt_pri" || cmd == "hmac") && W.size() == 3 &&
        Number(W[1], &index) && Unhex(W[2], &a)) {
        // The output may be longer than the input, so there are 64 bytes to spare: 16 bytes of
        // input get an 80-byte buffer.
        std::vector<uint8_t> out(a.size() + 64);
        uint32_t len = (uint32_t)out.size();
        QN_ERR_T ret;
        if (cmd == "encrypt_index")
            ret = QN_CryptoEncryptBySymmKeyIndexECB(index, a.data(), (uint32_t)a.size(), out.data(), &len);
        else if (cmd == "decrypt_index")
            ret = QN_CryptoDecryptBySymmKeyIndexECB(index, a.data(), (uint32_t)a.size(), out.data(), &len);
        else if (cmd == "decrypt_pri")
            ret = QN_CryptoDecryptByPriKey(index, a.data(), (uint32_t)a.size(), out.data(), &len);
        else
            ret = QN_CryptoHmacForData(index, a.data(), (uint32_t)a.size(), out.data(), &len);
        // The engine call is finished by now, so len is read after the call had its chance to
        // change it.
        return Answer(ret, "out", out.data(), len);
    }
    if (cmd == "hash" && W.size() == 2 && Unhex(W[1], &a)) {
        uint8_t out[32];
        uint32_t len = sizeof(out);
        return Answer(QN_CryptoHashForData(a.data(), (uint32_t)a.size(), out, &len), "out", out, len);
    }
    // TYPE is read in base 16 and INDEX in base 10, so "exists 10 10" asks for type 16, index 10.
    if (cmd == "exists" && W.size() == 3 && Number(W[1], &index, 16) && Number(W[2], &index2)) {
        // Here 1 means the key exists; it is not an error code as in the other answers.
        return Answer(QN_CryptoIsKeyIndexExist(index, index2) ? 1 : 0);
    }
    if (cmd == "delsymm" && W.size() == 2 && Number(W[1], &index)) {
        return Answer(QN_CryptoDelSymmKey(index));
    }
    if (cmd == "stop" && W.size() == 1) {
        QN_SESecureManagerExit();
        QN_SECipherAdapterExit();
        return Answer(0);
    }
    return "{\"error\":\"not understood\"}";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--log") == 0) {
        if (QN_FileLogInit(argv[2], strlen(argv[2]), 0, 0) != 0) {
            fprintf(stderr, "cannot open the log %s\n", argv[2]);
            return 2;
        }
    } else if (argc != 1) {
        fprintf(stderr, "usage: qn_se_driver [--log FILE] < commands\n");
        return 2;
    }
    std::string line;
    char buf[4096];
    // fgets returns at most 4095 characters, so a long command arrives in pieces that add up in
    // line until its newline comes.
    while (fgets(buf, sizeof(buf), stdin) != nullptr) {
        line += buf;
        // The cap is 4 MiB of text; one byte string of the largest size takes 2 MiB of it as hex.
        if (line.size() > 4 * kMaxBytes) {
            line.clear();
            printf("{\"error\":\"line too long\"}\n");
            fflush(stdout);
            continue;
        }
        // A command runs only once its newline has been read, so the last one needs it too.
        if (line.empty() || line.back() != '\n')
            continue;
        std::istringstream in(line);
        // The stream holds its own copy. Clearing must come before the blank-line check below, or
        // that line's text would stay in front of the next command.
        line.clear();
        std::vector<std::string> words;
        std::string w;
        while (in >> w)
            words.push_back(w);
        // Run reads W[0], so a blank line is skipped; it gets no answer, which matters to a caller
        // that counts them.
        if (words.empty())
            continue;
        printf("%s\n", Run(words).c_str());
        // Output to a pipe is block-buffered, so without the flush a caller that waits for each
        // answer would hang.
        fflush(stdout);
    }
    // This is the order the stop command uses as well. The log is released last, so it stays open
    // through both exits.
    QN_SESecureManagerExit();
    QN_SECipherAdapterExit();
    QN_FileLogRelease();
    return 0;
}
