// The tunnel layer's drop and event counters as text. Each counter is the datapath-wide block's
// value plus the counter of the same name that the receive, transmit, link and crypto paths
// raise in their own records; every counter is read once, without a lock.
#include <string.h>

#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// A name's position is its counter index, both in the shared block and in the value array that the
// report walks. Value() matches per-path counters by these strings, while the report picks its
// sections with literal index ranges. Inserting a name in the middle would therefore shift every
// later counter and put it under the wrong title unless those ranges move too. There must be a
// name for each of the QN_DP_STATISTICS_NUM slots: a missing initialiser leaves a null pointer,
// which strcmp in Value() would then read.
const char *const kStatNames[QN_DP_STATISTICS_NUM] = {
    // 0-9
    "rx_inval_len_drop", "rx_inval_ver_drop", "rx_skip_unsupport_qnc_hdr", "rx_no_link_drop", "rx_inval_lnknum_drop",
    "rx_inval_curlnk_drop", "rx_update_label_drop", "tx_forward_stats", "tx_forward_drop", "tx_forward_no_link_drop",
    // 10-14
    "tx_link_no_mem_drop", "tx_link_ctrl_drop", "rx_link_ctrl_stats", "rx_link_no_link_drop", "rx_HA_backup_drop",
    // 15-27
    "tx_no_lsw_entry_drop", "tx_conn_no_mem_drop", "tx_conn_no_link_drop", "tx_conn_ctrl_drop", "tx_conn_ping_drop",
    "tx_conn_no_ipv4_drop", "tx_conn_no_conn_drop", "tx_conn_not_support_v6flow_drop", "tx_conn_param_exceed_drop",
    "tx_cont_no_conn_tcprst", "tx_conn_hash_failed_drop", "tx_conn_no_ltt_drop", "tx_conn_invalid_ltt_index_drop",
    // 28-41
    "rx_no_lsw_entry_drop", "rx_conn_no_conn_drop", "rx_cont_no_conn_drop", "rx_cont_dup_no_conn_drop",
    "rx_conn_not_ready_drop", "rx_conn_down_drop", "rx_conn_ctrl_stats", "rx_conn_ctrl_param_ext_error_stats",
    "rx_probe_cnt", "rx_conn_probe_drop", "rx_conn_param_inval_drop", "rx_conn_param_inval_type_stats",
    "rx_conn_qnchdr_bad_drop", "rx_conn_hash_failed_drop",
    // 42-50
    "tx_no_net_drop", "tx_no_link_drop", "tx_no_link_vpnid_drop", "tx_no_linkinfo_drop", "tx_expand_skb_drop",
    "tx_xmit_drop", "tx_HA_backup_drop", "lan_action_drop", "wan_action_drop",
    // 51-53
    "label_update_err", "link_update_detect_err", "link_update_peer_err",
    // 54-55
    "no_shaper_drop", "rx_engine_inval_tcphdr_drop",
    // 56-64
    "rx_sa_bad_pkt_drop", "rx_sa_unknow_msgtype_drop", "rx_sa_obsolete_msgtype_drop", "rx_sa_unknow_slaver_drop",
    "rx_sa_unknow_master_drop", "tx_sa_no_mem_drop", "tx_sa_failed_drop", "tx_sa_buff_full_drop",
    "sa_engine_token_fn_ge_300us",
    // 65-76
    "encrypt_in_count", "encrypt_out_count", "asyn_encrypt_in_count", "asyn_encrypt_out_count",
    "asyn_encrypt_card_in_count", "asyn_encrypt_card_out_count", "syn_encrypt_card_in_count",
    "syn_encrypt_card_out_count", "encrypt_in_err_drop", "encrypt_out_err_drop", "encrypt_ike_not_ready_drop",
    "encrypt_psk_tfm_invalid_drop",
    // 77-89
    "decrypt_in_count", "decrypt_out_count", "asyn_decrypt_in_count", "asyn_decrypt_out_count",
    "asyn_decrypt_card_in_count", "asyn_decrypt_card_out_count", "syn_decrypt_card_in_count",
    "syn_decrypt_card_out_count", "decrypt_in_err_drop", "decrypt_out_err_drop", "decrypt_ike_spi_invalid_drop",
    "decrypt_psk_spi_invalid_drop", "decrypt_psk_tfm_invalid_drop",
    // 90-101
    "asyn_encrypt_latency_ge_1ms", "asyn_encrypt_latency_ge_2ms", "asyn_encrypt_latency_ge_10ms",
    "asyn_encrypt_latency_ge_100ms", "asyn_decrypt_latency_ge_1ms", "asyn_decrypt_latency_ge_2ms",
    "asyn_decrypt_latency_ge_10ms", "asyn_decrypt_latency_ge_100ms", "asyn_pktlist_handle_latency_ge_1ms",
    "asyn_pktlist_handle_latency_ge_2ms", "asyn_pktlist_handle_latency_ge_5ms", "asyn_pktlist_handle_latency_ge_10ms",
    // 102-107
    "ipsec_encap_error_drop", "ipsec_encap_not_ippkt_drop", "ipsec_encap_expand_head_drop",
    "ipsec_encap_expand_tail_drop", "encrypt_cbc_failed", "ipsec_encap_cb_invalid_drop",
    // 108-113
    "ipsec_decap_error_drop", "ipsec_decap_notesp_drop", "ipsec_decap_expand_tail_drop", "decrypt_cbc_failed",
    "digest_verify_error_drop", "ipsec_decap_cb_invalid_drop",
    // 114-118
    "digest_error_drop", "crypto_cb_cpuid_not_match", "crypto_no_conn_drop", "crypto_linearize_fail",
    "crypto_alloc_pkt_no_mem",
    // 119-123
    "psk_key_update_invalid_suite", "psk_key_update_tmf_alloc_failed", "psk_key_update_not_enabled",
    "psk_key_update_dismatch", "psk_key_update_obsolete_drop"};

// The per-path counters that carry one of the names above.
struct Source {
    // Must equal an entry of kStatNames character for character. A name that matches none is never
    // found by Value(), so its counter would be missing from the report without any error.
    const char *Name;
    // Points at a live global counter and is read anew for each report, so the table itself never
    // goes stale. The counter is not owned.
    const std::atomic<uint64_t> *Counter;
};

// One table entry from one field name: #F turns the name into the string and the same name selects
// the field, so the two cannot drift apart. The backslashes make this a single line, hence the
// leading # is the stringizing operator and not a directive. T(rx_probe_cnt) becomes
// {"rx_probe_cnt", &g_ConnTunnelStats.rx_probe_cnt}. The three macros below do the same for other
// records, and all four are undefined after the table to keep such short names from leaking.
#define T(F)                                                                                                           \
    {                                                                                                                  \
#F, &g_ConnTunnelStats.F                                                                                       \
    }
#define V1(F)                                                                                                          \
    {                                                                                                                  \
#F, &g_ProtV1Stats.F                                                                                           \
    }
#define E(F)                                                                                                           \
    {                                                                                                                  \
#F, &g_IpsecStats.F                                                                                            \
    }
#define K(F)                                                                                                           \
    {                                                                                                                  \
#F, &g_PskKeyUpdateStats.F                                                                                     \
    }
// Maps names to the counters added on top of the block. The order has no meaning, as Value() scans
// the whole table for each index. Names without an entry, such as rx_link_no_link_drop, are shown
// with the block's value alone. The first two entries are spelled out because no macro covers
// g_QnConnRxStats, so there the string and the field have to be kept equal by hand.
const Source kSources[] = {{"rx_inval_len_drop", &g_QnConnRxStats.rx_inval_len_drop},
                           {"rx_conn_qnchdr_bad_drop", &g_QnConnRxStats.rx_conn_qnchdr_bad_drop},
                           T(rx_HA_backup_drop),
                           T(rx_inval_ver_drop),
                           T(rx_no_link_drop),
                           T(rx_no_lsw_entry_drop),
                           T(rx_skip_unsupport_qnc_hdr),
                           T(rx_conn_no_conn_drop),
                           T(rx_conn_not_ready_drop),
                           T(rx_conn_down_drop),
                           T(rx_link_ctrl_stats),
                           T(rx_conn_ctrl_stats),
                           T(link_update_peer_err),
                           T(tx_link_no_mem_drop),
                           T(tx_link_ctrl_drop),
                           T(tx_HA_backup_drop),
                           T(tx_no_linkinfo_drop),
                           T(tx_expand_skb_drop),
                           T(label_update_err),
                           T(rx_inval_lnknum_drop),
                           T(rx_probe_cnt),
                           T(rx_conn_probe_drop),
                           T(rx_conn_param_inval_type_stats),
                           T(rx_conn_param_inval_drop),
                           T(tx_no_link_drop),
                           T(tx_conn_no_link_drop),
                           T(tx_conn_ctrl_drop),
                           T(tx_conn_param_exceed_drop),
                           T(tx_forward_no_link_drop),
                           T(tx_forward_drop),
                           T(tx_forward_stats),
                           T(tx_conn_no_conn_drop),
                           T(tx_conn_not_support_v6flow_drop),
                           T(no_shaper_drop),
                           T(tx_conn_no_ltt_drop),
                           T(tx_conn_invalid_ltt_index_drop),
                           T(rx_engine_inval_tcphdr_drop),
                           T(rx_cont_no_conn_drop),
                           T(rx_cont_dup_no_conn_drop),
                           T(tx_cont_no_conn_tcprst),
                           T(tx_conn_hash_failed_drop),
                           T(tx_conn_ping_drop),
                           T(tx_xmit_drop),
                           V1(rx_inval_curlnk_drop),
                           V1(rx_update_label_drop),
                           V1(tx_no_lsw_entry_drop),
                           V1(tx_conn_no_mem_drop),
                           E(encrypt_in_count),
                           E(encrypt_out_count),
                           E(decrypt_in_count),
                           E(decrypt_out_count),
                           E(syn_encrypt_card_in_count),
                           E(syn_encrypt_card_out_count),
                           E(syn_decrypt_card_in_count),
                           E(syn_decrypt_card_out_count),
                           E(encrypt_in_err_drop),
                           E(encrypt_out_err_drop),
                           E(decrypt_in_err_drop),
                           E(decrypt_out_err_drop),
                           E(encrypt_psk_tfm_invalid_drop),
                           E(decrypt_psk_spi_invalid_drop),
                           E(decrypt_psk_tfm_invalid_drop),
                           E(ipsec_encap_error_drop),
                           E(ipsec_encap_not_ippkt_drop),
                           E(ipsec_encap_expand_head_drop),
                           E(ipsec_encap_expand_tail_drop),
                           E(encrypt_cbc_failed),
                           E(ipsec_encap_cb_invalid_drop),
                           E(ipsec_decap_error_drop),
                           E(ipsec_decap_notesp_drop),
                           E(ipsec_decap_expand_tail_drop),
                           E(decrypt_cbc_failed),
                           E(digest_verify_error_drop),
                           E(ipsec_decap_cb_invalid_drop),
                           E(digest_error_drop),
                           E(crypto_no_conn_drop),
                           E(crypto_linearize_fail),
                           E(crypto_alloc_pkt_no_mem),
                           E(asyn_pktlist_handle_latency_ge_1ms),
                           E(asyn_pktlist_handle_latency_ge_2ms),
                           E(asyn_pktlist_handle_latency_ge_5ms),
                           E(asyn_pktlist_handle_latency_ge_10ms),
                           K(psk_key_update_invalid_suite),
                           K(psk_key_update_tmf_alloc_failed),
                           K(psk_key_update_not_enabled),
                           K(psk_key_update_dismatch),
                           K(psk_key_update_obsolete_drop)};
#undef T
#undef V1
#undef E
#undef K

// The total for one index, which must be below QN_DP_STATISTICS_NUM since it is not checked here.
// With 7 in the block and 5 in the matching per-path counter the result is 12.
uint64_t Value(const uint64_t *Block, uint32_t Index)
{
    // A null block counts as zero, so the per-path counters are still reported when there is no
    // block. The relaxed atomic load gives a whole 64-bit value even while another thread raises
    // it, but sets no order between different counters.
    uint64_t v = Block != nullptr ? __atomic_load_n(&Block[Index], __ATOMIC_RELAXED) : 0;
    // The scan does not stop at the first match, so a second entry under the same name would be
    // added as well. That allows one shown counter to gather several sources, but an entry
    // repeated by mistake would be counted twice.
    for (const Source &s : kSources)
        if (strcmp(s.Name, kStatNames[Index]) == 0)
            v += s.Counter->load(std::memory_order_relaxed);
    // The sum is unsigned and wraps modulo 2^64.
    return v;
}

// Returns the new write position, or P unchanged when the counter is zero. Callers must carry the
// result into the next call, or the next line would overwrite this one. End is taken by reference
// so that a cut noted while printing here is still seen by the final check of End.Cut.
char *Line(char *P, QN_TEXT_END &End, const uint64_t *Vals, uint32_t Index)
{
    // The width of 25 pads short names and does not truncate: the 34 characters of
    // rx_conn_ctrl_param_ext_error_stats are printed whole and push the tab further right.
    if (Vals[Index] != 0)
        P = QN_SEPrintf(P, End, "%-25s\t%lu\n", kStatNames[Index], static_cast<unsigned long>(Vals[Index]));
    return P;
}

// Both bounds are included: From 0 and To 9 cover ten counters.
char *Lines(char *P, QN_TEXT_END &End, const uint64_t *Vals, uint32_t From, uint32_t To)
{
    // To has to stay below QN_DP_STATISTICS_NUM, since neither Vals nor kStatNames is checked
    // against its end.
    for (uint32_t i = From; i <= To; i++)
        P = Line(P, End, Vals, i);
    return P;
}

// Derives a queue depth from two running totals, as no separate depth is kept here. 1000 in and
// 997 out print a depth of 3.
char *Queue(char *P, QN_TEXT_END &End, const char *Name, uint64_t In, uint64_t Out)
{
    // The totals are read one after the other while packets move, so Out can be ahead of In. The
    // unsigned difference then wraps, and the cast turns it into a small negative number: 5 in and
    // 7 out give -2, which prints no line instead of a huge depth.
    const int64_t depth = static_cast<int64_t>(In - Out);
    if (depth > 0)
        P = QN_SEPrintf(P, End, "%-25s\t%ld\n", Name, static_cast<long>(depth));
    return P;
}

} // namespace

// The index is unsigned, so a negative argument converts to a large value and also yields nullptr.
// The string is static and must not be freed.
const char *QN_StatisticsName(uint32_t Index)
{
    return Index < QN_DP_STATISTICS_NUM ? kStatNames[Index] : nullptr;
}

// Works on a fixed set of values and reads no global counters, so the same input gives the same
// text. Vals must hold QN_DP_STATISTICS_NUM entries and is not checked for null. The ranges below
// together print each index from 0 to 123 once; a new counter needs a place in one of them to be
// shown. Section titles appear even when all their counters are zero.
int QN_StatisticsValuesToStr(const uint64_t *Vals, char *Buf, int32_t Size, const QN_LINK_CHECK_COUNTS *Checks)
{
    // Checked before the size is cast to size_t, where a negative value would become a huge bound.
    // The buffer is not touched on this path.
    if (Buf == nullptr || Size <= 0)
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    char *p = Buf;
    QN_TEXT_END end = QN_TextEnd(Buf, static_cast<size_t>(Size));
    *p = '\0';
    p = QN_SEPrintf(p, end, "Wan In Process:\n");
    p = Lines(p, end, Vals, 0, 9);
    p = QN_SEPrintf(p, end, "\nLink Ctrl Process:\n");
    p = Lines(p, end, Vals, 10, 14);
    // What the links refused of sources that are not their peers, and of floods of requests and
    // keep-alives.
    if (Checks != nullptr) {
        // These seven counters have no index in kStatNames, so they cannot go through Line() and
        // carry their names here. The same rule holds for them: zero prints nothing.
        if (Checks->NotPeerDrop != 0)
            p = QN_SEPrintf(p, end, "%-25s\t%lu\n", "rx_link_not_peer_drop",
                            static_cast<unsigned long>(Checks->NotPeerDrop));
        if (Checks->ReqLimitDrop != 0)
            p = QN_SEPrintf(p, end, "%-25s\t%lu\n", "rx_link_req_limit_drop",
                            static_cast<unsigned long>(Checks->ReqLimitDrop));
        if (Checks->KaLimitDrop != 0)
            p = QN_SEPrintf(p, end, "%-25s\t%lu\n", "rx_conn_ka_limit_drop",
                            static_cast<unsigned long>(Checks->KaLimitDrop));
        if (Checks->UnaskedReplyDrop != 0)
            p = QN_SEPrintf(p, end, "%-25s\t%lu\n", "rx_link_unasked_reply_drop",
                            static_cast<unsigned long>(Checks->UnaskedReplyDrop));
        if (Checks->UnaskedKaDrop != 0)
            p = QN_SEPrintf(p, end, "%-25s\t%lu\n", "rx_conn_unasked_ka_drop",
                            static_cast<unsigned long>(Checks->UnaskedKaDrop));
        if (Checks->UnbelievedDrop != 0)
            p = QN_SEPrintf(p, end, "%-25s\t%lu\n", "rx_link_unbelieved_drop",
                            static_cast<unsigned long>(Checks->UnbelievedDrop));
        if (Checks->ConnUnbelievedDrop != 0)
            p = QN_SEPrintf(p, end, "%-25s\t%lu\n", "rx_conn_unbelieved_drop",
                            static_cast<unsigned long>(Checks->ConnUnbelievedDrop));
    }
    p = QN_SEPrintf(p, end, "\nConnection Process:\n");
    p = Lines(p, end, Vals, 15, 41);
    p = QN_SEPrintf(p, end, "\nXmit Process:\n");
    p = Lines(p, end, Vals, 42, 50);
    p = QN_SEPrintf(p, end, "\nUpdate Process:\n");
    p = Lines(p, end, Vals, 51, 53);
    p = QN_SEPrintf(p, end, "\nEngine Process:\n");
    // Index 55 comes before 54, so a call to Lines() over the pair would change the order of the
    // text.
    p = Line(p, end, Vals, 55);
    p = Line(p, end, Vals, 54);
    p = QN_SEPrintf(p, end, "\nCrypto Process:\n");
    // Counts in and out, card paths, then the asynchronous path.
    for (uint32_t i : {65U, 66U, 77U, 78U, 69U, 70U, 81U, 82U, 71U, 72U, 83U, 84U, 67U, 68U, 79U, 80U})
        p = Line(p, end, Vals, i);
    // Latency counters: 90-93 for encryption, 94-97 for decryption and 98-101 for packet list
    // handling.
    p = Lines(p, end, Vals, 90, 101);
    // Errors in and out for encryption and then decryption come first, followed by the drops for
    // keys that are not ready or not valid. With the list above, this covers 65 to 89 without a
    // gap or a repeat.
    for (uint32_t i : {73U, 74U, 85U, 86U, 75U, 76U, 87U, 88U, 89U})
        p = Line(p, end, Vals, i);
    // The key update counters have the highest indexes but are shown ahead of the encapsulation
    // group, so the text does not follow index order here.
    p = Lines(p, end, Vals, 119, 123);
    p = Lines(p, end, Vals, 102, 107);
    // A bare newline parts encapsulation from decapsulation, and another parts the general crypto
    // failures, all within the one crypto section.
    p = QN_SEPrintf(p, end, "\n");
    p = Lines(p, end, Vals, 108, 113);
    p = QN_SEPrintf(p, end, "\n");
    p = Lines(p, end, Vals, 114, 118);
    // Uses the overall in and out totals, not the asynchronous or card ones, and so must be given
    // matching pairs: 65 with 66, 77 with 78.
    p = Queue(p, end, "curr_encrypt_queue", Vals[65], Vals[66]);
    p = Queue(p, end, "curr_decrypt_queue", Vals[77], Vals[78]);
    p = QN_SEPrintf(p, end, "\nSA Process:\n");
    p = Lines(p, end, Vals, 56, 64);
    p = QN_SEPrintf(p, end, "  \n");
    // One check at the end is enough because the cut mark stays in end through all the calls. On
    // failure the buffer can still hold the part that fitted, so callers have to go by the return
    // code.
    return end.Cut ? QN_ERR_QNCONN_CONVERT_TO_STR_FAILED : 0;
}

// Gathers all values first and formats them afterwards, so that the zero test, the printed number
// and the queue depths work from the same reading. The values are not one consistent moment, since
// counters may rise while the loop runs.
int QN_StatisticsToStr(char *Buf, int32_t Size)
{
    // The pointer is loaded once, so all indexes come from the same block even if the global
    // changes meanwhile. Acquire order lets what was written before a release store of the pointer
    // be seen through it. Null is allowed and handled in Value().
    const uint64_t *block = __atomic_load_n(&g_DpStatistics, __ATOMIC_ACQUIRE);
    uint64_t vals[QN_DP_STATISTICS_NUM];
    for (uint32_t i = 0; i < QN_DP_STATISTICS_NUM; i++)
        vals[i] = Value(block, i);
    // Not initialised, so each field has to be assigned below. A field added to the struct without
    // a load here would be printed from an indeterminate value once the formatter shows it.
    QN_LINK_CHECK_COUNTS checks;
    checks.NotPeerDrop = g_ConnTunnelStats.rx_link_not_peer_drop.load(std::memory_order_relaxed);
    checks.ReqLimitDrop = g_ConnTunnelStats.rx_link_req_limit_drop.load(std::memory_order_relaxed);
    checks.KaLimitDrop = g_ConnTunnelStats.rx_conn_ka_limit_drop.load(std::memory_order_relaxed);
    checks.UnaskedReplyDrop = g_ConnTunnelStats.rx_link_unasked_reply_drop.load(std::memory_order_relaxed);
    checks.UnaskedKaDrop = g_ConnTunnelStats.rx_conn_unasked_ka_drop.load(std::memory_order_relaxed);
    checks.UnbelievedDrop = g_ConnTunnelStats.rx_link_unbelieved_drop.load(std::memory_order_relaxed);
    checks.ConnUnbelievedDrop = g_ConnTunnelStats.rx_conn_unbelieved_drop.load(std::memory_order_relaxed);
    return QN_StatisticsValuesToStr(vals, Buf, Size, &checks);
}
