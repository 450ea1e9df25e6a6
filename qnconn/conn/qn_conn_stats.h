// The tunnel counters of the connection layer: every receive failure drops its packet and counts
// one of them, every transmit failure too; any thread counts with a relaxed atomic add. The
// invalid-length counter is the one packet I/O keeps for the layer (g_QnConnRxStats).
#ifndef QN_CONN_STATS_H
#define QN_CONN_STATS_H

#include <stdint.h>

#include <atomic>

#include "qnconn/netio/netio_upcalls.h"

typedef struct _QN_CONN_TUNNEL_STATS {
    std::atomic<uint64_t> rx_HA_backup_drop;
    std::atomic<uint64_t> rx_inval_ver_drop;
    std::atomic<uint64_t> rx_no_link_drop;
    std::atomic<uint64_t> rx_no_lsw_entry_drop;
    std::atomic<uint64_t> rx_skip_unsupport_qnc_hdr;
    std::atomic<uint64_t> rx_conn_no_conn_drop;
    std::atomic<uint64_t> rx_conn_not_ready_drop;
    std::atomic<uint64_t> rx_conn_down_drop;
    std::atomic<uint64_t> rx_link_ctrl_stats;
    std::atomic<uint64_t> rx_conn_ctrl_stats;
    std::atomic<uint64_t> link_update_peer_err;
    // Received from a source that is not the link's peer; link requests past the link's budget.
    std::atomic<uint64_t> rx_link_not_peer_drop;
    std::atomic<uint64_t> rx_link_req_limit_drop;
    // Keep-alives of a connection past its budget.
    std::atomic<uint64_t> rx_conn_ka_limit_drop;
    // Link replies that answer no request of this end (nothing a third party could read).
    std::atomic<uint64_t> rx_link_unasked_reply_drop;
    // Link messages from the peer's source that nothing shows are the peer's: without the MAC
    // or the cookie it gives, or a replay of one already taken.
    std::atomic<uint64_t> rx_link_unbelieved_drop;
    // Connection control messages from the peer's road that nothing shows are the peer's: from a
    // peer that gives a MAC, one without a right MAC, a replay of a request already taken, or an
    // answer that answers no request of this end.
    std::atomic<uint64_t> rx_conn_unbelieved_drop;
    // Keep-alive echoes (of a connection or of its engine tunnels) that answer no keep-alive of
    // this active end.
    std::atomic<uint64_t> rx_conn_unasked_ka_drop;
    std::atomic<uint64_t> tx_link_no_mem_drop;
    std::atomic<uint64_t> tx_link_ctrl_drop;
    std::atomic<uint64_t> tx_HA_backup_drop;
    std::atomic<uint64_t> tx_no_linkinfo_drop;
    std::atomic<uint64_t> tx_expand_skb_drop;
    std::atomic<uint64_t> label_update_err;
    std::atomic<uint64_t> rx_inval_lnknum_drop;
    std::atomic<uint64_t> rx_probe_cnt;
    std::atomic<uint64_t> rx_conn_probe_drop;
    std::atomic<uint64_t> rx_conn_param_inval_type_stats;
    std::atomic<uint64_t> rx_conn_param_inval_drop;
    std::atomic<uint64_t> tx_no_link_drop;
    std::atomic<uint64_t> tx_conn_no_link_drop;
    std::atomic<uint64_t> tx_conn_ctrl_drop;
    std::atomic<uint64_t> tx_conn_param_exceed_drop;
    std::atomic<uint64_t> tx_forward_no_link_drop;
    std::atomic<uint64_t> tx_forward_drop;
    std::atomic<uint64_t> tx_forward_stats;
    std::atomic<uint64_t> tx_conn_no_conn_drop;
    std::atomic<uint64_t> tx_conn_not_support_v6flow_drop;
    std::atomic<uint64_t> no_shaper_drop;
    std::atomic<uint64_t> tx_conn_no_ltt_drop;
    std::atomic<uint64_t> tx_conn_invalid_ltt_index_drop;
    std::atomic<uint64_t> rx_engine_inval_tcphdr_drop;
    std::atomic<uint64_t> rx_conn_no_ltt_drop;
    std::atomic<uint64_t> rx_cont_no_conn_drop;
    std::atomic<uint64_t> rx_cont_dup_no_conn_drop;
    std::atomic<uint64_t> tx_cont_no_conn_tcprst;
    std::atomic<uint64_t> tx_conn_segment_drop;
    std::atomic<uint64_t> tx_conn_too_big_drop;
    std::atomic<uint64_t> tx_conn_hash_failed_drop;
    std::atomic<uint64_t> tx_conn_ping_drop;
    std::atomic<uint64_t> tx_xmit_drop;
} QN_CONN_TUNNEL_STATS;

extern QN_CONN_TUNNEL_STATS g_ConnTunnelStats;

#define QN_CONN_STAT_INC(Name) g_ConnTunnelStats.Name.fetch_add(1, std::memory_order_relaxed)
#define QN_CONN_RX_INVAL_LEN_INC() g_QnConnRxStats.rx_inval_len_drop.fetch_add(1, std::memory_order_relaxed)

#endif
