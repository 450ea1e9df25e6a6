// ESP per packet through the hooks against the bare cipher and HMAC of the same bytes.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

// Bytes behind the 20-byte IP header: a 20-byte TCP header and 1388 bytes of data. Both benchmarks
// count this figure as the bytes of one packet, so their byte rates compare.
constexpr uint32_t kSeg = 1408;
constexpr uint32_t kConnId = QN_CONN_ID(0, 0, 0x4321);
// The low 24 bits of the connection id moved up one byte, leaving the lowest byte zero. Wrap puts
// it in each packet, so it has to follow kConnId.
constexpr uint32_t kTid = (kConnId & 0xFFFFFFU) << 8;

QN_OPAQUE_PACKET *s_Back = nullptr;
uint32_t s_Growth = 0;

// Completion for both directions. It hands the packet over through s_Back, and the benchmark loop
// then owns it: it passes it on to decap or frees it.
void Cb(QN_OPAQUE_PACKET *P, void *)
{
    s_Back = P;
}

struct Suite {
    uint32_t Id;
    std::unique_ptr<QN_CONN> Conn;
    std::unique_ptr<QN_CONN_CRYPTO> Crypto;
};
// Indexed by suite id. Places 0 and 1 stay empty, and Use takes 0 to mean that no suite is active
// yet.
Suite s_Suites[5];

// An IPv4 packet of 1428 bytes (0x0594, so bytes 2 and 3 are 0x05 and 0x94) with TTL 64 and
// protocol TCP; 0x50 gives a TCP header of five words. The checksums are not filled in.
std::vector<uint8_t> Segment()
{
    std::vector<uint8_t> p(20 + kSeg, 0x5A);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 6;
    p[20 + 12] = 0x50;
    return p;
}

QN_OPAQUE_PACKET *Wrap(const std::vector<uint8_t> &Ip)
{
    // Of the 256 spare bytes, 64 become headroom and 192 stay behind the data, which leaves room
    // for the packet to grow at either end.
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size() + 256), 0);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Ip.size())), Ip.data(), Ip.size());
    // The packet has no link header, so layers 2 and 3 both start after the headroom, and layer 4
    // starts 20 bytes later, at 84.
    p->EnvPacket.L2Offset = p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 84;
    p->L2Len = static_cast<uint16_t>(Ip.size());
    p->Tid = p->IfIndex = kTid;
    return p;
}

bool Setup()
{
    QN_RcuRegisterThread();
    QN_OpaquePacketCacheInit();
    if (QN_ConnHashTblInit() != 0 || QN_IPSecAsynModInit() != 0)
        return false;
    QN_IPSecAsynEnable(true);
    ORV_BaseAsyncCryptInit(nullptr, Cb, Cb);
    return true;
}

// Makes SuiteId the suite behind kConnId. The library calls a benchmark function several times to
// find its iteration count; the early return lets those passes keep the same connection.
void Use(uint32_t SuiteId)
{
    static uint32_t current = 0;
    if (current == SuiteId)
        return;
    if (current != 0) {
        // All suites share one connection id, so the old connection leaves the table before the
        // next enters. The grace period lets readers still holding the old one finish first.
        QN_ConnUnhashFromIdHtbl_RCU(s_Suites[current].Conn.get());
        QN_SynchronizeRcu();
    }
    Suite &s = s_Suites[SuiteId];
    // Built on first use and kept until the program ends, so returning to a suite only hashes its
    // connection again.
    if (!s.Conn) {
        QN_CONF_CRYPTO conf;
        memset(&conf, 0, sizeof(conf));
        conf.CryptoSuite = SuiteId;
        conf.CipherKeyLen = SuiteId == 3 ? 32 : 16;
        conf.HmacKeyLen = SuiteId == 2 ? 20 : SuiteId == 3 ? 32 : 64;
        // Both key arrays are filled whole with a fixed pattern; the lengths set above say how
        // much of each belongs to the suite.
        for (int i = 0; i < 64; i++)
            conf.CipherKey[i] = static_cast<uint8_t>(i * 3 + 1);
        for (int i = 0; i < 128; i++)
            conf.HmacKey[i] = static_cast<uint8_t>(i * 5 + 2);
        conf.KeyTimestamp = 1;
        s.Conn.reset(new QN_CONN());
        s.Crypto.reset(new QN_CONN_CRYPTO());
        (void)QN_ConnCryptoCreate(0, s.Crypto.get(), &conf, 0, 0);
        s.Conn->Id = kConnId;
        s.Conn->Crypto = s.Crypto.get();
    }
    QN_ConnAddToIdHtbl_RCU(s.Conn.get());
    current = SuiteId;
}

void BM_EspEncapDecap(benchmark::State &St)
{
    const uint32_t suite = static_cast<uint32_t>(St.range(0));
    Use(suite);
    const std::vector<uint8_t> ip = Segment();
    uint64_t bytes = 0;
    for (auto _ : St) {
        // Cleared before each direction, so that a packet which never reaches Cb shows as null and
        // not as the previous result.
        s_Back = nullptr;
        // Wrap runs inside the timed loop, so the ESP time includes allocating the packet and
        // copying 1428 bytes, which the EVP baseline does not do.
        ORV_BaseAsyncCryptEncap(nullptr, Wrap(ip), nullptr);
        // s_Back is read straight after this call, so the packet must have passed through Cb by
        // the time it returns.
        QN_CryptoPktListProcess();
        QN_OPAQUE_PACKET *p = s_Back;
        if (p == nullptr) {
            St.SkipWithError("encap dropped the packet");
            break;
        }
        s_Growth = p->EnvPacket.DataLen - static_cast<uint32_t>(ip.size());
        s_Back = nullptr;
        ORV_BaseAsyncCryptDecap(nullptr, p, nullptr);
        QN_CryptoPktListProcess();
        if (s_Back == nullptr || s_Back->EnvPacket.DataLen != ip.size()) {
            St.SkipWithError("decap did not give the segment back");
            break;
        }
        QN_OpaquePacketDestory(s_Back);
        bytes += kSeg;
    }
    // The library divides this by CPU time, since UseRealTime is not set, while TimeRatio in the
    // summary works from real time.
    St.counters["pkts/s"] = benchmark::Counter(static_cast<double>(St.iterations()), benchmark::Counter::kIsRate);
    St.counters["esp_bytes/pkt"] = s_Growth;
    St.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// The argument is the suite id and becomes part of the run's name, as in "BM_EspEncapDecap/2", by
// which the summary finds it.
BENCHMARK(BM_EspEncapDecap)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

// The same cipher and MAC work with OpenSSL directly: encrypt and MAC, then MAC and decrypt.
void BM_EvpCipherAndHmac(benchmark::State &St)
{
    const uint32_t suite = static_cast<uint32_t>(St.range(0));
    const EVP_CIPHER *c = suite == 4   ? EVP_get_cipherbyname("SM4-CBC")
                          : suite == 2 ? EVP_aes_128_cbc()
                                       : EVP_aes_256_cbc();
    const EVP_MD *md = suite == 4 ? EVP_get_digestbyname("SM3") : suite == 2 ? EVP_sha1() : EVP_sha256();
    // SM4 and SM3 are looked up by name and give null when the OpenSSL build lacks them. The
    // skipped run makes the summary's ratio "failed" and the exit status non-zero.
    if (c == nullptr || md == nullptr) {
        St.SkipWithError("cipher or digest not in this OpenSSL");
        return;
    }
    uint8_t key[32], mkey[64], iv[16] = {};
    memset(key, 7, sizeof(key));
    memset(mkey, 9, sizeof(mkey));
    std::vector<uint8_t> buf(24 + kSeg + 32, 0x5A), out(buf.size() + 32);
    // 1408 + 16 = 1424 bytes, or 89 blocks of 16. The 24 bytes in front are covered by the MAC but
    // not encrypted, as ESP treats its header and IV.
    const uint32_t plain = kSeg + 16; // payload with its trailer, whole blocks
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    uint8_t mac[64];
    unsigned int ml = 0;
    for (auto _ : St) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, c, nullptr, key, iv);
        // With padding off, whole blocks come out of the update call in full. Decryption would
        // otherwise hold back the last block for a final call, which this loop does not make.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data() + 24, &n, buf.data() + 24, static_cast<int>(plain));
        // Once for the sender and once for the receiver, each over 24 + 1424 = 1448 bytes. The
        // 20-byte key serves every suite: keys up to the digest's 64-byte block cost the same.
        HMAC(md, mkey, 20, out.data(), 24 + plain, mac, &ml);
        HMAC(md, mkey, 20, out.data(), 24 + plain, mac, &ml);
        EVP_DecryptInit_ex(ctx, c, nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        // Decrypts back into buf, so the next iteration encrypts the same plaintext again.
        EVP_DecryptUpdate(ctx, buf.data() + 24, &n, out.data() + 24, static_cast<int>(plain));
        benchmark::DoNotOptimize(mac);
    }
    EVP_CIPHER_CTX_free(ctx);
    St.counters["pkts/s"] = benchmark::Counter(static_cast<double>(St.iterations()), benchmark::Counter::kIsRate);
    St.SetBytesProcessed(static_cast<int64_t>(St.iterations()) * kSeg);
}
BENCHMARK(BM_EvpCipherAndHmac)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

// Prints the last line of the tool's output as a reference figure. The shell splits Args into
// options; if the tool is absent, nothing is printed.
void Speed(const char *Args)
{
    const std::string cmd = std::string("openssl speed -bytes 1408 -seconds 1 ") + Args + " 2>/dev/null | tail -1";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return;
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr)
        printf("openssl speed %s (1 core, 1408 bytes): %s", Args, line);
    pclose(f);
}

} // namespace

int main(int argc, char **argv)
{
    if (!Setup()) {
        fprintf(stderr, "bench_conn_esp: the ESP machinery does not start\n");
        return 1;
    }
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        const char *names[] = {"", "", "2 (AES-128-CBC, HMAC-SHA1-96)", "3 (AES-256-CBC, HMAC-SHA256-128)",
                               "4 (SM4-CBC, HMAC-SM3)"};
        // Names must match the registered benchmarks and arguments. A suite left out by a filter
        // shows "-" for its ratio and 0 for its counters.
        for (int s = 2; s <= 4; s++) {
            const std::string esp = "BM_EspEncapDecap/" + std::to_string(s);
            const std::string evp = "BM_EvpCipherAndHmac/" + std::to_string(s);
            printf("suite %s: ESP encap+decap per 1408-byte segment / the same EVP cipher and HMAC work: %s; "
                   "%.0f packets/s on one core, %.0f ESP bytes per packet\n",
                   names[s], R.TimeRatio(esp, evp).c_str(), R.Counter(esp, "pkts/s"), R.Counter(esp, "esp_bytes/pkt"));
        }
        // These run after all the measurements, so they do not compete with them for the
        // processor.
        Speed("-evp aes-128-cbc");
        Speed("-hmac sha1");
        Speed("-evp aes-256-cbc");
        Speed("-hmac sha256");
        Speed("-evp sm4-cbc");
        Speed("-hmac sm3");
    });
}
