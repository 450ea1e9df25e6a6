// What the parts of the access-name module share: allocation, the checks of names and ids, the
// domain hash, and the entry steps that run with the slot lock held (_NL).
#ifndef QN_ACS_NAME_INTERNAL_H
#define QN_ACS_NAME_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/acsname/acs_name.h"
#include "qnconn/acsname/acs_name_log.h"

void *QN_AcsNameBufVmemAlloc(size_t Size);
void QN_AcsNameBufVmemFree(void *Ptr);
void *QN_AcsNameMemAlloc(size_t Size);
void QN_AcsNameMemFree(void *Ptr);

// 0 for a non-null text of 0 < Len < Limit characters, else -EINVAL.
int _QN_AcsnBufCheck(const char *Buf, size_t Len, size_t Limit);
// 'A' to 'Z' become 'a' to 'z' in the first 256 characters.
void _QN_AcsnDomainTransform(char *Domain, size_t Len);
uint32_t _QN_AcsNameHashKeyCacul(const char *Domain, size_t Len, uint8_t HashBit);
uint8_t _QN_AcsLog2(uint32_t DomainSize);

// The slot of Id when Id names a used slot (table lock held), else null.
QN_ACSNAME *_QN_AcsNameSlotUsed_NL(uint32_t Id);
// Prefix length brought into range: 0 with a non-zero address, or too long, becomes the full length.
uint8_t _QN_AcsNameNormMask(const QN_IP_TYPE_ADDR *Ip, uint8_t Mask);
void _QN_AcsNameFreeDomainNode(QN_ACSNAME_DOMAIN_NODE *Node);

int _QN_AcsNameAddAcsDomainEntry_NL(QN_ACSNAME *Slot, const char *Text, size_t Len, uint64_t Timeout,
                                    uint32_t OrchDomainSetId, uint32_t OrchAppId);
int _QN_AcsNameDelAcsDomainEntry_NL(QN_ACSNAME *Slot, const char *Text, size_t Len);
int _QN_AcsNameAddAcsIpEntryByString_NL(QN_ACSNAME *Slot, const char *Text, size_t Len, uint32_t OrchIpSetId,
                                        uint32_t OrchAppId);
int _QN_AcsNameAddAcsIpEntry_NL(QN_ACSNAME *Slot, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask, uint32_t OrchIpSetId,
                                uint32_t OrchAppId);
int _QN_AcsNameDelAcsIpEntryByString_NL(QN_ACSNAME *Slot, const char *Text, size_t Len);
int _QN_AcsNameDelAcsIpEntry_NL(QN_ACSNAME *Slot, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask);

// Frees every domain and IP node of a slot and zeroes its counts.
void _QN_AcsNameFlushAcsEntry_NL(QN_ACSNAME *Slot);
int _QN_AcsNameFlushAcsEntry(uint32_t Id);
// 0 when the slot lists the prefix and its set holds it (slot lock held for reading).
int _QN_AcsNameConfirmIP_NL(QN_ACSNAME *Slot, const QN_IP_TYPE_ADDR *Ip, uint8_t Mask);

// The record's name: its length up to 64 characters (-EINVAL for none or 64 without an end).
int _QN_AcsNameConfName(const QN_CONF_ACS *Conf, size_t *Len);

#endif
