// The engine settings commands in their least form.
// Replaced by the module itself.
#include "qnconn/qos/qn_engine.h"
#include "qnconn/base/module_standin.h"

QN_MODULE_STANDIN(QN_EngineConfigInit, QN_EngineConfigExit)
