// An HTTPS server on 127.0.0.1 with a freshly made self-signed certificate, on one thread. A
// client that verifies certificates against the system's authorities must refuse it; the server
// counts the requests that got through all the same, so a test can tell that nothing was sent. A
// client told to trust certificate_pem() alone accepts it.
#pragma once

#include "whip/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvel::testing {

class TlsTestServer {
public:
    explicit TlsTestServer(std::string raw_response) : response_(std::move(raw_response)) {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("key/cert");
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert_, name);
        X509_set_pubkey(cert_, key_);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
        if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(cert_, san, -1);
            X509_EXTENSION_free(san);
        }
        X509_sign(cert_, key_, EVP_sha256());

        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert_) != 1 || SSL_CTX_use_PrivateKey(ctx_, key_) != 1) {
            throw std::runtime_error("tls context");
        }

        listen_fd_ = listen_on_loopback(port_);
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }

    ~TlsTestServer() {
        char x = 1;
        (void)!::write(stop_pipe_[1], &x, 1);
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    int requests() const { return requests_.load(); }

    // The server's certificate, PEM-encoded: as a client's only authority, it makes this server
    // trusted.
    std::string certificate_pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio == nullptr || PEM_write_bio_X509(bio, cert_) != 1) throw std::runtime_error("certificate");
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(size));
        BIO_free(bio);
        return pem;
    }
    int handshakes() const { return handshakes_.load(); }

private:
    void run() {
        while (true) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
            int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            // A client that gives up mid-handshake must not keep the server waiting.
            timeval tv{2, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                std::string data;
                char buf[4096];
                while (data.find("\r\n\r\n") == std::string::npos) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    data.append(buf, static_cast<size_t>(n));
                }
                if (data.find("\r\n\r\n") != std::string::npos) {
                    ++requests_;
                    SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
                    SSL_shutdown(ssl);
                }
            }
            SSL_free(ssl);
            ::close(conn);
        }
    }

    std::string response_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::atomic<int> handshakes_{0};
};

}  // namespace orvel::testing
