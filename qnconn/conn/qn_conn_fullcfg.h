// The link and connection participants of a full configuration: each keeps the identifiers of
// the objects that existed at the start; an add or update takes its identifier out, and the end
// deletes whatever is left. A stop empties the table and deletes nothing.
#ifndef QN_CONN_FULLCFG_H
#define QN_CONN_FULLCFG_H

#include <stdint.h>

void QN_LinkTempIdTableInit(void);
void QN_LinkTempIdTableExit(void);
int QN_LinkFullConfigStart(void);
void QN_LinkFullConfigEnd(void);
void QN_LinkFullConfigStop(void);
// The caller holds the table lock (the generate walk of the start).
int QN_LinkTempIdTableAdd_NL(uint32_t LinkId);
void QN_LinkTempIdTableDel(uint32_t LinkId);
// Adds the id of every link of the current net; QN_ERR_NONET without its link table.
int QN_LinkGenerateTempIdTable(void);

void QN_ConnTempIdTableInit(void);
void QN_ConnTempIdTableExit(void);
int QN_ConnFullConfigStart(void);
void QN_ConnFullConfigEnd(void);
void QN_ConnFullConfigStop(void);
int QN_ConnTempIdTableAdd_NL(uint32_t ConnId);
void QN_ConnTempIdTableDel(uint32_t ConnId);

// Identifiers still waiting: 0 links, 1 connections.
uint32_t QN_TempIdTableCount(uint8_t Which);

#endif
