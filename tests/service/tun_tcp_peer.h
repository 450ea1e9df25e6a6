// A TCP peer played through a TUN device, for the tests and the benchmark of the TUN writer.
#ifndef QN_TEST_TUN_TCP_PEER_H
#define QN_TEST_TUN_TCP_PEER_H

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qnconn/uspace_datapath.h"
#include "service/tun_coalesce.h"
#include "service/tun_device.h"
#include "tests/service/tun_test_packet.h"

namespace qntest {

inline uint64_t PeerNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

// The far end of one TCP connection to a socket of the host, played through the TUN device: it
// sends the handshake and then a byte stream in segments of its own cutting, never beyond the
// window the host's ACKs (read back from the device) offer, and never resends: every byte must
// arrive the first time.
class TunPeer {
public:
    // IPv4 addresses in host order (IPv6: fd00:77::2 to fd00:77::1); the host listens on Port, the
    // peer sends from SPort.
    TunPeer(int Fd, bool V6, bool Direct, uint32_t Src = 0x0a4d0002, uint32_t Dst = 0x0a4d0001, uint16_t Port = 5001,
            uint16_t SPort = 40000)
        : m_Fd(Fd), m_V6(V6), m_Direct(Direct), m_Src(Src), m_Dst(Dst), m_Port(Port), m_SPort(SPort), m_Co(Emit, this)
    {
        ReadQueues(&Fd, 1);
    }

    // What the host sends may leave on any queue of the device: the ACKs are read from all of them.
    void ReadQueues(const int *Fds, uint32_t Count)
    {
        m_ReadFds.assign(Fds, Fds + Count);
        // Reads drain what the host has sent and never wait.
        for (int fd : m_ReadFds)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    // The byte at offset K of the stream.
    static uint8_t StreamByte(uint64_t K) { return static_cast<uint8_t>(K * 7 + K / 1021); }

    // SYN, SYN-ACK, ACK: true once established. The SYN goes again every half second until it is
    // answered, as a TCP sender's does: on a loaded host the first one was seen to go unanswered.
    bool Connect()
    {
        TcpSeg syn = Base();
        syn.Seq = kIss;
        syn.Ack = 0;
        syn.Flags = 0x02;
        syn.Window = 65535;
        syn.Options = std::string("\x02\x04\x05\x78", 4); // MSS 1400, no window scaling
        const uint64_t end = PeerNowMs() + 10000;
        uint64_t resend = 0;
        while (!m_Established && PeerNowMs() < end) {
            if (PeerNowMs() >= resend) {
                Send(Tcp(syn), false);
                End();
                resend = PeerNowMs() + 500;
            }
            ReadAcks(100);
        }
        if (!m_Established)
            return false;
        TcpSeg ack = Base();
        ack.Payload.clear();
        Send(Tcp(ack), false);
        End();
        return true;
    }

    // Sends the stream's next Total bytes: mostly 1400-byte segments, a short one with PSH now and
    // then, every fifth with its checksum left to the kernel. With Drain, returns once the host has
    // acknowledged them all. False when the window stays shut.
    bool Stream(uint64_t Total, bool Drain = false)
    {
        uint64_t &sent = m_Sent;
        uint32_t &n = m_Segs;
        Total += sent;
        uint64_t lastProgress = PeerNowMs();
        while (sent < Total) {
            const bool shortOne = n % 17 == 16;
            const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(shortOne ? 600 : 1400, Total - sent));
            const uint32_t inFlight = kIss + 1 + static_cast<uint32_t>(sent) - m_Acked;
            if (inFlight + size > m_Window) {
                End();
                const uint32_t before = m_Acked;
                ReadAcks(50);
                if (m_Acked != before)
                    lastProgress = PeerNowMs();
                else if (PeerNowMs() - lastProgress > 10000)
                    return false;
                continue;
            }
            TcpSeg s = Base();
            s.Seq = kIss + 1 + static_cast<uint32_t>(sent);
            s.Id = static_cast<uint16_t>(n + 2);
            if (shortOne || sent + size == Total)
                s.Flags |= 0x08;
            s.Payload.resize(size);
            for (uint32_t i = 0; i < size; i++)
                s.Payload[i] = static_cast<char>(StreamByte(sent + i));
            std::vector<uint8_t> pkt = Tcp(s);
            const bool partial = n % 5 == 4;
            if (partial) {
                const uint32_t l3 = m_V6 ? 40 : 20;
                PutBe(pkt, l3 + 16, TcpPseudoSum(pkt.data(), static_cast<uint32_t>(pkt.size() - l3)), 2);
            }
            Send(pkt, partial);
            sent += size;
            n++;
        }
        End();
        while (Drain && m_Acked != kIss + 1 + static_cast<uint32_t>(sent)) {
            const uint32_t before = m_Acked;
            ReadAcks(50);
            if (m_Acked != before)
                lastProgress = PeerNowMs();
            else if (PeerNowMs() - lastProgress > 10000)
                return false;
        }
        return true;
    }

    uint64_t Merged() const { return m_Co.MergedPackets(); }
    uint64_t WriteErrors() const { return m_WriteErrors; }

private:
    static constexpr uint32_t kIss = 0xffff0000; // the stream crosses the sequence numbers' wrap

    TcpSeg Base() const
    {
        TcpSeg s;
        s.V6 = m_V6;
        s.Src = m_V6 ? 2 : m_Src;
        s.Dst = m_V6 ? 1 : m_Dst;
        s.Sport = m_SPort;
        s.Dport = m_Port;
        s.Seq = kIss + 1;
        s.Ack = m_ServerNext;
        s.Window = 65535;
        return s;
    }

    // Straight to the coalescer (Direct), else through the datapath's own output and its writer.
    void Send(const std::vector<uint8_t> &Pkt, bool Partial)
    {
        if (!m_Direct) {
            if (QNEnv_TunSend(1, Pkt.data(), static_cast<uint32_t>(Pkt.size()),
                              Partial ? QN_USPACE_OUT_F_CSUM_PARTIAL : 0) != 0)
                m_WriteErrors++;
            return;
        }
        QNENV_VNET_HDR vh = {};
        if (Partial) {
            vh.Flags = QNENV_VNET_HDR_F_NEEDS_CSUM;
            vh.CsumStart = m_V6 ? 40 : 20;
            vh.CsumOffset = 16;
        }
        std::vector<uint8_t> &e = m_Held[m_HeldCount++];
        e.resize(sizeof(vh) + Pkt.size());
        memcpy(e.data(), &vh, sizeof(vh));
        memcpy(e.data() + sizeof(vh), Pkt.data(), Pkt.size());
        m_Co.Add(e.data(), static_cast<uint32_t>(e.size()));
    }

    // Ends a burst: the coalescer writes what it holds.
    void End()
    {
        if (m_Direct)
            m_Co.Flush();
        m_HeldCount = 0;
    }

    static void Emit(void *Ctx, const struct iovec *Iov, int IovCnt, uint32_t)
    {
        TunPeer *p = static_cast<TunPeer *>(Ctx);
        size_t want = 0;
        for (int i = 0; i < IovCnt; i++)
            want += Iov[i].iov_len;
        if (writev(p->m_Fd, Iov, IovCnt) != static_cast<ssize_t>(want))
            p->m_WriteErrors++;
    }

    // Reads what the host sends out of the device for up to WaitMs: the SYN-ACK, ACKs, windows.
    void ReadAcks(int WaitMs)
    {
        std::vector<struct pollfd> p;
        for (int fd : m_ReadFds)
            p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), WaitMs) < 1)
            return;
        for (const struct pollfd &q : p)
            if (q.revents & POLLIN)
                ReadAcksFrom(q.fd);
    }

    void ReadAcksFrom(int Fd)
    {
        uint8_t buf[70000];
        ssize_t n;
        while ((n = read(Fd, buf, sizeof(buf))) > static_cast<ssize_t>(sizeof(QNENV_VNET_HDR))) {
            const uint8_t *ip = buf + sizeof(QNENV_VNET_HDR);
            const size_t len = static_cast<size_t>(n) - sizeof(QNENV_VNET_HDR);
            size_t l3;
            if (!m_V6 && len >= 40 && (ip[0] >> 4) == 4 && ip[9] == 6)
                l3 = (ip[0] & 0x0f) * 4U;
            else if (m_V6 && len >= 60 && (ip[0] >> 4) == 6 && ip[6] == 6)
                l3 = 40;
            else
                continue;
            const uint8_t *t = ip + l3;
            if ((t[0] << 8 | t[1]) != m_Port || (t[2] << 8 | t[3]) != m_SPort)
                continue;
            const uint32_t seq = static_cast<uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]);
            const uint32_t ack = static_cast<uint32_t>(t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11]);
            if ((t[13] & 0x12) == 0x12) {
                m_ServerNext = seq + 1;
                m_Established = true;
            }
            if (t[13] & 0x10) {
                if (static_cast<int32_t>(ack - m_Acked) > 0)
                    m_Acked = ack;
                m_Window = static_cast<uint32_t>(t[14] << 8 | t[15]);
            }
        }
    }

    int m_Fd;
    std::vector<int> m_ReadFds;
    bool m_V6;
    bool m_Direct;
    uint32_t m_Src, m_Dst;
    uint16_t m_Port;
    uint16_t m_SPort;
    QNEnv_TunCoalescer m_Co;
    // Entries held by the coalescer until the burst ends: no burst is larger than a window.
    std::vector<uint8_t> m_Held[256];
    uint32_t m_HeldCount = 0;
    bool m_Established = false;
    uint32_t m_ServerNext = 0;
    uint32_t m_Acked = kIss + 1;
    uint32_t m_Window = 0;
    uint64_t m_WriteErrors = 0;
    uint64_t m_Sent = 0;
    uint32_t m_Segs = 0;
};

} // namespace qntest

#endif
