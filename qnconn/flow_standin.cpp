// The flow table and its IMC module 11 in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

QN_MODULE_STANDIN(QN_FlowInit, QN_FlowExit)

QN_MODULE_STANDIN(QN_FlowImcConfInit, QN_FlowImcConfExit)
