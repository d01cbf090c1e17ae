#include "keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace rv::p11card {
namespace {

// The hash sits in a private object that only a login with the card's PIN reads; the iterations are
// stored with it, so they can grow. More would cost a renewal milliseconds (it is checked in every
// InitUpdate).
constexpr int kHashIterations = 2048;
constexpr int kMaxHashIterations = 10'000'000;

struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
};
template <typename T> using Ptr = std::unique_ptr<T, Free>;

const unsigned char* U(const Bytes& b) {
    return reinterpret_cast<const unsigned char*>(b.data());
}

Ptr<BIO> ReadBio(const std::string& text) {
    if (text.size() > (1u << 20)) {
        return nullptr;
    }
    return Ptr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string Drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Bytes ObjectDer(int nid) {
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    int n = obj ? i2d_ASN1_OBJECT(obj, nullptr) : 0;
    if (n <= 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_ASN1_OBJECT(obj, &p);
    return out;
}

Bytes BnBytes(const BIGNUM* bn, int width = 0) {
    int n = bn ? std::max(BN_num_bytes(bn), width) : 0;
    Bytes out(static_cast<std::size_t>(n), '\0');
    if (n > 0 && BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n) != n) {
        return {};
    }
    return out;
}

Bytes BnParam(const EVP_PKEY* key, const char* name, int width = 0) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        return {};
    }
    Bytes out = BnBytes(bn, width);
    BN_clear_free(bn);
    return out;
}

int NidOfKind(KeyKind kind) {
    return kind == KeyKind::Sm2 ? NID_sm2 : NID_X9_62_prime256v1;
}

KeyKind KindOfKey(const EVP_PKEY* key, int* bits) {
    *bits = EVP_PKEY_get_bits(key);
    if (EVP_PKEY_is_a(key, "RSA")) {
        return KeyKind::Rsa;
    }
    if (EVP_PKEY_is_a(key, "SM2")) {
        return KeyKind::Sm2;
    }
    char group[64] = {0};
    if (EVP_PKEY_is_a(key, "EC") &&
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1) {
        int nid = OBJ_sn2nid(group);
        return nid == NID_X9_62_prime256v1 ? KeyKind::EcP256 : nid == NID_sm2 ? KeyKind::Sm2 : KeyKind::None;
    }
    return KeyKind::None;
}

// The private parts of a key, for a token to hold.
bool PrivateParts(EVP_PKEY* key, KeyParts& out) {
    KeyParts k;
    k.kind = KindOfKey(key, &k.bits);
    if (k.kind == KeyKind::Rsa) {
        k.n = BnParam(key, OSSL_PKEY_PARAM_RSA_N);
        k.e = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
        k.d = BnParam(key, OSSL_PKEY_PARAM_RSA_D);
        k.p = BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
        k.q = BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
        k.dp = BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        k.dq = BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        k.qinv = BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        if (k.n.empty() || k.e.empty() || k.d.empty() || k.p.empty() || k.q.empty()) {
            k.Wipe();
            return false;
        }
    } else if (k.kind != KeyKind::None) {
        k.ecParams = ObjectDer(NidOfKind(k.kind));
        k.ecPrivate = BnParam(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
        if (k.ecParams.empty() || k.ecPrivate.empty()) {
            return false;
        }
    } else {
        return false;
    }
    out = std::move(k);
    return true;
}

Ptr<EVP_PKEY> FromData(const char* type, OSSL_PARAM_BLD* bld) {
    Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return Ptr<EVP_PKEY>(key);
}

std::string TimeDigits(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
        return {};
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

template <typename T, typename F> Bytes Der(T* obj, F i2d) {
    int n = obj ? i2d(obj, nullptr) : 0;
    if (n <= 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d(obj, &p);
    return out;
}

bool CertInfoOf(X509* cert, CertInfo& out) {
    if (!cert) {
        return false;
    }
    CertInfo c;
    c.der = Der(cert, i2d_X509);
    c.subject = Der(X509_get_subject_name(cert), i2d_X509_NAME);
    c.issuer = Der(X509_get_issuer_name(cert), i2d_X509_NAME);
    c.serial = Der(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
    c.notBefore = TimeDigits(X509_get0_notBefore(cert));
    c.notAfter = TimeDigits(X509_get0_notAfter(cert));
    c.spki = Der(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY);
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    c.kind = key ? KindOfKey(key, &c.bits) : KeyKind::None;
    if (c.der.empty() || c.notBefore.empty() || c.notAfter.empty() || c.spki.empty()) {
        return false;
    }
    out = std::move(c);
    return true;
}

bool Pbkdf2(const std::string& password, const Bytes& salt, int iterations, Bytes& out) {
    out.assign(32, '\0');
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U(salt),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                             reinterpret_cast<unsigned char*>(out.data())) == 1;
}

} // namespace

Bytes EcParamsP256() {
    return ObjectDer(NID_X9_62_prime256v1);
}

Bytes EcParamsSm2() {
    return ObjectDer(NID_sm2);
}

KeyKind EcKindOfParams(const Bytes& ecParams) {
    if (ecParams == EcParamsP256()) {
        return KeyKind::EcP256;
    }
    if (ecParams == EcParamsSm2()) {
        return KeyKind::Sm2;
    }
    return KeyKind::None;
}

Bytes EcSpki(const Bytes& ecParams, const Bytes& ecPoint) {
    KeyKind kind = EcKindOfParams(ecParams);
    if (kind == KeyKind::None || ecPoint.empty()) {
        return {};
    }
    // Both curves have 32-byte coordinates: a bare uncompressed point is 65 bytes, a wrapped one 67.
    Bytes point = ecPoint;
    if (point.size() != 65) {
        const unsigned char* p = U(ecPoint);
        Ptr<ASN1_OCTET_STRING> os(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(ecPoint.size())));
        if (!os || p != U(ecPoint) + ecPoint.size()) {
            return {};
        }
        point.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os.get())),
                     static_cast<std::size_t>(ASN1_STRING_length(os.get())));
    }
    if (point.size() != 65 || point[0] != 0x04) {
        return {};
    }
    X509_PUBKEY* pub = X509_PUBKEY_new();
    auto* bits = static_cast<unsigned char*>(OPENSSL_memdup(point.data(), point.size()));
    if (!pub || !bits ||
        X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                               OBJ_nid2obj(NidOfKind(kind)), bits, static_cast<int>(point.size())) != 1) {
        OPENSSL_free(bits);
        X509_PUBKEY_free(pub);
        return {};
    }
    Bytes der = Der(pub, i2d_X509_PUBKEY);
    X509_PUBKEY_free(pub);
    return der;
}

Bytes RsaSpki(const Bytes& modulus, const Bytes& exponent) {
    Ptr<BIGNUM> n(BN_bin2bn(U(modulus), static_cast<int>(modulus.size()), nullptr));
    Ptr<BIGNUM> e(BN_bin2bn(U(exponent), static_cast<int>(exponent.size()), nullptr));
    Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || modulus.empty() || exponent.empty() ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return {};
    }
    Ptr<EVP_PKEY> key = FromData("RSA", bld.get());
    return key ? Der(key.get(), i2d_PUBKEY) : Bytes();
}

std::string SpkiPem(const Bytes& spki) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (spki.empty() || !bio ||
        PEM_write_bio(bio.get(), "PUBLIC KEY", "", U(spki), static_cast<long>(spki.size())) <= 0) {
        return {};
    }
    return Drain(bio.get());
}

bool ReadCertPem(const std::string& pem, CertInfo& out) {
    Ptr<BIO> bio = ReadBio(pem);
    Ptr<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    return CertInfoOf(cert.get(), out);
}

bool ReadCertDer(const Bytes& der, CertInfo& out) {
    const unsigned char* p = U(der);
    Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return cert && p == U(der) + der.size() && CertInfoOf(cert.get(), out);
}

std::string CertDerToPem(const Bytes& der) {
    const unsigned char* p = U(der);
    Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
        return {};
    }
    return Drain(bio.get());
}

bool OpenEncryptedKey(const std::string& pem, const std::string& passphrase, const CertInfo& cert,
                      KeyParts& out, bool& matches) {
    matches = false;
    Ptr<BIO> bio = ReadBio(pem);
    if (!bio || passphrase.empty() ||
        pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string::npos) {
        return false;
    }
    // PKCS#8 by hand (PKCS8_decrypt, EVP_PKCS82PKEY) rather than through the generic decoder.
    X509_SIG* sealed = PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr);
    PKCS8_PRIV_KEY_INFO* info =
        sealed ? PKCS8_decrypt(sealed, passphrase.data(), static_cast<int>(passphrase.size())) : nullptr;
    X509_SIG_free(sealed);
    Ptr<EVP_PKEY> key(info ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key || !PrivateParts(key.get(), out)) {
        return false;
    }
    const unsigned char* p = U(cert.spki);
    Ptr<EVP_PKEY> certKey(cert.spki.empty() ? nullptr
                                            : d2i_PUBKEY(nullptr, &p, static_cast<long>(cert.spki.size())));
    matches = certKey && EVP_PKEY_eq(key.get(), certKey.get()) == 1;
    return true;
}

bool SignatureVerifies(const CertInfo& cert, const Bytes& data, const Bytes& der) {
    const unsigned char* p = U(cert.spki);
    Ptr<EVP_PKEY> key(cert.spki.empty() ? nullptr
                                        : d2i_PUBKEY(nullptr, &p, static_cast<long>(cert.spki.size())));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool sm2 = cert.kind == KeyKind::Sm2;
    bool ok = key && md &&
              EVP_DigestVerifyInit_ex(md, &pctx, sm2 ? "SM3" : "SHA256", nullptr, nullptr, key.get(),
                                      nullptr) == 1 &&
              (!sm2 || EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1) &&
              EVP_DigestVerify(md, U(der), der.size(), U(data), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

Bytes EcdsaRawToDer(const Bytes& raw) {
    if (raw.empty() || raw.size() % 2 != 0 || raw.size() > 132) {
        return {};
    }
    int half = static_cast<int>(raw.size() / 2);
    Ptr<ECDSA_SIG> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(U(raw), half, nullptr);
    BIGNUM* s = BN_bin2bn(U(raw) + half, half, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    return Der(sig.get(), i2d_ECDSA_SIG);
}

Bytes Sha256(const Bytes& data) {
    Bytes out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(U(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

Bytes Sha256DigestInfo(const Bytes& data) {
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    return Bytes(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) + Sha256(data);
}

void KeyParts::Wipe() {
    for (Bytes* secret : {&d, &p, &q, &dp, &dq, &qinv, &ecPrivate}) {
        p11card::Wipe(*secret);
    }
}

std::string Base64(const Bytes& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(data), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string HashManagePassword(const std::string& password) {
    Bytes salt = RandomBytes(16), hash;
    if (salt.empty() || !Pbkdf2(password, salt, kHashIterations, hash)) {
        return {};
    }
    return "pbkdf2-sha256:" + std::to_string(kHashIterations) + ":" + Hex(salt) + ":" + Hex(hash);
}

bool ManagePasswordMatches(const std::string& stored, const std::string& password) {
    // pbkdf2-sha256:ITER:SALT:HASH
    const std::string prefix = "pbkdf2-sha256:";
    if (password.empty() || stored.rfind(prefix, 0) != 0) {
        return false;
    }
    std::size_t a = prefix.size(), b = stored.find(':', a),
                c = b == std::string::npos ? b : stored.find(':', b + 1);
    if (c == std::string::npos || b - a == 0 || b - a > 8) {
        return false;
    }
    int iterations = 0;
    for (std::size_t i = a; i < b; ++i) {
        if (stored[i] < '0' || stored[i] > '9') {
            return false;
        }
        iterations = iterations * 10 + (stored[i] - '0');
    }
    Bytes salt, want, got;
    if (iterations < 1 || iterations > kMaxHashIterations ||
        !FromHex(stored.substr(b + 1, c - b - 1), salt) || !FromHex(stored.substr(c + 1), want) ||
        want.size() != 32 || !Pbkdf2(password, salt, iterations, got)) {
        return false;
    }
    return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

Bytes RandomBytes(std::size_t n) {
    Bytes out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        return {};
    }
    return out;
}

bool FromHex(const std::string& hex, Bytes& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

void Wipe(std::string& secret) {
    if (!secret.empty()) {
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    secret.clear();
}

} // namespace rv::p11card
