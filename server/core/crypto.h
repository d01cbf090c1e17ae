// OpenSSL helpers of the renewal server: SM2 keys, PEM, SM2/SM3 signatures, base64, randoms.
// Every function reports failure by an empty result or false; none throws.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace rv::server {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The distinguishing ID the card uses for its data signatures (the SM2 standard's default).
inline constexpr std::string_view kSm2DefaultId = "1234567812345678";

Pkey GenerateSm2Key();
bool IsSm2Key(const EVP_PKEY* key);

Pkey PrivateKeyFromPem(std::string_view pem);
// Reads a "PUBLIC KEY" PEM block; nothing else is accepted.
Pkey PublicKeyFromPem(std::string_view pem);
Cert CertFromPem(std::string_view pem);

std::string PrivateKeyToPem(EVP_PKEY* key); // PKCS#8, unencrypted
std::string PublicKeyToPem(EVP_PKEY* key);  // "PUBLIC KEY"
std::string CertToPem(X509* cert);

// SM2 signature with SM3 over `data` using the default distinguishing ID, DER encoded.
std::string SignSm2(EVP_PKEY* key, std::string_view data);
bool VerifySm2(EVP_PKEY* key, std::string_view data, std::string_view derSignature);

std::string Base64Encode(std::string_view bytes);
// Strict: only the base64 alphabet with correct padding (line breaks tolerated); false otherwise.
bool Base64Decode(std::string_view text, std::string& out);

// `bytes` random bytes from the OpenSSL DRBG as upper-case hex.
std::string RandomHex(std::size_t bytes);

// ASN1 time as "YYYYMMDDhhmmss" (UTC); "" when it cannot be read.
std::string Asn1TimeDigits(const ASN1_TIME* t);
// Seconds since the epoch as "YYYYMMDDhhmmss" (UTC).
std::string TimeDigits(std::time_t t);

// The validity of a certificate PEM as "YYYYMMDDhhmmss" (UTC). False when it cannot be read.
bool CertValidity(std::string_view certPem, std::string& notBefore, std::string& notAfter);
// The serial number of a certificate PEM as upper-case hex; "" when it cannot be read.
std::string CertSerialHex(std::string_view certPem);
std::string SerialHexOf(const X509* cert);

} // namespace rv::server

namespace rv::server {

// The private key as PKCS#8 EncryptedPrivateKeyInfo PEM ("-----BEGIN ENCRYPTED PRIVATE KEY-----",
// PBES2 with AES-256-CBC) under `passphrase`. "" on failure.
std::string EncryptedPrivateKeyPem(EVP_PKEY* key, const std::string& passphrase);

} // namespace rv::server

namespace rv::server {

// The card algorithms the service knows, by the card's algorithm identifier: "SM2" (SM2 with SM3),
// "ECC" (NIST P-256, ECDSA with SHA-256) and "RSA" (2048 bits or more, PKCS#1 v1.5 with SHA-256).
// Any other identifier is treated as SM2, as before tokens were known.
// True when `key` is a key of that algorithm and strong enough.
bool CardKeyFits(std::string_view cryptAlgo, const EVP_PKEY* key);
// Verifies a card's DER signature (ECDSA-Sig-Value for SM2 and ECDSA, raw for RSA) by the card's
// current public key, with the algorithm that key calls for; weak keys never verify.
bool VerifyCardSignature(EVP_PKEY* key, std::string_view data, std::string_view derSignature);
// A card's signature over `data` with `key`, as VerifyCardSignature checks it (simulated cards).
std::string SignCardData(EVP_PKEY* key, std::string_view data);
// A new key of the card's algorithm (the encryption key the service issues with a renewal).
Pkey GenerateCardKey(std::string_view cryptAlgo);

} // namespace rv::server
