// The tables of the store that keep their interface but are not stored in this system: writes
// answer 0, reads no list, tests false, without touching the file.
#include "librtc/rtc_sqlite.h"

int QN_SqliteRuleConfAdd(uint8_t, uint32_t, uint32_t, const char *, QN_SQL_CONF_TBL)
{
    return 0;
}

int QN_SqliteRuleConfDel(uint8_t, uint32_t, uint32_t, QN_SQL_CONF_TBL)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetRuleConf(QN_SQL_CONF_TBL)
{
    return nullptr;
}

int QN_SqliteLanConfOp(uint16_t, const char *, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetLanConf(void)
{
    return nullptr;
}

int QN_SqliteLinkConfOp(uint8_t, uint32_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetLinkConf(void)
{
    return nullptr;
}

int QN_SqliteLinkIpConfOp(uint8_t, uint32_t, uint32_t, uint8_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetLinkIpConf(void)
{
    return nullptr;
}

int QN_SqliteConnConfOp(uint8_t, uint8_t, uint32_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetConnConf(void)
{
    return nullptr;
}

int QN_SqliteGetSingleConnConf(uint8_t, uint8_t, uint32_t, QN_CONF_CONN *)
{
    return 0;
}

int QN_SqliteDupConnConfOp(const uint32_t *, size_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetDupConnConf(void)
{
    return nullptr;
}

int QN_SqliteGetSingleDupConnConf(const uint32_t *, uint32_t *, QN_CONF_CONN *)
{
    return 0;
}

int QN_SqliteRateLimitConfOp(uint32_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetRateLimitConf(void)
{
    return nullptr;
}

int QN_SqliteWanConfOp(uint8_t, const char *, uint8_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetWanConf(void)
{
    return nullptr;
}

int QN_SqliteWanSubIfConfOp(uint8_t, const char *, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetWanSubIfConf(void)
{
    return nullptr;
}

int QN_SqliteShaperConfOp(uint8_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetShaperConf(void)
{
    return nullptr;
}

int QN_SqliteDpGlobalArgConfOp(uint16_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetDpGlobalArgConf(void)
{
    return nullptr;
}

int QN_SqliteDnsMasqConfOp(BOOL, const char *, QN_SQL_CONF_OP, QN_SQL_CONF_TBL)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetDnsMasqConf(QN_SQL_CONF_TBL)
{
    return nullptr;
}

int QN_SqliteIpsecServiceConfOp(BOOL, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

int QN_SqliteGetIpsecServiceConf(char *, size_t)
{
    return 0;
}

int QN_SqliteVSwitchConfOp(const char *, QN_SQL_CONF_TBL, QN_SQL_CONF_OP, int32_t)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetVSwitchContent(QN_SQL_CONF_TBL)
{
    return nullptr;
}

int QN_SqliteEngineCreateTable(void)
{
    return 0;
}

int QN_SqliteEngineConfOp(uint8_t, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetEngineConf(void)
{
    return nullptr;
}

int QN_SqliteIpsetConfOp(const char *, uint8_t, uint32_t, uint32_t, const QN_IPSET_PERSIST_CONTENT_CONF *,
                         QN_SQL_CONF_OP)
{
    return 0;
}

int QN_SqliteIpsetTblConfOp(const QN_IPSET_CONTENT_CONF *, const char *, QN_SQL_CONF_OP)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetIpsetConf(void)
{
    return nullptr;
}

int QN_SqliteGetIpsetByName(const char *, QN_IPSET_PERSIST_CONF *)
{
    return 0;
}

int QN_SqliteSetIpsetContent(const char *, const QN_IPSET_PERSIST_CONTENT_CONF *)
{
    return 0;
}

QN_PersistentConfList *QN_SqliteGetIpsetConfTblByName(const char *)
{
    return nullptr;
}

int QN_SqliteCreateContentTbl(const char *, QN_SQL_CONF_DB)
{
    return 0;
}

int QN_SqliteTblDestory(const char *, QN_SQL_CONF_DB)
{
    return 0;
}

int QN_SqliteTblClear(const char *, QN_SQL_CONF_DB)
{
    return 0;
}

BOOL QN_SqliteItemIsExistInTblText(const char *, const char *, const char *, QN_SQL_CONF_DB)
{
    return FALSE;
}
