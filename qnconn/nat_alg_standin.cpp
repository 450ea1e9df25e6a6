// The expectation table and payload NAT of the application gateways in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

QN_MODULE_STANDIN(QN_ExpFlowInit, QN_ExpFlowExit)

QN_MODULE_STANDIN(QN_PayLoadNatInit, QN_PayLoadNatExit)
