// Test hooks of the rule engine's IMC stand-in: the six rule tables that IMC module 4 inserts into,
// orders and removes from, with the notes of a full configuration.
#ifndef QN_RULE_IMC_STANDIN_H
#define QN_RULE_IMC_STANDIN_H

#include <stdint.h>

#include <string>

// Registers the handler of IMC module 4: 0 or the registration's failure.
int QN_RuleStandinImcRegister(void);
void QN_RuleStandinImcUnregister(void);
// The next request of operation Op is answered with Code (0 or negative).
void QN_RuleStandinFailNext(uint16_t Op, int32_t Code);
// [{"table":..,"zone":..,"customer":..,"id":..,"local":..,"preid":..,"vpnid":..},...] in table,
// zone and placement order.
std::string QN_RuleStandinDumpJson(void);
void QN_RuleStandinReset(void);

// For the full-configuration stand-in: note every controller rule, remove those not sent again
// since, or forget the notes. Local rules take no part.
void QN_RuleStandinFullConfigNote(void);
void QN_RuleStandinFullConfigRemoveNoted(void);
void QN_RuleStandinFullConfigDropNotes(void);

#endif
