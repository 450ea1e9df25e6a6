// Coalescing of the packets queued for the TUN device: consecutive in-order TCP segments of one
// flow leave as one frame of up to 64 KiB whose virtio-net header asks the kernel for
// segmentation offload (segment size, partial checksum), so the kernel's receive path (routing,
// filtering, forwarding or delivery) runs once per frame instead of once per segment.
//
// Segments merge as the kernel's own receive offload merges them: same addresses and ports, the
// next sequence number, the same ACK number, window, urgent pointer, TCP options and whole flag
// word (data offset, reserved bits and flags; PSH only on the last segment), equal sizes apart
// from a shorter last one; IPv4 without options, fragments or the reserved flag, with the same
// TOS, TTL and DF and (without DF) successive IDs; IPv6 without extension headers, with the same
// traffic class, flow label and hop limit. A frame's segments all come back with its first
// segment's header fields, so no field but length, sequence number, ID and checksum may differ
// between them. A segment whose checksum the kernel is not told to complete merges only when its
// checksum and IPv4 header checksum are right, and one whose checksum the kernel completes only
// when the field holds its pseudo-header sum, so a damaged segment still reaches the kernel alone
// and is dropped there. Anything else leaves as it came; a packet that cannot merge first sends
// every frame held before it, so nothing passes a packet it followed, and a flow's packets never
// change order.
//
// The datapath's own datagrams towards the network (those added with Udp set: a connection's
// tunnel packets) merge the same way where the device takes UDP segmentation offload: consecutive
// datagrams of one flow with the same IP header fields, successive IPv4 IDs and the same payload
// size (a shorter last one ends the frame) leave as one frame that the kernel cuts back into
// exactly those datagrams, so forwarding and transmission run once per frame. Datagrams towards
// the host always leave one by one.
//
// One coalescer per writing thread; it allocates nothing after construction.
#ifndef QN_TUN_COALESCE_H
#define QN_TUN_COALESCE_H

#include <stdint.h>
#include <sys/uio.h>

// The virtio-net header in front of every packet written to the device (the kernel's ABI, host
// byte order).
struct QNENV_VNET_HDR {
    uint8_t Flags;
    uint8_t GsoType;
    uint16_t HdrLen;
    uint16_t GsoSize;
    uint16_t CsumStart;
    uint16_t CsumOffset;
};
static_assert(sizeof(QNENV_VNET_HDR) == 10, "virtio-net header");
#define QNENV_VNET_HDR_F_NEEDS_CSUM 1
#define QNENV_VNET_HDR_GSO_NONE 0
#define QNENV_VNET_HDR_GSO_TCPV4 1
#define QNENV_VNET_HDR_GSO_TCPV6 4
#define QNENV_VNET_HDR_GSO_UDP_L4 5
// With a TCP type: the frame carries CWR, which segmentation keeps on the first segment alone.
#define QNENV_VNET_HDR_GSO_ECN 0x80

class QNEnv_TunCoalescer {
public:
    // Flows whose frames are held at once; a further flow sends the oldest held frame.
    static constexpr uint32_t kFlows = 8;
    // Segments in one frame.
    static constexpr uint32_t kMaxSegs = 64;
    // The largest IP packet a frame makes (its length fields are 16 bits).
    static constexpr uint32_t kMaxIpLen = 65535;

    // Writes one frame, the iovecs in order (a virtio-net header first), that stands for
    // Packets of the packets added.
    typedef void (*EmitFn)(void *Ctx, const struct iovec *Iov, int IovCnt, uint32_t Packets);

    QNEnv_TunCoalescer(EmitFn Emit, void *Ctx);
    QNEnv_TunCoalescer(const QNEnv_TunCoalescer &) = delete;
    QNEnv_TunCoalescer &operator=(const QNEnv_TunCoalescer &) = delete;

    // One packet with its virtio-net header in front (Len counts both). Its bytes are read until
    // the frame holding it is emitted, at the latest by Flush: they must stay put until then.
    // Udp: the packet may merge with the UDP datagrams of its flow (see above).
    void Add(const uint8_t *Entry, uint32_t Len, bool Udp = false);
    // Emits every frame held, in the order the frames were started.
    void Flush();

    // Since construction: frames of two or more segments emitted, and the segments they held.
    uint64_t MergedFrames() const { return m_MergedFrames; }
    uint64_t MergedPackets() const { return m_MergedPackets; }

    // A TCP segment or UDP datagram as the coalescer reads it (public for the implementation's
    // helpers). A datagram's L4Len is its 8-byte header; Seq is unused.
    struct Seg {
        const uint8_t *Entry;
        uint32_t EntryLen;
        const uint8_t *Ip;
        uint32_t IpLen;
        uint32_t L3Len;
        uint32_t L4Len;
        uint32_t Payload;
        uint32_t Seq;
        uint8_t Flags;
        bool V6;
        bool Udp;
    };

private:
    struct Run {
        bool Used;
        bool Closed; // a shorter or PSH segment came last: nothing more joins
        uint8_t Psh;
        uint32_t Count;
        uint32_t SegSize;
        uint32_t Total; // payload bytes
        uint32_t NextSeq;
        uint16_t NextId;
        uint64_t Order;
        Seg First;
        uint8_t Hdr[sizeof(QNENV_VNET_HDR) + 40 + 60];
        struct iovec Iov[1 + kMaxSegs];
    };

    bool Append(Run *R, const Seg &S);
    void Start(Run *R, const Seg &S);
    void EmitRun(Run *R);

    EmitFn m_Emit;
    void *m_Ctx;
    uint64_t m_Order = 0;
    uint64_t m_MergedFrames = 0;
    uint64_t m_MergedPackets = 0;
    Run m_Runs[kFlows];
};

#endif
