// The datapath interface status module (IMC module 24) in its least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/base/module_standin.h"

QN_MODULE_STANDIN(QN_DpIfImcConfInit, QN_DpIfImcConfExit)
