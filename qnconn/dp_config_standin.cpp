// The datapath configuration commands (dispatch module 3) in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/base/module_standin.h"

QN_MODULE_STANDIN(QN_DpConfigInit, QN_DpConfigExit)
