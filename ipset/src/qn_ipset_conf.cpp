// The set configuration record: one QN_CONF_IPSET run under one operation code, from IMC module
// 7 or from a parsed text command, with the IMC handler that unpacks a request and builds its
// reply.
#include <arpa/inet.h>
#include <string.h>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_safe_str.h"

namespace {

bool NameSet(const char *Name)
{
    return Name[0] != '\0';
}

// The record's name, or -EINVAL when it fills all 64 bytes without an end.
int NameLen(const char *Name, size_t *Len)
{
    // The scan is bounded by the field size, so a record without a terminator is never read past
    // its end. A 63-character name gives 63 and is accepted; 64 bytes with no NUL give 64 and are
    // refused. Len is left untouched on failure, so callers set it beforehand.
    size_t n = strnlen(Name, QN_IPSET_NAME_LEN);
    if (n >= QN_IPSET_NAME_LEN)
        return -EINVAL;
    *Len = n;
    return 0;
}

// Conf->Name must be NUL-terminated within its field, because the log lines print it with a plain
// %s. QN_IPSetConfig ensures this by calling here only after NameLen has succeeded.
int _QN_IPSetCreateConfig(const QN_CONF_IPSET *Conf, size_t Len)
{
    const QN_CONF_IPSET_CREATE_PARAM &p = Conf->CreateParam;
    if (p.Type >= __QN_IPSET_TYPE_MAX) {
        QN_IPSET_WARN("IPSet configuration failed (invalid ipset type): %u.", p.Type);
        return -EINVAL;
    }
    int ret = QN_IPSetCreate(Conf->Name, Len, p.Type, p.Size);
    if (ret != 0)
        QN_IPSET_WARN("IPSet configuration failed in set create: err=%d, setname=%s, settype=%u", ret, Conf->Name,
                      p.Type);
    return ret;
}

// Handles the operations that need a second name. OpType picks rename or move, and any other value
// is taken as a diff, so the caller must pass only those three. The result of the chosen call is
// returned unchanged.
int _QN_IPSetAdvancedOpConfig(const QN_CONF_IPSET *Conf, size_t Len, uint8_t OpType)
{
    const QN_CONF_IPSET_ADVANCED_OP_PARAM &p = Conf->AdOpParam;
    // This copy serves the empty check and the log lines; the set calls below get p.Name with its
    // measured length.
    char target[QN_IPSET_NAME_LEN];
    QN_SafeStrCopy(target, sizeof(target), p.Name);
    if (!NameSet(target)) {
        QN_IPSET_WARN("IPSet advanced operation configuration failed (target ipset name is NULL).");
        return -EINVAL;
    }
    // Measured on the record and not on the copy, since the copy can't show that the field had no
    // terminator.
    size_t targetLen = strnlen(p.Name, QN_IPSET_NAME_LEN);
    if (targetLen >= QN_IPSET_NAME_LEN)
        return -EINVAL;
    int ret;
    if (OpType == QN_CONF_IPSET_OP_TYPE_RENAME) {
        ret = QN_IPSetRenameByName(Conf->Name, Len, p.Name, targetLen);
        if (ret != 0)
            QN_IPSET_WARN("IPSet advanced operation configuration failed in set rename: err=%d, setname=%s, "
                          "newsetname=%s.",
                          ret, Conf->Name, target);
    } else if (OpType == QN_CONF_IPSET_OP_TYPE_MOVE) {
        ret = QN_IPSetMoveByName(Conf->Name, Len, p.Name, targetLen);
        if (ret != 0)
            QN_IPSET_WARN("IPSet advanced operation configuration failed in set move: err=%d, setname=%s, "
                          "targetsetname=%s.",
                          ret, Conf->Name, target);
    } else {
        char path[QN_IPSET_FILE_PATH_LEN];
        size_t pathLen = strnlen(p.FilePath, QN_IPSET_FILE_PATH_LEN);
        // An empty path and one that fills its field without a NUL are refused alike. Passing this
        // check also means that pathLen + 1 bytes, terminator included, fit in path.
        if (pathLen == 0 || pathLen >= QN_IPSET_FILE_PATH_LEN) {
            QN_IPSET_WARN("IPSet advanced operation configuration failed (target filepath name is NULL).");
            return -EINVAL;
        }
        memcpy(path, p.FilePath, pathLen + 1);
        ret = QN_IPSetDiffByName(Conf->Name, static_cast<uint32_t>(Len), p.Name, static_cast<uint32_t>(targetLen), path,
                                 static_cast<uint32_t>(pathLen));
        if (ret != 0)
            QN_IPSET_WARN("IPSet advanced operation configuration failed in set diff: err=%d, setname=%s, "
                          "diffsetname=%s, filepath=%s.",
                          ret, Conf->Name, target, path);
    }
    return ret;
}

// Any OpType other than ADD_ENTRY deletes. Adding an entry that is already present still returns
// -EEXIST, only without a log line; _QN_IPSetImcConfFunc later turns that into success.
int _QN_IPSetEntryAddOrDelConfig(const QN_CONF_IPSET *Conf, size_t Len, uint8_t OpType)
{
    bool add = OpType == QN_CONF_IPSET_OP_TYPE_ADD_ENTRY;
    int ret = add ? QN_IPSetAddByName(Conf->Name, Len, &Conf->Entry) : QN_IPSetDelByName(Conf->Name, Len, &Conf->Entry);
    if (ret != 0 && !(add && ret == -EEXIST)) {
        char text[64];
        // The log text is best effort. An entry that needs 64 characters or more, such as a
        // network with a long domain, makes the conversion fail and is logged as an empty string,
        // while ret keeps the error of the set call.
        if (_QN_IPSetEntryToString(text, sizeof(text), &Conf->Entry) < 0)
            text[0] = '\0';
        QN_IPSET_WARN("IPSet entry operation configuration failed in set %s: err=%d, setname=%s, entry=%s.",
                      add ? "add" : "del", ret, Conf->Name, text);
    }
    return ret;
}

int _QN_IPSetEntryTest(const QN_CONF_IPSET *Conf, size_t Len)
{
    // Zero-initialised so that any option not copied below is off.
    QN_CONF_IPSET_QUERY_OPTION opt{};
    opt.IgnoreTimeOut = Conf->Entry.QueryOption.IgnoreTimeOut;
    opt.IsStrict = Conf->Entry.QueryOption.IsStrict;
    int ret = QN_IPSetQueryByName(Conf->Name, Len, &Conf->Entry, &opt, nullptr);
    // -ENOENT is handed back without a warning, as an ordinary answer to a test; QN_IPSetConfig
    // makes the same exception.
    if (ret != 0 && ret != -ENOENT) {
        char text[64];
        if (_QN_IPSetEntryToString(text, sizeof(text), &Conf->Entry) < 0)
            text[0] = '\0';
        QN_IPSET_WARN("IPSet entry query failed in set test: err=%d, setname=%s, entry=%s.", ret, Conf->Name, text);
    }
    return ret;
}

// Any IpType other than IPv4 is formatted as IPv6.
int FormatAddr(char *Buf, size_t Size, uint8_t IpType, const QN_CONF_IPSET_ADDR &Addr)
{
    if (IpType == QN_IN_ADDR_TYPE_IPV4) {
        // The IPv4 address is held in host order, while the formatter is given network order. For
        // example 0x0A000001 becomes the bytes 0a 00 00 01 and prints as 10.0.0.1. The IPv6
        // address is passed as stored.
        uint32_t be = htonl(Addr.Ip);
        return static_cast<int>(QN_SafeStrFormatIpAddr(Buf, static_cast<uint32_t>(Size), QN_IN_ADDR_TYPE_IPV4, &be));
    }
    return static_cast<int>(QN_SafeStrFormatIpAddr(Buf, static_cast<uint32_t>(Size), QN_IN_ADDR_TYPE_IPV6, &Addr.Ip6));
}

} // namespace

// Builds the text in a local buffer first and copies it out only when it fits whole. Returns the
// length without the terminator, -EINVAL for an unknown entry type (Buf is then untouched), or
// -EOVERFLOW when Buf is null or too small.
int _QN_IPSetEntryToString(char *Buf, size_t BufSize, const QN_CONF_IPSET_ENTRY *Entry)
{
    // The longest form, a NET_EXT entry with all three ids and a 255-character domain, stays under
    // 400 characters. Check this size again when adding a field.
    char text[512];
    // FormatAddr's result is not checked, so the buffer starts as an empty string and %s finds a
    // terminator even if nothing was written.
    char addr[48] = "";
    char *out = text;
    char *end = text + sizeof(text);
    switch (Entry->EntryType) {
    case QN_CONF_IPSET_ENTRY_TYPE_IP:
        FormatAddr(addr, sizeof(addr), Entry->IpEntry.IpType, Entry->IpEntry.Addr);
        out = QN_SEPrintf(out, end, "%s", addr);
        break;
    case QN_CONF_IPSET_ENTRY_TYPE_PORT:
        out = QN_SEPrintf(out, end, "%u", Entry->PortEntry.Port);
        break;
    case QN_CONF_IPSET_ENTRY_TYPE_IP_PORT:
        FormatAddr(addr, sizeof(addr), Entry->IpPortEntry.IpType, Entry->IpPortEntry.Addr);
        out = QN_SEPrintf(out, end, "%s, %u", addr, Entry->IpPortEntry.Port);
        break;
    case QN_CONF_IPSET_ENTRY_TYPE_NET:
    case QN_CONF_IPSET_ENTRY_TYPE_NET_EXT: {
        // Plain NET entries are read through NetExtEntry as well, so only the address type,
        // address and mask may be used before the NET_EXT check below.
        const QN_CONF_IPSET_ENTRY_NET_EXT &n = Entry->NetExtEntry;
        FormatAddr(addr, sizeof(addr), n.IpType, n.Addr);
        out = QN_SEPrintf(out, end, "%s", addr);
        if (n.Mask != (n.IpType == QN_IN_ADDR_TYPE_IPV4 ? 32 : 128))
            out = QN_SEPrintf(out, end, "/%u", n.Mask);
        if (Entry->EntryType == QN_CONF_IPSET_ENTRY_TYPE_NET_EXT) {
            // An id of 0 counts as not set and is omitted.
            if (Entry->OrchDomainSetId != 0)
                out = QN_SEPrintf(out, end, " orchdomainsetid=%u", Entry->OrchDomainSetId);
            if (Entry->OrchIpSetId != 0)
                out = QN_SEPrintf(out, end, " orchipsetid=%u", Entry->OrchIpSetId);
            if (Entry->OrchAppId != 0)
                out = QN_SEPrintf(out, end, " orchappid=%u", Entry->OrchAppId);
            // Ext.Type tells which member of Ext is valid, so at most one of policyid and domain
            // is printed.
            if (n.Ext.Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID)
                out = QN_SEPrintf(out, end, " policyid=%u", n.Ext.PolicyId);
            else if (n.Ext.Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN)
                out = QN_SEPrintf(out, end, " domain=%.255s", n.Ext.Domain);
        }
        break;
    }
    case QN_CONF_IPSET_ENTRY_TYPE_MAC: {
        const uint8_t *m = Entry->MacEntry.Mac;
        out = QN_SEPrintf(out, end, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        break;
    }
    case QN_CONF_IPSET_ENTRY_TYPE_SUBSET:
        // The precision stops the read after 63 characters even if the name has no terminator.
        out = QN_SEPrintf(out, end, "%.63s", Entry->SubSetEntry.Name);
        break;
    default:
        QN_IPSET_WARN("Invalid entry type: %u.", Entry->EntryType);
        return -EINVAL;
    }
    size_t len = static_cast<size_t>(out - text);
    // The terminator needs a byte too: a 10-character text needs a BufSize of at least 11. On
    // overflow a non-empty buffer still receives a shortened copy, so callers must go by the
    // return value and not by the content.
    if (Buf == nullptr || len >= BufSize) {
        if (Buf != nullptr && BufSize > 0)
            QN_SafeStrCopy(Buf, static_cast<uint32_t>(BufSize), text);
        QN_IPSET_WARN("Entry string buffer is overflow: entryStr=%s buffersize=%zu.", text, BufSize);
        return -EOVERFLOW;
    }
    memcpy(Buf, text, len + 1);
    return static_cast<int>(len);
}

// Appends one record to Msg: the size of the set array, then the number of sets in use. A null Msg
// and a message without enough room both give -ENOMEM.
int QN_IPSetGetSetNum(QN_FLEXIBLE_MSG *Msg)
{
    QN_STATUS_IPSET_SET_NUM num{QN_IPSetArrSizeGet(), QN_IPSetUseNumGet()};
    if (Msg == nullptr || QN_FlexMsgSafeSetData(Msg, &num, sizeof(num)) != 0) {
        QN_IPSET_WARN("Failed to get ipset setnum. flexmsg is not enough.");
        return -ENOMEM;
    }
    return 0;
}

// Runs one operation and returns 0 or a negative errno. Msg may be null except for the GET
// operations, which write their result into it. -EEXIST from an add is passed on, so the caller
// decides whether it is an error.
int QN_IPSetConfig(const QN_CONF_IPSET *Conf, uint8_t OpType, QN_FLEXIBLE_MSG *Msg)
{
    if (Conf == nullptr) {
        QN_IPSET_WARN("IPSet configuration failed (QN_CONF_IPSET is NULL pointer).");
        return -EINVAL;
    }
    if (!NameSet(Conf->Name)) {
        QN_IPSET_WARN("IPSet configuration failed (ipset name is NULL).");
        return -EINVAL;
    }
    if (OpType > QN_CONF_IPSET_OP_TYPE_GET_ENTRY_NUM) {
        // The name has not been checked for a terminator at this point, hence the bounded %.63s.
        QN_IPSET_WARN("IPSet configuration failed (invalid operation type): err=%d, setname=%.63s.", 0, Conf->Name);
        return -EINVAL;
    }
    size_t len = 0;
    // An unterminated name is not refused here but in each case that needs the measured length.
    // The entry listing takes the whole record, and the version and entry count cases pass the
    // field size instead.
    bool named = NameLen(Conf->Name, &len) == 0;
    // A printable copy of the name for the log lines.
    char name[QN_IPSET_NAME_LEN];
    QN_SafeStrCopy(name, sizeof(name), Conf->Name);
    int ret = 0;
    switch (OpType) {
    case QN_CONF_IPSET_OP_TYPE_CREATE:
        ret = named ? _QN_IPSetCreateConfig(Conf, len) : -EINVAL;
        if (ret != 0)
            QN_IPSET_WARN("IPSet configuration failed in set create config: err=%d, setname=%s.", ret, name);
        break;
    case QN_CONF_IPSET_OP_TYPE_DESTROY: {
        uint8_t flag = QN_ConfIpsetRecurFlag(&Conf->DestroyParam);
        ret = named ? QN_IPSetDestroyByName(Conf->Name, len, flag) : -EINVAL;
        // The barrier waits for RCU callbacks already queued, so any that the destroy queued have
        // run before success is reported. A failed destroy skips the wait.
        if (ret == 0)
            QN_RcuBarrier();
        else
            QN_IPSET_WARN("IPSet configuration failed in set destroy: err=%d, setname=%s, recurflag=%u.", ret, name,
                          flag);
        break;
    }
    case QN_CONF_IPSET_OP_TYPE_FLUSH:
        ret = named ? QN_IPSetFlushByName(Conf->Name, len) : -EINVAL;
        if (ret != 0)
            QN_IPSET_WARN("IPSet configuration failed in set flush: err=%d, setname=%s.", ret, name);
        break;
    case QN_CONF_IPSET_OP_TYPE_RENAME:
    case QN_CONF_IPSET_OP_TYPE_MOVE:
    case QN_CONF_IPSET_OP_TYPE_DIFF:
        ret = named ? _QN_IPSetAdvancedOpConfig(Conf, len, OpType) : -EINVAL;
        if (ret != 0)
            QN_IPSET_WARN("IPSet configuration failed in advanced set operation config: err=%d, setname=%s.", ret,
                          name);
        break;
    case QN_CONF_IPSET_OP_TYPE_ADD_ENTRY:
    case QN_CONF_IPSET_OP_TYPE_DEL_ENTRY:
        ret = named ? _QN_IPSetEntryAddOrDelConfig(Conf, len, OpType) : -EINVAL;
        if (ret != 0 && !(ret == -EEXIST && OpType == QN_CONF_IPSET_OP_TYPE_ADD_ENTRY))
            QN_IPSET_WARN("IPSet configuration failed in set entry config: err=%d, setname=%s.", ret, name);
        break;
    case QN_CONF_IPSET_OP_TYPE_TEST_ENTRY:
        ret = named ? _QN_IPSetEntryTest(Conf, len) : -EINVAL;
        if (ret != 0 && ret != -ENOENT)
            QN_IPSET_WARN("IPSet configuration failed in test entry: err=%d, setname=%s.", ret, name);
        break;
    case QN_CONF_IPSET_OP_TYPE_GET_ENTRIES:
        if (Msg == nullptr) {
            QN_IPSET_WARN("Failed to get IPset Entrys. FlexMsg is NULL.");
            return -EINVAL;
        }
        ret = _QN_IpsetGetEntry(Conf, Msg);
        if (ret != 0)
            QN_IPSET_WARN("Failed to get IPset Entrys(ipset:%s, err:%d)\n.", name, ret);
        break;
    case QN_CONF_IPSET_OP_TYPE_GET_VERSION:
        if (Msg == nullptr) {
            QN_IPSET_WARN("Failed to get IPset Version. FlexMsg is NULL.");
            return -EINVAL;
        }
        ret = _QN_IPSetGetVersionByName(Conf->Name, QN_IPSET_NAME_LEN, Msg);
        if (ret != 0)
            QN_IPSET_WARN("IPSet configuration failed in get version config: err=%d, setname=%s.", ret, name);
        break;
    case QN_CONF_IPSET_OP_TYPE_SET_VERSION:
        ret = _QN_IPSetSetVersionByName(Conf->Name, QN_IPSET_NAME_LEN, Conf->Version);
        if (ret != 0)
            QN_IPSET_WARN("IPSet configuration failed in set version config: err=%d, setname=%s.", ret, name);
        break;
    case QN_CONF_IPSET_OP_TYPE_GET_ENTRY_NUM:
        ret = Msg != nullptr ? QN_IPSetGetEntryNumByName(Conf->Name, QN_IPSET_NAME_LEN, Msg) : -EINVAL;
        if (ret != 0)
            QN_IPSET_WARN("IPSet configuration failed in  get entry num config: err=%d, setname=%s.", ret, name);
        break;
    // GET_SET_NUM has no case here because _QN_IPSetImcConfFunc sends it to QN_IPSetGetSetNum.
    default:
        ret = -EINVAL;
        break;
    }
    // Positive results count as success: 3 becomes 0, while -ENOENT stays as it is.
    return ret > 0 ? 0 : ret;
}

// Request and reply share Msg, so everything needed from the request is copied to locals before
// the reply header is started.
QN_ERR_T _QN_IPSetImcConfFunc(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    uint16_t op = hdr->OpType;
    uint64_t payload = hdr->PayloadBytes;
    // Checked while op still has its 16 bits; QN_IPSetConfig takes 8, and a cast alone would turn
    // 257 into 1.
    if (op >= __QN_CONF_IPSET_OP_TYPE_MAX) {
        QN_IPSET_WARN("Invalid ipset operation from Imc: %u.", op);
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    // Both the length claimed in the header and the bytes actually held in Msg must cover a full
    // record. This applies to GET_SET_NUM too, although it doesn't use the record.
    if (payload < sizeof(QN_CONF_IPSET) || Msg->Pos < QN_IMC_HDR_LEN + sizeof(QN_CONF_IPSET)) {
        QN_IPSET_WARN("The length of payload is less than QN_CONF_IPSET: %lu, %zu.",
                      static_cast<unsigned long>(payload), sizeof(QN_CONF_IPSET));
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    QN_CONF_IPSET conf;
    memcpy(&conf, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(conf));
    // The success header comes first so that the operations can append their data behind it.
    QN_ImcReplyInitHdr(Msg, 0);
    int ret = op == QN_CONF_IPSET_OP_TYPE_GET_SET_NUM ? QN_IPSetGetSetNum(Msg)
                                                      : QN_IPSetConfig(&conf, static_cast<uint8_t>(op), Msg);
    // An entry that is present already is what the add asked for; any other -17 (a create over a
    // set of another type, a rename onto a taken name) is a refusal and answered as one.
    if (ret == -EEXIST && op == QN_CONF_IPSET_OP_TYPE_ADD_ENTRY)
        ret = 0;
    // The header is started again with the error code, replacing the success header written before
    // the operation ran.
    if (ret < 0) {
        QN_ImcReplyInitHdr(Msg, ret);
        return ret;
    }
    // The reply length is what lies beyond the header, so an operation that appended nothing
    // answers with length 0.
    QN_ImcSetReplyHdr(Msg, 0, Msg->Pos - QN_IMC_HDR_LEN);
    return 0;
}

// Requests can arrive as soon as this succeeds. A registration failure is returned to the caller;
// QN_IPSetImcConfExit undoes the registration.
int QN_IPSetImcConfInit(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_IPSET, _QN_IPSetImcConfFunc);
}

void QN_IPSetImcConfExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_IPSET);
}
