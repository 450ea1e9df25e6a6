// The link and link-address tasks of the controller (categories 4 and 5): methods 1 and 2 add or
// update, 3 deletes, others are refused; a missing list is -22. 0 or a negative errno value.
#ifndef QN_LINK_CONFIG_H
#define QN_LINK_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"

int32_t QN_ConfigLinkIpTable(LinkIpTableItem **List, size_t Count, uint32_t Method);
int32_t QN_ConfigLink(LinkItem **List, size_t Count, uint32_t Method);

// Registers categories 4 and 5.
void QN_LinkConfRegister(void);

#endif
