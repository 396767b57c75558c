// An HTTPS server on 127.0.0.1 with a freshly made self-signed certificate, on one thread. A
// client that verifies certificates against the system's authorities must refuse it; the server
// counts the requests that got through all the same, so a test can tell that nothing was sent. A
// client told to trust certificate_pem() alone accepts it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/loopback_server.h"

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

        loop_.start([this](int conn) { serve(conn); });
    }

    ~TlsTestServer() {
        loop_.stop();
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::string url(const std::string& path) const { return loop_.url("https", path); }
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
    void serve(int conn) {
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
    }

    std::string response_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<int> requests_{0};
    std::atomic<int> handshakes_{0};
    LoopbackServer loop_;  // last: its thread stops before the members above go
};

}  // namespace orvel::testing
