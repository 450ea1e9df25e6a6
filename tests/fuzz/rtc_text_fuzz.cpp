// The command client's text readers on arbitrary texts. Input: [0] selects the reader (entry
// list, difference, tunnel dump, settings text, /proc tunnel table, /proc cmd file), the rest is
// the text.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "librtc/linuxRtcConfigIpset.h"
#include "librtc/linuxRtcConfigLttTunnel.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/linuxRtcLttTunnel.h"
#include "librtc/linuxRtcProcLttTunnel.h"
#include "librtc/rtc_mem.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

// Walks the ring until it is back at the head, so an empty list gives 0. The cases below hold it
// against the count a reader reports.
uint32_t Count(QN_LIST_HEAD *Head)
{
    uint32_t n = 0;
    for (QN_LIST_HEAD *p = Head->next; p != Head; p = p->next)
        n++;
    return n;
}

// A node's prefix never exceeds its address family's.
void CheckNodes(QN_LIST_HEAD *Head)
{
    // Type 0 is held to 32 and type 1 to 128: a mask of 33 passes with type 1 only, and any other
    // type fails whatever its mask.
    QN_RTCIPMaskStrNode *n;
    QN_ListForEachEntry(n, Head, List)
        qnfuzz::Check(n->IpMask.IpType <= 1 && n->IpMask.Mask <= (n->IpMask.IpType == 0 ? 32 : 128));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool setup = false;
    if (!setup) {
        setup = true;
        QN_FuzzQuietStdout();
        QN_LibrtcMemModuleRegister();
    }
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str(); // the readers take text up to its first NUL
    switch (data[0] % 6) {
    case 0: {
        QN_LIST_HEAD head;
        QN_InitListHead(&head);
        QN_RTC_IPSET_LIST_READ read = {"a", 1, &head, 0, 0, 0};
        size_t pos = 0;
        // Only text that ends in a newline is handed over. For "x\ny" the reader is called once,
        // with "x", and the tail "y" is dropped. The loop also stops as soon as the reader sets
        // Done.
        for (size_t eol; !read.Done && (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1) {
            // The newline becomes the line's terminator, so the end pointer passed next points at
            // a NUL.
            text[eol] = '\0';
            qnfuzz::Check(_QN_RTCIpsetListReadLine(&read, &text[pos], &text[eol]) == 0);
        }
        qnfuzz::Check(Count(&head) == read.Count);
        CheckNodes(&head);
        QN_RTCIpsetReleaseEntryList(&head);
        // The head lives on the stack, so the release must leave it a valid empty list besides
        // freeing the nodes.
        qnfuzz::Check(QN_ListEmpty(&head));
        break;
    }
    case 1: {
        QN_LIST_HEAD one, two;
        QN_InitListHead(&one);
        QN_InitListHead(&two);
        // The extra byte takes in the string's own NUL, so the stream has a length of at least 1
        // even for an empty text.
        FILE *fp = fmemopen(&text[0], text.size() + 1, "r");
        if (fp == nullptr)
            return 0;
        // Any text has to be accepted here, the empty one included: a result other than 0 fails
        // the check.
        qnfuzz::Check(_QN_RTCIpsetDiffRead(fp, "a", "b", &one, &two) == 0);
        fclose(fp);
        CheckNodes(&one);
        CheckNodes(&two);
        QN_RTCIpsetReleaseEntryList(&one);
        QN_RTCIpsetReleaseEntryList(&two);
        break;
    }
    case 2: {
        QN_LIST_HEAD head;
        QN_InitListHead(&head);
        int32_t count = 0;
        int rc = _QN_RTCLttTunnelDumpParse(&text[0], &head, &count);
        // The count must match after a failed parse too, since nodes linked before the error stay
        // on the list and are freed below.
        qnfuzz::Check(rc <= 0 && static_cast<uint32_t>(count) == Count(&head));
        QN_RTC_LTT_TUNNEL_INFO *t;
        QN_ListForEachEntry(t, &head, list) qnfuzz::Check(strnlen(t->State, sizeof(t->State)) < sizeof(t->State));
        QN_RTC_LTT_TUNNEL_INFO *n;
        // The loop frees t, so the next node has to be held in n before the body runs.
        QN_ListForEachEntrySafe(t, n, &head, list)
        {
            QN_ListDelInit(&t->list);
            QN_LibrtcMemFree(t);
        }
        break;
    }
    case 3: {
        QN_CONN_CONF_PARAM p = {1, 2};
        int rc = _QN_RTCConnParamParse(text.c_str(), &p);
        // MaxDelayBottom must still read 1 whatever the text says, on success and on the parse
        // error alike.
        qnfuzz::Check((rc == 0 || rc == -QN_RTC_ERROR_BUFF_PARSE) && p.MaxDelayBottom == 1);
        break;
    }
    case 4:
    case 5: {
        // No extra byte here, unlike in case 1. A C library may refuse a length of 0, and then an
        // empty text ends the run with nothing to free.
        FILE *fp = fmemopen(&text[0], text.size(), "r");
        if (fp == nullptr)
            return 0;
        // Both selectors share the stream: a first byte of 10 gives 4 and reads the tunnel table,
        // 11 gives 5 and reads the parameter. The readers must leave the stream open, as it is
        // closed once after both branches.
        if (data[0] % 6 == 4) {
            QN_LIST_HEAD head;
            QN_InitListHead(&head);
            int32_t count = 0;
            int rc = _QN_RTCProcLttTunnelTableRead(fp, &head, &count);
            qnfuzz::Check(rc <= 0 && static_cast<uint32_t>(count) == Count(&head));
            QN_RTC_LTT_TUNNEL_INFO *t, *n;
            QN_ListForEachEntrySafe(t, n, &head, list)
            {
                QN_ListDelInit(&t->list);
                QN_LibrtcMemFree(t);
            }
        } else {
            QN_CONN_CONF_PARAM p = {1, 2};
            int rc = _QN_RTCProcConnParamRead(fp, "cmd", &p);
            qnfuzz::Check(rc <= 0 && p.MaxDelayBottom == 1);
        }
        fclose(fp);
        break;
    }
    }
    return 0;
}
