// A TLS peer on loopback for the tests and benchmarks of the controller link: certificates made
// by openssl at run time (a test CA with a server and a client certificate, and a foreign CA)
// and a server that takes one connection, requires the client's certificate and hands the
// connection to a function.
#ifndef QN_TEST_TLS_LOOPBACK_H
#define QN_TEST_TLS_LOOPBACK_H

#include <openssl/ssl.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/common/qn_test_common.h"

namespace qntest {

// Files in a private folder: test-ca.{crt,key}, foreign-ca.{crt,key}, server.{crt,key} (names
// IP 127.0.0.1 and DNS comm.example), client.{crt,key}; all EC P-256, made once per process.
class Certs {
public:
    Certs();
    bool ok() const { return ok_; }
    std::string at(const std::string &Name) const { return dir_.file(Name); }

private:
    bool Key(const std::string &Name);
    bool Ca(const std::string &Name);
    bool Leaf(const std::string &Name, const std::string &CaName, const std::string &Ext);
    TempDir dir_;
    bool ok_ = false;
};

const Certs &TheCerts();

// One TLS server connection on 127.0.0.1: handshake with server.crt (client certificate of
// test-ca required), then Serve with the connection, run by a thread.
class TlsServer {
public:
    explicit TlsServer(std::function<void(SSL *)> Serve);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;
    // A connected client socket as the agent makes it: blocking, 1 s time-outs; -1 on failure.
    int Connect() const;
    void Join();
    bool Handshook() const { return handshook_; }

private:
    void Run();
    std::function<void(SSL *)> serve_;
    int ls_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    bool handshook_ = false;
};

} // namespace qntest

#endif
