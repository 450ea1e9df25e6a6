// Aligned-PER decoding for the H.323 gateway (see qn_nat_h323_asn1.h).
#include "qnconn/nat/qn_nat_h323_asn1.h"

#include <string.h>

#include "tessel/common/qn_log.h"

#define QN_LOG_PREFIX_NAT_H323_ANS1 "<%s:%s:nat_h323_ans1>%s[%s:%d] "
// The trace is decided once per message (the stream's Trace), so a quiet log costs one test
// per component.
#define H323_TRACE(Bs, Format, ...)                                                                                    \
    do {                                                                                                               \
        if ((Bs)->Trace != 0)                                                                                          \
            QN_LOG_EX(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_NAT_H323_ANS1,   \
                      Format, ##__VA_ARGS__);                                                                          \
    } while (0)
// A component's name at its nesting level: four spaces a level.
#define H323_TRACE_NAME(Bs, Desc, Level) H323_TRACE(Bs, "%*.s%s\n", (Level)*4, "", (Desc)->Name)

namespace {

typedef int (*QN_H323_DECODER)(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level);

inline void Align(QN_H323_BITSTREAM *Bs)
{
    if (Bs->Bit != 0) {
        Bs->Cur++;
        Bs->Bit = 0;
    }
}

// Only after a check covered the distance.
inline void SkipBits(QN_H323_BITSTREAM *Bs, uint64_t Bits)
{
    uint64_t b = Bs->Bit + Bits;
    Bs->Cur += b / 8;
    Bs->Bit = (uint32_t)(b % 8);
}

inline uint8_t *Stored(uint8_t *Base, const QN_H323_FIELD_DESC *Desc)
{
    return (Base != nullptr && (Desc->Attr & QN_H323_ATTR_DECODE) != 0) ? Base + Desc->Offset : nullptr;
}

inline void Put(uint8_t *At, uint32_t Value)
{
    memcpy(At, &Value, sizeof(Value));
}

#define H323_CHECK(Bs, Octets, Bits)                                                                                   \
    do {                                                                                                               \
        if (_QN_H323ErrorBoundary((Bs), (Octets), (Bits)))                                                             \
            return H323_ERROR_BOUND;                                                                                   \
    } while (0)

int DecodeAny(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level);

// An open type or extension: a length determinant, then L octets holding the encoding. The
// decoder runs from the first of them and the stream resumes right after them whatever it used.
int OpenType(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level, bool Decode)
{
    if (!Decode && Desc != nullptr)
        H323_TRACE_NAME(Bs, Desc, Level); // skipped whole by its length
    Align(Bs);
    H323_CHECK(Bs, 2, 0);
    uint32_t len = _QN_GetLen(Bs);
    H323_CHECK(Bs, len, 0);
    const uint8_t *start = Bs->Cur;
    int r = H323_ERROR_NONE;
    if (Decode) {
        r = DecodeAny(Bs, Desc, Base, Level);
        if (r < 0)
            return r;
    }
    Bs->Cur = start + len;
    Bs->Bit = 0;
    return r;
}

int _QN_DecodeNUL(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    H323_CHECK(Bs, 0, 0);
    return H323_ERROR_NONE;
}

int _QN_DecodeBOOL(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    H323_CHECK(Bs, 0, 1);
    SkipBits(Bs, 1);
    return H323_ERROR_NONE;
}

int _QN_DecodeOID(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    Align(Bs);
    H323_CHECK(Bs, 1, 0);
    uint32_t len = *Bs->Cur++;
    H323_CHECK(Bs, len, 0);
    Bs->Cur += len;
    return H323_ERROR_NONE;
}

int _QN_DecodeINT(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level)
{
    uint8_t *stored = Desc->Size == QN_H323_SZ_CONS ? Stored(Base, Desc) : nullptr;
    if (stored == nullptr)
        H323_TRACE_NAME(Bs, Desc, Level); // a stored value is traced with the value below
    switch (Desc->Size) {
    case QN_H323_SZ_BYTE:
        Align(Bs);
        H323_CHECK(Bs, 1, 0);
        Bs->Cur += 1;
        break;
    case QN_H323_SZ_WORD:
        Align(Bs);
        H323_CHECK(Bs, 2, 0);
        Bs->Cur += 2;
        break;
    case QN_H323_SZ_CONS: {
        H323_CHECK(Bs, 0, 2);
        uint32_t n = _QN_GetBits(Bs, 2) + 1;
        Align(Bs);
        H323_CHECK(Bs, n, 0);
        if (stored != nullptr) {
            uint32_t v = _QN_GetUint(Bs, n) + Desc->Lb;
            Put(stored, v);
            H323_TRACE(Bs, "%*.s%s = %u\n", Level * 4, "", Desc->Name, v);
        } else {
            Bs->Cur += n;
        }
        break;
    }
    case QN_H323_SZ_UNCO: {
        Align(Bs);
        H323_CHECK(Bs, 2, 0);
        uint32_t len = _QN_GetLen(Bs);
        H323_CHECK(Bs, len, 0);
        Bs->Cur += len;
        break;
    }
    default:
        H323_CHECK(Bs, 0, Desc->Size);
        SkipBits(Bs, Desc->Size);
        break;
    }
    H323_CHECK(Bs, 0, 0);
    return H323_ERROR_NONE;
}

int _QN_DecodeENUM(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    if ((Desc->Attr & QN_H323_ATTR_EXT) != 0) {
        H323_CHECK(Bs, 0, 1);
        if (_QN_GetBit(Bs) != 0) {
            H323_CHECK(Bs, 0, 7);
            SkipBits(Bs, 7);
            return H323_ERROR_NONE;
        }
    }
    H323_CHECK(Bs, 0, Desc->Size);
    SkipBits(Bs, Desc->Size);
    return H323_ERROR_NONE;
}

int _QN_DecodeBITSTR(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    Align(Bs);
    uint32_t bits;
    switch (Desc->Size) {
    case QN_H323_SZ_FIXED:
        bits = Desc->Lb;
        break;
    case QN_H323_SZ_WORD:
        H323_CHECK(Bs, 2, 0);
        bits = _QN_GetUint(Bs, 2) + Desc->Lb;
        break;
    default:
        H323_CHECK(Bs, 2, 0);
        bits = _QN_GetLen(Bs);
        break;
    }
    H323_CHECK(Bs, 0, bits);
    SkipBits(Bs, bits);
    return H323_ERROR_NONE;
}

int _QN_DecodeNUMSTR(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    H323_CHECK(Bs, 0, Desc->Size);
    uint32_t n = _QN_GetBits(Bs, Desc->Size) + Desc->Lb;
    Align(Bs);
    H323_CHECK(Bs, 0, 4 * n);
    SkipBits(Bs, 4 * (uint64_t)n);
    return H323_ERROR_NONE;
}

int _QN_DecodeOCTSTR(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level)
{
    uint32_t len;
    switch (Desc->Size) {
    case QN_H323_SZ_FIXED: {
        uint8_t *out = Desc->Lb > 2 ? Stored(Base, Desc) : nullptr;
        if (Desc->Lb > 2)
            Align(Bs);
        if (out != nullptr) {
            Put(out, (uint32_t)(Bs->Cur - Bs->MsgStart));
            // The address and the port after it, as far as they lie inside the buffer.
            if (Bs->Trace != 0 && Desc->Lb == 4 && !_QN_H323ErrorBoundary(Bs, 6, 0))
                H323_TRACE(Bs, "%*.s%s = %d.%d.%d.%d:%d\n", Level * 4, "", Desc->Name, Bs->Cur[0], Bs->Cur[1],
                           Bs->Cur[2], Bs->Cur[3], Bs->Cur[4] << 8 | Bs->Cur[5]);
            else
                H323_TRACE_NAME(Bs, Desc, Level);
        } else {
            H323_TRACE_NAME(Bs, Desc, Level);
        }
        len = Desc->Lb;
        break;
    }
    case QN_H323_SZ_BYTE:
        H323_TRACE_NAME(Bs, Desc, Level);
        Align(Bs);
        H323_CHECK(Bs, 1, 0);
        len = *Bs->Cur++ + (uint32_t)Desc->Lb;
        break;
    case QN_H323_SZ_SEMI:
        H323_TRACE_NAME(Bs, Desc, Level);
        Align(Bs);
        H323_CHECK(Bs, 2, 0);
        len = _QN_GetLen(Bs) + Desc->Lb;
        break;
    default:
        H323_TRACE_NAME(Bs, Desc, Level);
        H323_CHECK(Bs, 0, Desc->Size);
        len = _QN_GetBits(Bs, Desc->Size) + Desc->Lb;
        Align(Bs);
        break;
    }
    H323_CHECK(Bs, len, 0);
    Bs->Cur += len;
    H323_CHECK(Bs, 0, 0);
    return H323_ERROR_NONE;
}

int _QN_DecodeBMPSTR(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    uint32_t n;
    if (Desc->Size == QN_H323_SZ_BYTE) {
        Align(Bs);
        H323_CHECK(Bs, 1, 0);
        n = *Bs->Cur++ + (uint32_t)Desc->Lb;
    } else {
        H323_CHECK(Bs, 0, Desc->Size);
        n = _QN_GetBits(Bs, Desc->Size) + Desc->Lb;
        Align(Bs);
    }
    H323_CHECK(Bs, 2 * n, 0);
    Bs->Cur += 2 * n;
    return H323_ERROR_NONE;
}

// A sequence's bound checks also trace the failure.
#define SEQ_CHECK(Bs, Octets, Bits)                                                                                    \
    do {                                                                                                               \
        if (_QN_H323ErrorBoundary((Bs), (Octets), (Bits))) {                                                           \
            H323_TRACE(Bs, "H323_ERROR_BOUND\n");                                                                      \
            return H323_ERROR_BOUND;                                                                                   \
        }                                                                                                              \
    } while (0)

int _QN_DecodeSEQ(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    uint8_t *out = Stored(Base, Desc);
    SEQ_CHECK(Bs, 0, 1);
    uint32_t ext = (Desc->Attr & QN_H323_ATTR_EXT) != 0 ? _QN_GetBit(Bs) : 0;
    SEQ_CHECK(Bs, 0, Desc->Size);
    uint32_t opts = _QN_GetBitMap(Bs, Desc->Size);
    if (out != nullptr)
        Put(out, opts);
    const QN_H323_FIELD_DESC *sub = Desc->Sub;
    int last = H323_ERROR_NONE;
    uint32_t k = 0;
    for (uint32_t i = 0; i < Desc->Lb && sub != nullptr; i++) {
        const QN_H323_FIELD_DESC *c = &sub[i];
        if ((c->Attr & QN_H323_ATTR_STOP) != 0) {
            H323_TRACE_NAME(Bs, c, Level + 1);
            return H323_ERROR_STOP;
        }
        if ((c->Attr & QN_H323_ATTR_OPT) != 0) {
            bool present = k < 32 && (opts & (0x80000000u >> k)) != 0;
            k++;
            if (!present)
                continue;
        }
        int r;
        if ((c->Attr & QN_H323_ATTR_OPEN) != 0)
            r = OpenType(Bs, c, out, Level + 1, out != nullptr && (c->Attr & QN_H323_ATTR_DECODE) != 0);
        else
            r = DecodeAny(Bs, c, out, Level + 1);
        if (r < 0)
            return r;
        last = r;
    }
    if (ext == 0) {
        H323_TRACE(Bs, "H323_ERROR_NONE\n");
        return H323_ERROR_NONE;
    }

    SEQ_CHECK(Bs, 0, 7);
    uint32_t n = _QN_GetBits(Bs, 7) + 1;
    SEQ_CHECK(Bs, 0, n);
    // Up to 128 additions: each tested by its own bit; the options word keeps what fits.
    uint32_t map[4] = {0, 0, 0, 0};
    for (uint32_t w = 0; w * 32 < n; w++)
        map[w] = _QN_GetBitMap(Bs, n - w * 32 > 32 ? 32 : n - w * 32);
    if (out != nullptr && Desc->Size < 32)
        Put(out, opts | (map[0] >> Desc->Size));
    Align(Bs);
    for (uint32_t j = 0; j < n; j++) {
        bool present = (map[j / 32] & (0x80000000u >> (j % 32))) != 0;
        uint32_t idx = Desc->Lb + j;
        if (idx < Desc->Ub && sub != nullptr) {
            const QN_H323_FIELD_DESC *c = &sub[idx];
            if ((c->Attr & QN_H323_ATTR_STOP) != 0) {
                // Nothing more is decoded, but each addition carries its length: passing over the
                // rest leaves the stream at this sequence's end, where whatever encloses it (the
                // user information around a Setup) reads on.
                for (uint32_t k = j; k < n; k++) {
                    if ((map[k / 32] & (0x80000000u >> (k % 32))) == 0)
                        continue;
                    int r = OpenType(Bs, nullptr, nullptr, Level + 1, false);
                    if (r < 0)
                        return r;
                }
                H323_TRACE(Bs, "H323_ERROR_STOP\n");
                return H323_ERROR_STOP;
            }
            if (!present)
                continue;
            int r = OpenType(Bs, c, out, Level + 1, out != nullptr && (c->Attr & QN_H323_ATTR_DECODE) != 0);
            if (r < 0)
                return r;
            last = r;
        } else if (present) {
            int r = OpenType(Bs, nullptr, nullptr, Level + 1, false);
            if (r < 0)
                return r;
        }
    }
    SEQ_CHECK(Bs, 0, 0);
    return last;
}

int _QN_DecodeSEQOF(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    uint8_t *out = Stored(Base, Desc);
    uint32_t count;
    switch (Desc->Size) {
    case QN_H323_SZ_WORD:
        Align(Bs);
        H323_CHECK(Bs, 2, 0);
        count = _QN_GetUint(Bs, 2);
        break;
    case QN_H323_SZ_SEMI:
        Align(Bs);
        H323_CHECK(Bs, 2, 0);
        count = _QN_GetLen(Bs);
        break;
    case QN_H323_SZ_BYTE:
        Align(Bs);
        H323_CHECK(Bs, 1, 0);
        count = *Bs->Cur++;
        break;
    default:
        H323_CHECK(Bs, 0, Desc->Size);
        count = _QN_GetBits(Bs, Desc->Size);
        break;
    }
    count += Desc->Lb;
    const QN_H323_FIELD_DESC *elem = Desc->Sub;
    uint32_t stored = 0;
    if (out != nullptr) {
        stored = count < Desc->Ub ? count : Desc->Ub;
        Put(out, stored);
    }
    if (elem == nullptr)
        return count == 0 ? H323_ERROR_NONE : H323_ERROR_BOUND;
    for (uint32_t i = 0; i < count; i++) {
        // The element's offset is the stride; its output lies at array + i * stride.
        uint8_t *eo = (out != nullptr && i < stored) ? out + 4 + (size_t)i * elem->Offset - elem->Offset : nullptr;
        int r;
        if ((elem->Attr & QN_H323_ATTR_OPEN) != 0)
            r = OpenType(Bs, elem, eo, Level + 1, eo != nullptr && (elem->Attr & QN_H323_ATTR_DECODE) != 0);
        else
            r = DecodeAny(Bs, elem, eo, Level + 1);
        if (r < 0)
            return r;
    }
    H323_CHECK(Bs, 0, 0);
    return H323_ERROR_NONE;
}

int _QN_DecodeCHOICE(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level)
{
    H323_TRACE_NAME(Bs, Desc, Level);
    uint8_t *out = Stored(Base, Desc);
    H323_CHECK(Bs, 0, 1);
    uint32_t index;
    bool extAlt = false;
    if ((Desc->Attr & QN_H323_ATTR_EXT) != 0 && _QN_GetBit(Bs) != 0) {
        H323_CHECK(Bs, 0, 7);
        index = _QN_GetBits(Bs, 7) + Desc->Lb;
        extAlt = true;
    } else {
        H323_CHECK(Bs, 0, Desc->Size);
        index = _QN_GetBits(Bs, Desc->Size);
        if (index >= Desc->Lb)
            return H323_ERROR_OUT_OF_RANGE;
    }
    if (out != nullptr)
        Put(out, index);
    if (index >= Desc->Ub || Desc->Sub == nullptr) {
        int r = OpenType(Bs, nullptr, nullptr, Level + 1, false);
        return r < 0 ? r : H323_ERROR_NONE;
    }
    const QN_H323_FIELD_DESC *alt = &Desc->Sub[index];
    if ((alt->Attr & QN_H323_ATTR_STOP) != 0) {
        H323_TRACE_NAME(Bs, alt, Level + 1);
        return H323_ERROR_STOP;
    }
    if (!extAlt && (alt->Attr & QN_H323_ATTR_OPEN) == 0) {
        int r = DecodeAny(Bs, alt, out, Level + 1);
        return r < 0 ? r : H323_ERROR_NONE;
    }
    int r = OpenType(Bs, alt, out, Level + 1, out != nullptr && (alt->Attr & QN_H323_ATTR_DECODE) != 0);
    return r < 0 ? r : H323_ERROR_NONE;
}

const QN_H323_DECODER Decoders[] = {
    _QN_DecodeNUL,    _QN_DecodeBOOL,   _QN_DecodeOID,    _QN_DecodeINT, _QN_DecodeENUM,  _QN_DecodeBITSTR,
    _QN_DecodeNUMSTR, _QN_DecodeOCTSTR, _QN_DecodeBMPSTR, _QN_DecodeSEQ, _QN_DecodeSEQOF, _QN_DecodeCHOICE,
};

// The tables are constant and acyclic, but an open type nests a whole message: a depth guard
// keeps a malformed table or encoding from running the stack out.
constexpr int kMaxLevel = 64;

int DecodeAny(QN_H323_BITSTREAM *Bs, const QN_H323_FIELD_DESC *Desc, uint8_t *Base, int Level)
{
    if (Desc->Type >= sizeof(Decoders) / sizeof(Decoders[0]) || Level > kMaxLevel)
        return H323_ERROR_BOUND;
    return Decoders[Desc->Type](Bs, Desc, Base, Level);
}

} // namespace

#include "qnconn/nat/qn_nat_h323_tables.inc"
#include "qnconn/nat/qn_nat_h245_tables.inc"
#include "qnconn/nat/qn_nat_h225_uuie_tables.inc"

const QN_H323_FIELD_DESC ras_message = {
    "RasMessage", QN_H323_CHOICE, 5, 24, 32, QN_H323_ATTR_DECODE | QN_H323_ATTR_EXT, 0, _RasMessage};

const QN_H323_FIELD_DESC multimediasystemcontrolmessage = {
    "MultimediaSystemControlMessage", QN_H323_CHOICE, 2, 4, 4, QN_H323_ATTR_DECODE | QN_H323_ATTR_EXT, 0,
    _MultimediaSystemControlMessage};

const QN_H323_FIELD_DESC h323_userinformation = {
    "H323-UserInformation", QN_H323_SEQ, 1, 2, 2, QN_H323_ATTR_DECODE | QN_H323_ATTR_EXT, 0, _H323_UserInformation};

int _QN_H323ErrorBoundary(const QN_H323_BITSTREAM *Bs, uint32_t Octets, uint32_t Bits)
{
    if (Bs->Cur > Bs->End)
        return 1;
    uint64_t b = (uint64_t)Bs->Bit + Bits;
    uint64_t need = (uint64_t)Octets + b / 8 + ((b % 8) != 0 ? 1 : 0);
    return need > (uint64_t)(Bs->End - Bs->Cur) ? 1 : 0;
}

uint32_t _QN_GetBit(QN_H323_BITSTREAM *Bs)
{
    uint32_t v = (uint32_t)(*Bs->Cur >> (7 - Bs->Bit)) & 1u;
    SkipBits(Bs, 1);
    return v;
}

uint32_t _QN_GetBits(QN_H323_BITSTREAM *Bs, uint32_t N)
{
    if (N == 0)
        return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < N && i < 32; i++)
        v = (v << 1) | _QN_GetBit(Bs);
    return v;
}

uint32_t _QN_GetBitMap(QN_H323_BITSTREAM *Bs, uint32_t N)
{
    if (N == 0)
        return 0;
    uint32_t keep = N > 32 ? 32 : N;
    uint32_t v = 0;
    for (uint32_t i = 0; i < keep; i++)
        v = (v << 1) | _QN_GetBit(Bs);
    SkipBits(Bs, N - keep);
    return v << (32 - keep);
}

uint32_t _QN_GetLen(QN_H323_BITSTREAM *Bs)
{
    uint32_t l = *Bs->Cur++;
    if ((l & 0x80) == 0)
        return l;
    uint32_t m = *Bs->Cur++;
    return ((l & 0x3F) << 8) | m;
}

uint32_t _QN_GetUint(QN_H323_BITSTREAM *Bs, uint32_t N)
{
    if (N < 1 || N > 4)
        return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < N; i++)
        v = (v << 8) | *Bs->Cur++;
    return v;
}

namespace {

uint32_t TraceOn()
{
    return QN_LogTest(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, FALSE, __func__) ? 1 : 0;
}

} // namespace

int QN_H323DecodeWith(const QN_H323_FIELD_DESC *Root, const uint8_t *MsgStart, const uint8_t *Buf, size_t Len,
                      void *Out)
{
    if (Buf == nullptr || Root == nullptr)
        return H323_ERROR_BOUND;
    QN_H323_BITSTREAM bs = {MsgStart, Buf, Buf + Len, Buf, 0, TraceOn()};
    return DecodeAny(&bs, Root, static_cast<uint8_t *>(Out), 0);
}

int QN_H323DecodeRasMessage(const uint8_t *Data, size_t Length, QN_H323_RAS_MESSAGE *Ras)
{
    return QN_H323DecodeWith(&ras_message, Data, Data, Length, Ras);
}

int QN_H323DecodeMultimediaSystemControlMessage(const uint8_t *Data, size_t Length, QN_H245_MSCM *Mscm)
{
    return QN_H323DecodeWith(&multimediasystemcontrolmessage, Data, Data, Length, Mscm);
}

int DecodeH323_UserInformation(const uint8_t *MsgStart, const uint8_t *Buf, size_t Length, QN_H323_UUIE *Uuie)
{
    return QN_H323DecodeWith(&h323_userinformation, MsgStart, Buf, Length, Uuie);
}

int QN_H323DecodeQ931(const uint8_t *Data, size_t Length, QN_H323_Q931 *Q931)
{
    if (Data == nullptr || Length == 0)
        return H323_ERROR_BOUND;
    const QN_H323_BITSTREAM trace = {Data, Data, Data + Length, Data, 0, TraceOn()};
    if (Data[0] != 0x08) {
        H323_TRACE(&trace, "Unknown Protocol Discriminator\n");
        return H323_ERROR_OUT_OF_RANGE; // not Q.931
    }
    if (Length == 1)
        return H323_ERROR_BOUND;
    size_t crLen = Data[1];
    if (Length < crLen + 4)
        return H323_ERROR_BOUND;
    Q931->MessageType = Data[2 + crLen];
    H323_TRACE(&trace, "MessageType = %02X\n", Q931->MessageType);
    const uint8_t *p = Data + 3 + crLen;
    const uint8_t *end = Data + Length;
    if ((*p & 0x80) != 0)
        p++; // a single-octet element
    while (p < end) {
        size_t r = (size_t)(end - p);
        if (p[0] == 0x7E) { // User-user
            if (r < 3)
                break;
            size_t len = (size_t)p[1] << 8 | p[2];
            if (len > r - 3)
                break;
            // The element's first octet is its protocol discriminator, not part of the encoding;
            // an empty element leaves nothing to decode.
            if (len == 0)
                return H323_ERROR_BOUND;
            return DecodeH323_UserInformation(Data, p + 4, len - 1, &Q931->UUIE);
        }
        if (r == 1)
            break;
        size_t len = p[1];
        if (len > r - 2)
            break;
        p += len + 2;
    }
    H323_TRACE(&trace, "Q.931 UUIE not found\n");
    return H323_ERROR_BOUND; // no usable User-user element
}
