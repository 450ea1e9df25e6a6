// The H.323 gateway's aligned-PER decoder: walks H.225.0 RAS, H.225.0 user information (inside
// Q.931) and H.245 encodings by constant descriptor tables, skips what the gateway does not
// need, and records presence bits, choice indices, list counts and the positions of transport
// addresses (offsets from the message start). It copies nothing and keeps no state.
//
// Every read is preceded by a check that the octets lie before the buffer end, so a length
// field that points past the end gives H323_ERROR_BOUND before anything there is touched.
// With the DATAPATH log module at debug level the decoders trace the components they walk,
// one line each, indented by nesting level.
#ifndef QN_NAT_H323_ASN1_H
#define QN_NAT_H323_ASN1_H

#include <stddef.h>
#include <stdint.h>

#define H323_ERROR_NONE 0
#define H323_ERROR_STOP 1
#define H323_ERROR_BOUND (-1)
#define H323_ERROR_OUT_OF_RANGE (-2)

typedef struct _QN_H323_BITSTREAM {
    const uint8_t *MsgStart; // every recorded position is measured from here
    const uint8_t *Begin;
    const uint8_t *End;
    const uint8_t *Cur;
    uint32_t Bit;   // 0..7, 0 being the most significant bit
    uint32_t Trace; // non-zero: the decoders write their debug trace (set once per message)
} QN_H323_BITSTREAM;

enum {
    QN_H323_NUL = 0,
    QN_H323_BOOL = 1,
    QN_H323_OID = 2,
    QN_H323_INT = 3,
    QN_H323_ENUM = 4,
    QN_H323_BITSTR = 5,
    QN_H323_NUMSTR = 6,
    QN_H323_OCTSTR = 7,
    QN_H323_BMPSTR = 8,
    QN_H323_SEQ = 9,
    QN_H323_SEQOF = 10,
    QN_H323_CHOICE = 11,
};

// Size kinds: 0 fixed, 1..8 a bit field of that many bits, then these.
enum {
    QN_H323_SZ_FIXED = 0,
    QN_H323_SZ_BYTE = 9,
    QN_H323_SZ_WORD = 10,
    QN_H323_SZ_CONS = 11,
    QN_H323_SZ_SEMI = 12,
    QN_H323_SZ_UNCO = 13,
};

enum {
    QN_H323_ATTR_STOP = 0x01,
    QN_H323_ATTR_DECODE = 0x02,
    QN_H323_ATTR_EXT = 0x04,
    QN_H323_ATTR_OPEN = 0x08,
    QN_H323_ATTR_OPT = 0x10,
};

typedef struct _QN_H323_FIELD_DESC {
    const char *Name;
    uint8_t Type;
    uint8_t Size;
    uint8_t Lb;
    uint8_t Ub;
    uint16_t Attr;
    uint16_t Offset; // octets into the enclosing output; for a list's element, the stride
    const struct _QN_H323_FIELD_DESC *Sub;
} QN_H323_FIELD_DESC;

// Output records: unsigned 32-bit words, laid out as the descriptor offsets say.
typedef struct _QN_H323_TRANSPORT_ADDRESS {
    uint32_t Choice; // 0 ipAddress, 3 ip6Address
    uint32_t Options;
    uint32_t Ip; // position of the 4 (or 16) address octets; the port follows
} QN_H323_TRANSPORT_ADDRESS;

#define QN_H323_ADDR_LIST_CAP 10
typedef struct _QN_H323_TRANSPORT_ADDRESS_LIST {
    uint32_t Count;
    QN_H323_TRANSPORT_ADDRESS Item[QN_H323_ADDR_LIST_CAP];
} QN_H323_TRANSPORT_ADDRESS_LIST;

// The stored RAS messages (the choice index of each in the comment).
typedef struct _QN_H323_GATEKEEPER_MSG { // gatekeeperRequest 0, gatekeeperConfirm 1
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS RasAddress;
} QN_H323_GATEKEEPER_MSG;
typedef struct _QN_H323_REGISTRATION_REQUEST { // 3
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS_LIST CallSignalAddress;
    QN_H323_TRANSPORT_ADDRESS_LIST RasAddress;
    uint32_t TimeToLive;
} QN_H323_REGISTRATION_REQUEST;
typedef struct _QN_H323_REGISTRATION_CONFIRM { // 4
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS_LIST CallSignalAddress;
    uint32_t TimeToLive;
} QN_H323_REGISTRATION_CONFIRM;
typedef struct _QN_H323_UNREGISTRATION_REQUEST { // 6
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS_LIST CallSignalAddress;
} QN_H323_UNREGISTRATION_REQUEST;
typedef struct _QN_H323_ADMISSION_REQUEST { // 9
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS DestCallSignalAddress;
    QN_H323_TRANSPORT_ADDRESS SrcCallSignalAddress;
} QN_H323_ADMISSION_REQUEST;
typedef struct _QN_H323_ADMISSION_CONFIRM { // 10
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS DestCallSignalAddress;
} QN_H323_ADMISSION_CONFIRM;
typedef struct _QN_H323_LOCATION_REQUEST { // 18
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS ReplyAddress;
} QN_H323_LOCATION_REQUEST;
typedef struct _QN_H323_LOCATION_CONFIRM { // 19
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS CallSignalAddress;
    QN_H323_TRANSPORT_ADDRESS RasAddress;
} QN_H323_LOCATION_CONFIRM;
typedef struct _QN_H323_INFO_REQUEST_RESPONSE { // 22
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS RasAddress;
    QN_H323_TRANSPORT_ADDRESS_LIST CallSignalAddress;
} QN_H323_INFO_REQUEST_RESPONSE;

typedef struct _QN_H323_RAS_MESSAGE {
    uint32_t Choice;
    union {
        QN_H323_GATEKEEPER_MSG GatekeeperRequest, GatekeeperConfirm;
        QN_H323_REGISTRATION_REQUEST RegistrationRequest;
        QN_H323_REGISTRATION_CONFIRM RegistrationConfirm;
        QN_H323_UNREGISTRATION_REQUEST UnregistrationRequest;
        QN_H323_ADMISSION_REQUEST AdmissionRequest;
        QN_H323_ADMISSION_CONFIRM AdmissionConfirm;
        QN_H323_LOCATION_REQUEST LocationRequest;
        QN_H323_LOCATION_CONFIRM LocationConfirm;
        QN_H323_INFO_REQUEST_RESPONSE InfoRequestResponse;
    };
} QN_H323_RAS_MESSAGE;

enum {
    QN_H323_RAS_GRQ = 0,
    QN_H323_RAS_GCF = 1,
    QN_H323_RAS_RRQ = 3,
    QN_H323_RAS_RCF = 4,
    QN_H323_RAS_URQ = 6,
    QN_H323_RAS_ARQ = 9,
    QN_H323_RAS_ACF = 10,
    QN_H323_RAS_LRQ = 18,
    QN_H323_RAS_LCF = 19,
    QN_H323_RAS_IRR = 22,
};

// H.245 records.
typedef struct _QN_H245_TRANSPORT_ADDRESS {
    uint32_t Choice;        // 0 unicastAddress, 1 multicastAddress
    uint32_t UnicastChoice; // 0 iPAddress, 2 iP6Address
    uint32_t Options;
    uint32_t Network; // position of the address octets; the port follows
} QN_H245_TRANSPORT_ADDRESS;

typedef struct _QN_H2250_LC_PARAMS {
    uint32_t Options;
    QN_H245_TRANSPORT_ADDRESS MediaChannel;
    QN_H245_TRANSPORT_ADDRESS MediaControlChannel;
} QN_H2250_LC_PARAMS;

typedef struct _QN_H245_NETWORK_ACCESS {
    uint32_t Options;
    uint32_t NetworkAddressChoice; // 2 localAreaAddress
    QN_H245_TRANSPORT_ADDRESS LocalAreaAddress;
} QN_H245_NETWORK_ACCESS;

typedef struct _QN_H245_OLC {
    uint32_t Options;
    struct {
        uint32_t Options;
        uint32_t DataTypeChoice; // 4 data
        struct {
            uint32_t Options;
            uint32_t ApplicationChoice; // 1 t120
            uint32_t T120Choice;        // 10 separateLANStack
        } Data;
        uint32_t MultiplexChoice; // 3 h2250LogicalChannelParameters
        QN_H2250_LC_PARAMS H2250;
    } Forward;
    struct {
        uint32_t Options;
        uint32_t MultiplexChoice; // 2 h2250LogicalChannelParameters
        QN_H2250_LC_PARAMS H2250;
    } Reverse;
    QN_H245_NETWORK_ACCESS SeparateStack;
} QN_H245_OLC;

typedef struct _QN_H245_OLC_ACK {
    uint32_t Options;
    struct {
        uint32_t Options;
        uint32_t MultiplexChoice; // 1 h2250LogicalChannelParameters
        QN_H2250_LC_PARAMS H2250;
    } Reverse;
    QN_H245_NETWORK_ACCESS SeparateStack;
    struct {
        uint32_t Choice; // 0 h2250LogicalChannelAckParameters
        QN_H2250_LC_PARAMS H2250Ack;
    } ForwardMultiplexAck;
} QN_H245_OLC_ACK;

typedef struct _QN_H245_MSCM {
    uint32_t Choice; // 0 request, 1 response
    union {
        struct {
            uint32_t Choice; // 3 openLogicalChannel
            QN_H245_OLC Olc;
        } Request;
        struct {
            uint32_t Choice; // 5 openLogicalChannelAck
            QN_H245_OLC_ACK OlcAck;
        } Response;
    };
} QN_H245_MSCM;

// Presence bits of the options words the gateway tests.
#define QN_H245_OLC_REVERSE (1u << 31)
#define QN_H245_OLC_SEPARATE_STACK (1u << 30) // the first extension addition, below 1 root bit
#define QN_H245_OLC_ACK_REVERSE (1u << 31)
#define QN_H245_OLC_ACK_SEPARATE_STACK (1u << 30)
#define QN_H245_OLC_ACK_FORWARD_MUX_ACK (1u << 29)
#define QN_H245_OLC_FWD_MUX 0 // multiplexParameters is not optional
#define QN_H245_OLC_REV_MUX (1u << 31)
#define QN_H245_OLC_ACK_REV_MUX (1u << 30) // after portNumber
#define QN_H2250_MEDIA_CHANNEL (1u << 29)
#define QN_H2250_MEDIA_CONTROL_CHANNEL (1u << 27)
#define QN_H2250_ACK_MEDIA_CHANNEL (1u << 29)
#define QN_H2250_ACK_MEDIA_CONTROL_CHANNEL (1u << 28)
#define QN_H245_NAP_DISTRIBUTION (1u << 31)

extern const QN_H323_FIELD_DESC multimediasystemcontrolmessage;
int QN_H323DecodeMultimediaSystemControlMessage(const uint8_t *Data, size_t Length, QN_H245_MSCM *Mscm);

// H.225.0 user information carried by Q.931.
#define QN_H323_FAST_START_CAP 30
#define QN_H323_H245_CONTROL_CAP 4
typedef struct _QN_H323_FAST_START {
    uint32_t Count;
    QN_H245_OLC Item[QN_H323_FAST_START_CAP];
} QN_H323_FAST_START;

// The stored message bodies: Setup; Call Proceeding, Connect, Alerting and Progress, which
// share one shape; Facility.
typedef struct _QN_H323_SETUP_UUIE {
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS H245Address;
    QN_H323_TRANSPORT_ADDRESS DestCallSignalAddress;
    QN_H323_TRANSPORT_ADDRESS SourceCallSignalAddress;
    QN_H323_FAST_START FastStart;
} QN_H323_SETUP_UUIE;
typedef struct _QN_H323_CALL_UUIE {
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS H245Address;
    QN_H323_FAST_START FastStart;
} QN_H323_CALL_UUIE;
typedef struct _QN_H323_FACILITY_UUIE {
    uint32_t Options;
    QN_H323_TRANSPORT_ADDRESS AlternativeAddress;
    uint32_t Reason; // 1 callForwarded
    QN_H323_TRANSPORT_ADDRESS H245Address;
    QN_H323_FAST_START FastStart;
} QN_H323_FACILITY_UUIE;

typedef struct _QN_H323_UUIE {
    uint32_t Options;
    struct {
        uint32_t Options;
        struct {
            uint32_t Choice;
            union {
                QN_H323_SETUP_UUIE Setup;                                      // 0
                QN_H323_CALL_UUIE CallProceeding, Connect, Alerting, Progress; // 1, 2, 3, 7
                QN_H323_FACILITY_UUIE Facility;                                // 6
            };
        } Body;
        struct {
            uint32_t Count;
            QN_H245_MSCM Item[QN_H323_H245_CONTROL_CAP];
        } H245Control;
    } Pdu;
} QN_H323_UUIE;

typedef struct _QN_H323_Q931 {
    uint32_t MessageType;
    QN_H323_UUIE UUIE;
} QN_H323_Q931;

enum {
    QN_H323_BODY_SETUP = 0,
    QN_H323_BODY_CALL_PROCEEDING = 1,
    QN_H323_BODY_CONNECT = 2,
    QN_H323_BODY_ALERTING = 3,
    QN_H323_BODY_INFORMATION = 4,
    QN_H323_BODY_RELEASE_COMPLETE = 5,
    QN_H323_BODY_FACILITY = 6,
    QN_H323_BODY_PROGRESS = 7,
};

// Presence bits the gateway tests (root optionals first, then the extension additions).
#define QN_H323_SETUP_H245_ADDRESS (1u << 31)
#define QN_H323_SETUP_DEST_CALL_SIGNAL_ADDRESS (1u << 28)
#define QN_H323_SETUP_SOURCE_CALL_SIGNAL_ADDRESS (1u << 24) // addition 0 below 7 root bits
#define QN_H323_SETUP_FAST_START (1u << 18)                 // addition 6
#define QN_H323_CALL_PROCEEDING_H245_ADDRESS (1u << 31)
#define QN_H323_CALL_PROCEEDING_FAST_START (1u << 26) // addition 4 below 1 root bit
#define QN_H323_CONNECT_H245_ADDRESS (1u << 31)
#define QN_H323_CONNECT_FAST_START (1u << 26)
#define QN_H323_ALERTING_H245_ADDRESS (1u << 31)
#define QN_H323_ALERTING_FAST_START (1u << 26)
#define QN_H323_FACILITY_ALTERNATIVE_ADDRESS (1u << 31)
#define QN_H323_FACILITY_H245_ADDRESS (1u << 22) // addition 6 below 3 root bits
#define QN_H323_FACILITY_FAST_START (1u << 21)
#define QN_H323_PROGRESS_H245_ADDRESS (1u << 31)
#define QN_H323_PROGRESS_FAST_START (1u << 27) // the fifth root optional
#define QN_H323_PDU_H245_CONTROL (1u << 28)    // addition 2 below 1 root bit

extern const QN_H323_FIELD_DESC h323_userinformation;
// Positions are measured from `MsgStart` (the Q.931 message).
int DecodeH323_UserInformation(const uint8_t *MsgStart, const uint8_t *Buf, size_t Length, QN_H323_UUIE *Uuie);
int QN_H323DecodeQ931(const uint8_t *Data, size_t Length, QN_H323_Q931 *Q931);

extern const QN_H323_FIELD_DESC ras_message;

// Bit-reader primitives. _QN_H323ErrorBoundary is non-zero when `Octets` octets and `Bits`
// bits from the current position would pass the buffer end.
int _QN_H323ErrorBoundary(const QN_H323_BITSTREAM *Bs, uint32_t Octets, uint32_t Bits);
uint32_t _QN_GetBit(QN_H323_BITSTREAM *Bs);
uint32_t _QN_GetBits(QN_H323_BITSTREAM *Bs, uint32_t N);
uint32_t _QN_GetBitMap(QN_H323_BITSTREAM *Bs, uint32_t N);
uint32_t _QN_GetLen(QN_H323_BITSTREAM *Bs);
uint32_t _QN_GetUint(QN_H323_BITSTREAM *Bs, uint32_t N);

// Decodes with any descriptor as the root (a CHOICE or SEQ); `Out` receives what it stores.
int QN_H323DecodeWith(const QN_H323_FIELD_DESC *Root, const uint8_t *MsgStart, const uint8_t *Buf, size_t Len,
                      void *Out);

int QN_H323DecodeRasMessage(const uint8_t *Data, size_t Length, QN_H323_RAS_MESSAGE *Ras);

#endif // QN_NAT_H323_ASN1_H
