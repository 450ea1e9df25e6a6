// Control entry points of tunnel connections and links.
#include "qnconn/conn/qn_conn_ctl.h"

#include <string.h>

#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_link.h"

// The lock is held over a whole add, recreate, key update, delete or path change, so a second
// request cannot slip between the lookups of a recreate and the change they feed. Adding a link
// does not take it.
std::mutex g_ConAddDelMutex;

int QN_CtlConnAdd(QN_CONF_CONN *Conf, QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack)
{
    // Taken off the left-over table before the add runs, even when the add then fails.
    if (QN_DpFullConfigOps()->IsRunning()) {
        QN_ConnTempIdTableDel(Conf->IdWord);
        if (Buddy != nullptr)
            QN_ConnTempIdTableDel(Buddy->IdWord);
    }
    if (Ack != nullptr) {
        // The bit is cleared before it is set, so a reused acknowledgement cannot keep an old
        // answer. It reflects Conf alone and is written before the outcome is known.
        Ack->Flags = static_cast<uint8_t>(Ack->Flags & ~QN_CONF_ACK_NEW_PERSISTENT);
        if ((Conf->Flags & QN_CONF_CONN_PERSISTENT) != 0)
            Ack->Flags |= QN_CONF_ACK_NEW_PERSISTENT;
    }
    int ret;
    {
        std::lock_guard<std::mutex> g(g_ConAddDelMutex);
        // Recreate wins when a record carries both the recreate and the key update flag.
        if ((Conf->Flags & QN_CONF_CONN_RECREATE) != 0) {
            const uint8_t probe = QN_ConnNextProbeTimeout(Conf->IdWord);
            // Zero means there is no value to carry over, so the record keeps its own timeout.
            if (probe != 0) {
                Conf->ProbeTimeout = probe;
                if (Buddy != nullptr)
                    Buddy->ProbeTimeout = probe;
            }
            const uint8_t clearDf = QN_ConnGetClearDFFlag(Conf->IdWord);
            // The ignored-report mark survives a recreate when the clear-DF setting stays as it
            // was. With clearDf 1 and a record without the flag, same is false and both records
            // lose the mark.
            const bool same = clearDf == ((Conf->Flags2 & QN_CONF_CONN_CLEAR_DF) != 0 ? 1 : 0);
            const bool report = same && QN_ConnGetReportPmtuIgnored(Conf->IdWord) != 0;
            for (QN_CONF_CONN *c : {Conf, Buddy}) {
                if (c == nullptr)
                    continue;
                c->Flags2 = static_cast<uint8_t>(c->Flags2 & ~QN_CONF_CONN_REPORT_PMTU_IGNORED);
                if (report)
                    c->Flags2 |= QN_CONF_CONN_REPORT_PMTU_IGNORED;
            }
            ret = QN_ConnRecreate(Conf, Buddy, Ack);
        } else if ((Conf->Flags3 & QN_CONF_CONN_KEY_UPDATE) != 0) {
            ret = QN_ConnUpdateCryptoKey(Conf);
            if (ret == 0 && Buddy != nullptr)
                ret = QN_ConnUpdateCryptoKey(Buddy);
        } else {
            ret = QN_ConnAdd(Conf, Buddy, Ack);
        }
    }
    // An outdated command counts as done for the caller, whichever branch met it.
    return ret == QN_ERR_OLD_CMD ? 0 : ret;
}

int QN_CtlConnDelete(QN_CONF_CONN *Conf, QN_CONF_ACK *Ack)
{
    std::lock_guard<std::mutex> g(g_ConAddDelMutex);
    return QN_ConnDelete(Conf, Ack);
}

int QN_CtlConnDeleteById(uint32_t ConnId)
{
    QN_CONF_CONN conf;
    memset(&conf, 0, sizeof(conf));
    conf.IdWord = ConnId;
    conf.TimeStamp = ~0ULL; // no connection is newer than this request
    std::lock_guard<std::mutex> g(g_ConAddDelMutex);
    return QN_ConnDelete(&conf, nullptr);
}

int QN_CtlConnPathChg(QN_CONF_LINK_PATH *Path)
{
    std::lock_guard<std::mutex> g(g_ConAddDelMutex);
    return QN_ConnPathChg(Path);
}

int QN_CtlLinkAdd(uint8_t NetId, const QN_CONF_LINK *Conf, uint8_t *Ack)
{
    if (QN_DpFullConfigOps()->IsRunning())
        QN_LinkTempIdTableDel(QN_ConfLinkId(Conf));
    return QN_LinkAdd(NetId, Conf, Ack);
}
