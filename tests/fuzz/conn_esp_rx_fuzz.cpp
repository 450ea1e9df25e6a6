// The ESP hooks on arbitrary packets of an encrypted tunnel.
// Input: [0] the suite (2 + [0] % 3), [1] bit 0 encap instead of decap, bits 1-7 the slot's key
// stamp, the rest the packet from its IP header on. The buffer ends where the packet ends and has
// no room around it, so a read or write outside the packet is outside the buffer. Every
// submission must come back exactly once, as a packet or as null.
#include <stddef.h>
#include <string.h>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

uint32_t s_Back = 0;

void Cb(QN_OPAQUE_PACKET *P, void *)
{
    s_Back++;
    if (P != nullptr)
        QN_OpaquePacketDestory(P);
}

QN_CONN s_Conn[3];
QN_CONN_CRYPTO s_Crypto[3];

uint32_t ConnId(uint32_t Suite)
{
    return QN_CONN_ID(0, 0, 100 + Suite);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        QN_FuzzQuietStdout();
        QN_RcuRegisterThread();
        QN_OpaquePacketCacheInit();
        if (QN_ConnHashTblInit() != 0 || QN_IPSecAsynModInit() != 0)
            __builtin_trap();
        QN_IPSecAsynEnable(true);
        ORV_BaseAsyncCryptInit(nullptr, Cb, Cb);
        for (uint32_t i = 0; i < 3; i++) {
            QN_CONF_CRYPTO c;
            memset(&c, 0, sizeof(c));
            c.CryptoSuite = 2 + i;
            c.CipherKeyLen = i == 1 ? 32 : 16;
            c.HmacKeyLen = i == 0 ? 20 : i == 1 ? 32 : 64;
            for (int k = 0; k < 64; k++)
                c.CipherKey[k] = static_cast<uint8_t>(k + 1);
            for (int k = 0; k < 128; k++)
                c.HmacKey[k] = static_cast<uint8_t>(k * 3);
            c.KeyTimestamp = 1;
            if (QN_ConnCryptoCreate(0, &s_Crypto[i], &c, 0, 0) != 0)
                __builtin_trap();
            s_Conn[i].Id = ConnId(2 + i);
            s_Conn[i].Crypto = &s_Crypto[i];
            QN_ConnAddToIdHtbl_RCU(&s_Conn[i]);
        }
        return true;
    }();
    (void)ready;
    if (Size < 3 || Size > 4096)
        return 0;
    const uint32_t suite = 2 + Data[0] % 3;
    const bool encap = (Data[1] & 1) != 0;
    QN_CONN_CRYPTO &cc = s_Crypto[suite - 2];
    // The key update rules decide which slot an SPI reaches.
    QN_ConnCryptoSetKeyUpdate(&cc, (Data[1] & 2) != 0);
    const size_t len = Size - 2;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(len), 0);
    if (p == nullptr)
        return 0;
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(len)), Data + 2, len);
    p->EnvPacket.L2Offset = p->EnvPacket.L3Offset = 0;
    p->EnvPacket.L4Offset = 20;
    p->L2Len = static_cast<uint16_t>(len);
    p->Tid = p->IfIndex = (ConnId(suite) & 0xFFFFFFU) << 8;
    const uint32_t before = s_Back;
    if (encap)
        ORV_BaseAsyncCryptEncap(nullptr, p, nullptr);
    else
        ORV_BaseAsyncCryptDecap(nullptr, p, nullptr);
    QN_CryptoPktListProcess();
    if (s_Back != before + 1 || QN_IPSecAsynInFlight() != 0)
        __builtin_trap();
    return 0;
}
