// The VPN table and its IMC module 16 in their least form.
// Replaced by the module itself.
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/base/module_standin.h"

QN_MODULE_STANDIN(QN_DpVpnInit, QN_DpVpnExit)

QN_MODULE_STANDIN(QN_DpVpnImcConfInit, QN_DpVpnImcConfExit)
