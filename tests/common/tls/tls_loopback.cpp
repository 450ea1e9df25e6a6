/*
 * Makes throw-away certificates with the openssl command and runs a TLS server thread that serves
 * a single loopback connection. Certs builds its files when TheCerts is first called, and the
 * server thread loads its certificate, key and client CA from that same set. The constructor binds
 * and listens before the thread starts, so a client may call Connect as soon as the object exists.
 * The handshake flag is a plain bool written by the thread, so call Join before reading it.
 */
#include "tests/common/tls/tls_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <vector>

#include "tests/common/run_process.h"

namespace qntest {

namespace {

// Dir travels as $0 and the command as $@, so no argument is parsed by the shell, and the relative
// file names land in Dir.
bool OpensslRun(const std::string &Dir, std::vector<std::string> Args)
{
    Args.insert(Args.begin(), "/usr/bin/openssl");
    std::string out;
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", Dir};
    argv.insert(argv.end(), Args.begin(), Args.end());
    return QnTestRun(argv, "", &out) == 0;
}

} // namespace

Certs::Certs()
{
    // The CAs come first because Leaf signs with the files of test-ca; the first failing step ends
    // the chain and leaves ok_ false.
    ok_ = Ca("test-ca") && Ca("foreign-ca") &&
          Leaf("server", "test-ca", "subjectAltName=IP:127.0.0.1,DNS:comm.example\n") &&
          Leaf("client", "test-ca", "extendedKeyUsage=clientAuth\n");
}

bool Certs::Key(const std::string &Name)
{
    return OpensslRun(dir_.path(),
                      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Name + ".key"});
}

bool Certs::Ca(const std::string &Name)
{
    return Key(Name) && OpensslRun(dir_.path(), {"req", "-x509", "-new", "-key", Name + ".key", "-subj", "/CN=" + Name,
                                                 "-days", "2", "-out", Name + ".crt"});
}

bool Certs::Leaf(const std::string &Name, const std::string &CaName, const std::string &Ext)
{
    WriteFile(dir_.file(Name + ".ext"), Ext);
    return Key(Name) &&
           OpensslRun(dir_.path(),
                      {"req", "-new", "-key", Name + ".key", "-subj", "/CN=" + Name, "-out", Name + ".csr"}) &&
           OpensslRun(dir_.path(),
                      {"x509", "-req", "-in", Name + ".csr", "-CA", CaName + ".crt", "-CAkey", CaName + ".key",
                       "-CAcreateserial", "-days", "2", "-extfile", Name + ".ext", "-out", Name + ".crt"});
}

const Certs &TheCerts()
{
    static Certs certs;
    return certs;
}

TlsServer::TlsServer(std::function<void(SSL *)> Serve) : serve_(std::move(Serve))
{
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Port 0 lets the kernel pick a free one, which getsockname reads back; on failure no thread
    // starts and port_ stays 0.
    if (bind(ls_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(ls_, 1) != 0 ||
        getsockname(ls_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

TlsServer::~TlsServer()
{
    // Wakes a thread still blocked in accept4; the descriptor is closed after the join, so its
    // number cannot be reused under the thread.
    shutdown(ls_, SHUT_RDWR);
    Join();
    close(ls_);
}

int TlsServer::Connect() const
{
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval tv = {1, 0};
    setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(sd);
        return -1;
    }
    return sd;
}

void TlsServer::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void TlsServer::Run()
{
    int sd = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
    if (sd < 0)
        return;
    struct timeval tv = {5, 0};
    setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, TheCerts().at("server.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, TheCerts().at("server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, TheCerts().at("test-ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL *ssl = SSL_new(ctx);
    // SSL_free leaves a descriptor set this way open, hence the close at the end.
    SSL_set_fd(ssl, sd);
    if (SSL_accept(ssl) == 1) {
        handshook_ = true;
        serve_(ssl);
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(sd);
}

} // namespace qntest
