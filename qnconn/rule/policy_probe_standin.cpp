// The policy probe table and its IMC module 23 in their least form.
// Replaced by the module itself.
#include "qnconn/rule/qn_rule.h"
#include "qnconn/base/module_standin.h"

QN_MODULE_STANDIN(QN_PolicyProbeInit, QN_PolicyProbeExit)

QN_MODULE_STANDIN(QN_PolicyProbeImcConfInit, QN_PolicyProbeImcConfExit)
