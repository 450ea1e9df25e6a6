// The tunnel connection layer's start and its crypto module in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

QN_MODULE_STANDIN(QN_ConnCryptoModInit, QN_ConnCryptoModExit)

QN_MODULE_STANDIN_LOWMEM(QN_ConnInit, QN_ConnExit)
