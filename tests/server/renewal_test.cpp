// Renewal requests: the certificate the server issues for a real SM2 signature, every refusal of a
// request that must not renew, and renewals from eight clients at once.
#include "server_fixture.h"

#include "core/json.h"
#include "platform/codepage.h"

#include <openssl/pem.h>

#include <thread>

namespace rv::test {
namespace {

using server::PostResult;

// One prepared renewal request (after a successful verification), which a test may spoil.
struct Prepared {
    server::UpdateValues values;
    server::Pkey newKey;
};

class RenewalTest : public StoreSuite<> {
protected:
    Prepared Prepare(const server::SimCard& card) {
        PostResult v = Verify(card);
        Prepared p;
        p.newKey = server::GenerateCardKey(card.record.cryptAlgo);
        p.values.opSeqNo = Field(v, "opSeqNo");
        p.values.signDate = Field(v, "signDate");
        p.values.random = Field(v, "random");
        p.values.publicKey = server::PublicKeyToPem(p.newKey.get());
        p.values.dataSign =
            server::CardSignature(card.key.get(), card.record, p.values.opSeqNo, p.values.signDate);
        return p;
    }
    PostResult Update(const server::CardRecord& record, const server::UpdateValues& v) {
        return client_->Post("/selfIcUpdate/upadteCert", server::UpdateRequest(record, v));
    }
};

bool IssuedBy(const std::string& certPem, X509* ca) {
    server::Cert cert = server::CertFromPem(certPem);
    return cert && X509_verify(cert.get(), X509_get0_pubkey(ca)) == 1 &&
           X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca)) == 0;
}

TEST_P(RenewalTest, ASignedRequestGetsACertificateOverTheNewKeyFromTheCa) {
    server::SimCard card = Enrol("R200");
    Prepared p = Prepare(card);
    std::time_t before = std::time(nullptr);
    PostResult r = Update(card.record, p.values);
    ASSERT_EQ(Code(r), "0") << r.body;

    std::string signPem = Field(r, "signCertPEM");
    server::Cert sign = server::CertFromPem(signPem);
    server::Cert old = server::CertFromPem(card.record.certPem);
    ASSERT_TRUE(sign);
    EXPECT_TRUE(IssuedBy(signPem, ca_->Certificate()));
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(sign.get()), p.newKey.get()), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(sign.get()), X509_get_subject_name(old.get())), 0);
    // New validity: from now for the configured number of days.
    int days = 0, secs = 0;
    ASN1_TIME* start = ASN1_TIME_set(nullptr, before);
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, start, X509_get0_notAfter(sign.get())), 1);
    EXPECT_EQ(days, certDays_);
    EXPECT_LT(secs, 60);
    ASN1_TIME_free(start);

    // The encryption certificate, from the same CA for the same holder, over another key.
    std::string envPem = Field(r, "envCertPEM");
    server::Cert env = server::CertFromPem(envPem);
    ASSERT_TRUE(env);
    EXPECT_TRUE(IssuedBy(envPem, ca_->Certificate()));
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(env.get()), X509_get_subject_name(old.get())), 0);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(env.get()), p.newKey.get()), 1);

    // The encryption key comes encrypted under the management password, and it is the key of the
    // encryption certificate.
    std::string envData = Field(r, "envDataPEM");
    EXPECT_EQ(envData.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    BIO* in = BIO_new_mem_buf(envData.data(), static_cast<int>(envData.size()));
    server::Pkey envKey(PEM_read_bio_PrivateKey(in, nullptr, nullptr, card.record.managePassword.data()));
    BIO_free(in);
    ASSERT_TRUE(envKey);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(env.get()), envKey.get()), 1);
    in = BIO_new_mem_buf(envData.data(), static_cast<int>(envData.size()));
    EXPECT_EQ(PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>("wrong")), nullptr);
    BIO_free(in);

    for (const char* key : {"kmsKeyPEM", "cssSignKeyPEM", "cssEnvKeyPEM"}) {
        EXPECT_TRUE(server::PublicKeyFromPem(Field(r, key))) << key;
    }
    // The management password does not change with the renewal.
    EXPECT_EQ(Field(r, "managePasswd"), card.record.managePassword);

    // Recorded as pending: the card still has to show that it installed the set.
    std::vector<server::IssueRecord> issues = store_->Issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].certSeqNo, card.record.certSeqNo);
    EXPECT_EQ(issues[0].opSeqNo, p.values.opSeqNo);
    EXPECT_EQ(issues[0].serial, server::CertSerialHex(signPem));
    EXPECT_EQ(issues[0].certPem, signPem);
    EXPECT_EQ(issues[0].state, server::SetState::Pending);
    std::optional<server::CardState> state = store_->FindCard(card.record.certSeqNo);
    EXPECT_EQ(state->ConfirmedPem(), card.record.certPem);
    ASSERT_EQ(state->pending.size(), 1u);
    EXPECT_EQ(state->pending[0].certPem, signPem);
    EXPECT_EQ(state->pending[0].parent, ""); // issued from the enrolled certificate
}

TEST_P(RenewalTest, OpensslVerifyAcceptsTheIssuedCertificates) {
    server::SimCard card = Enrol("R201");
    Prepared p = Prepare(card);
    PostResult r = Update(card.record, p.values);
    ASSERT_EQ(Code(r), "0") << r.body;
    std::filesystem::path leaf = folder_.path() / "leaf.pem";
    std::FILE* f = std::fopen(leaf.c_str(), "w");
    std::fputs((Field(r, "signCertPEM") + Field(r, "envCertPEM")).c_str(), f);
    std::fclose(f);
    std::string command = "openssl verify -check_ss_sig -CAfile " + (data_ / "ca.crt").string() + " " +
                          leaf.string() + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_P(RenewalTest, TheRenewedCardRenewsAgainWithItsNewKeyButNotWithItsOldOne) {
    server::SimCard card = Enrol("R202");
    server::SimCard stale;
    stale.record = card.record;
    stale.key.reset(EVP_PKEY_dup(card.key.get()));
    std::string error;
    ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
    ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
    // The old key signs for a card whose certificate has moved on.
    stale.record.certPem = card.record.certPem;
    Prepared p = Prepare(stale);
    PostResult r = Update(stale.record, p.values);
    EXPECT_EQ(Code(r), server::code::kBadSignature);
    EXPECT_EQ(store_->IssueCount(), 2u);
}

// Two renewals of one card overlap (two clients, or a retry while the first answer is on its way): both
// are signed with the card's certificate and both get a set, issued the same day and ending the same day.
// Sets issued from one certificate are siblings: neither supersedes the other, and a verification, which
// carries only the end date, settles nothing between them. Whichever the card wrote, its next renewal,
// signed with that set's key, confirms it and supersedes the other.
TEST_P(RenewalTest, TwoOverlappingRenewalsLeaveTheCardRenewableWhicheverSetItWrote) {
    using S = server::SetState;
    for (int written = 0; written < 2; ++written) {
        SCOPED_TRACE(written == 0 ? "the card wrote the earlier set" : "the card wrote the later set");
        const std::string number = "R21" + std::to_string(written);
        server::SimCard card = Enrol(number);
        server::SimCard stale;
        stale.record = card.record;
        stale.key.reset(EVP_PKEY_dup(card.key.get()));
        // Both verify, then both send their requests.
        Prepared first = Prepare(card);
        Prepared second = Prepare(card);
        PostResult a = Update(card.record, first.values);
        PostResult b = Update(card.record, second.values);
        ASSERT_EQ(Code(a), "0") << a.body;
        ASSERT_EQ(Code(b), "0") << b.body;
        std::vector<server::IssueRecord> issues = store_->Issues();
        std::erase_if(issues, [&](const server::IssueRecord& i) { return i.certSeqNo != number; });
        ASSERT_EQ(issues.size(), 2u);
        EXPECT_EQ(issues[0].state, S::Pending);
        EXPECT_EQ(issues[1].state, S::Pending);
        EXPECT_EQ(issues[0].notAfter.substr(0, 8), issues[1].notAfter.substr(0, 8));

        // The card wrote one of them.
        Prepared& kept = written == 0 ? first : second;
        card.key = std::move(kept.newKey);
        card.record.certPem = Field(written == 0 ? a : b, "signCertPEM");
        const std::string keptSerial = server::CertSerialHex(card.record.certPem);
        const std::string lostSerial = issues[written == 0 ? 1 : 0].serial;
        // Its next verification names the shared end date: accepted, and nothing is settled by it.
        Verify(card);
        EXPECT_EQ(store_->FindCard(number)->pending.size(), 2u);
        // Its next renewal shows which set it holds.
        std::string error;
        ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
        std::optional<server::CardState> state = store_->FindCard(number);
        ASSERT_TRUE(state && state->confirmed);
        EXPECT_EQ(state->confirmed->serial, keptSerial);
        ASSERT_EQ(state->pending.size(), 1u);
        EXPECT_EQ(state->pending[0].parent, keptSerial);
        for (const server::IssueRecord& i : store_->Issues()) {
            if (i.serial == lostSerial) {
                EXPECT_EQ(i.state, S::Superseded);
                EXPECT_EQ(i.reason, "never installed: the card holds its sibling " + keptSerial);
            }
        }
        // And it goes on renewing; the certificate both sets came from no longer renews.
        ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
        stale.record.certPem = card.record.certPem;
        Prepared old = Prepare(stale);
        EXPECT_EQ(Code(Update(stale.record, old.values)), server::code::kBadSignature);
    }
}

// A copy of a software card taken before a renewal (a stolen file) still holds the previous key. Within
// the grace period it renews too: it gets a sibling of the holder's set, which never touches the holder's,
// and the holder's next renewal supersedes it. Past the grace period the previous key renews no more: the
// copy is refused with the reason, and the holder renews on.
TEST_P(RenewalTest, AStolenCopyRenewsOnlyWithinTheGracePeriodAndNeverLocksTheHolderOut) {
    using S = server::SetState;
    server::SimCard card = Enrol("R220");
    const auto copyOf = [](const server::SimCard& c) {
        server::SimCard copy;
        copy.record = c.record;
        copy.key.reset(EVP_PKEY_dup(c.key.get()));
        return copy;
    };
    server::SimCard copy = copyOf(card);
    std::string error;
    ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
    const std::string holderSet = server::CertSerialHex(card.record.certPem);

    // A day later, inside the grace period of three days: the copy renews as well.
    clockOffset_ = 86400;
    ASSERT_TRUE(server::RunRenewal(*client_, copy, error)) << error;
    const std::string copySet = server::CertSerialHex(copy.record.certPem);
    std::optional<server::CardState> state = store_->FindCard("R220");
    ASSERT_EQ(state->pending.size(), 2u);
    EXPECT_FALSE(state->confirmed);

    // The holder's next renewal confirms the holder's set and supersedes the copy's.
    ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
    for (const server::IssueRecord& i : store_->Issues()) {
        EXPECT_EQ(i.state, i.serial == holderSet ? S::Confirmed
                           : i.serial == copySet ? S::Superseded
                                                 : S::Pending)
            << i.serial;
    }
    EXPECT_FALSE(server::RunRenewal(*client_, copy, error));
    EXPECT_NE(error.find("code 6"), std::string::npos) << error;

    // A copy taken now holds the holder's current set. The next day the holder renews again; four days
    // on, past the grace period of the set the holder got then, the copy is refused with the reason,
    // before anything touches its card.
    server::SimCard late = copyOf(card);
    clockOffset_ = 2 * 86400;
    ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
    const std::string issuedOn = store_->FindCard("R220")->pending.front().issuedAt;
    clockOffset_ = 6 * 86400;
    std::string notBefore, notAfter;
    ASSERT_TRUE(server::CertValidity(late.record.certPem, notBefore, notAfter));
    PostResult refused = client_->Post(
        "/selfIcUpdate/verifyInfo", server::VerifyRequest(late.record, notAfter.substr(0, 8), FreshRandom()));
    EXPECT_EQ(Code(refused), server::code::kRenewedBefore);
    EXPECT_EQ(refused.body.find("managePasswd"), std::string::npos);
    EXPECT_EQ(Msg(refused),
              U8(u8"该证书已于") + issuedOn.substr(0, 4) + U8(u8"年") + issuedOn.substr(4, 2) + U8(u8"月") +
                  issuedOn.substr(6, 2) +
                  U8(u8"日延期，原证书不能再次延期。请使用延期后的IC卡，或联系当地数据分中心处理！"));
    EXPECT_FALSE(server::RunRenewal(*client_, late, error));
    const std::size_t issued = store_->IssueCount();
    // The holder, holding the newest set, renews on.
    ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
    EXPECT_EQ(store_->IssueCount(), issued + 1);
}

// The server keeps a renewal window of its own, as the client's MaxDay: a certificate that ends more than
// 180 days ahead, or has ended, does not renew, whatever the client decided.
TEST_P(RenewalTest, TheServerKeepsItsOwnRenewalWindow) {
    server::SimCard early = Enrol("R230", 200);
    PostResult r = client_->Post("/selfIcUpdate/verifyInfo",
                                 server::VerifyRequest(early.record, EndDate(early), FreshRandom()));
    EXPECT_EQ(Code(r), server::code::kOutsideWindow);
    EXPECT_EQ(Msg(r), U8(u8"您的IC卡有效期大于180天，无需延期！"));
    server::SimCard ended = Enrol("R231", -1);
    r = client_->Post("/selfIcUpdate/verifyInfo",
                      server::VerifyRequest(ended.record, EndDate(ended), FreshRandom()));
    EXPECT_EQ(Code(r), server::code::kOutsideWindow);
    EXPECT_EQ(Msg(r), U8(u8"您的IC卡已过期，不可在本系统延期。请您联系当地数据分中心处理！"));
    EXPECT_EQ(store_->IssueCount(), 0u);
    // Twenty-five days on, the first card is inside the window and renews.
    clockOffset_ = 25 * 86400;
    std::string error;
    EXPECT_TRUE(server::RunRenewal(*client_, early, error)) << error;
}

TEST_P(RenewalTest, SignatureFaultsAreRefused) {
    server::SimCard card = Enrol("R203");
    struct Case {
        const char* what;
        std::function<void(Prepared&)> spoil;
        const char* code;
    };
    const Case cases[] = {
        {"signed by another key",
         [&](Prepared& p) {
             server::Pkey other = server::GenerateSm2Key();
             p.values.dataSign =
                 server::CardSignature(other.get(), card.record, p.values.opSeqNo, p.values.signDate);
         },
         server::code::kBadSignature},
        {"signed over the UTF-8 bytes instead of GBK",
         [&](Prepared& p) {
             const server::CardRecord& c = card.record;
             std::string text = p.values.opSeqNo + c.icCode + c.legalPerson + c.entName + p.values.signDate +
                                c.unitType + c.icCode + "3";
             p.values.dataSign = server::Base64Encode(server::SignSm2(card.key.get(), text));
         },
         server::code::kBadSignature},
        {"not base64", [](Prepared& p) { p.values.dataSign = "***"; }, server::code::kBadSignature},
        {"empty signature", [](Prepared& p) { p.values.dataSign = ""; }, server::code::kBadSignature},
        {"base64 of garbage", [](Prepared& p) { p.values.dataSign = server::Base64Encode("garbage"); },
         server::code::kBadSignature},
        {"public key not PEM", [](Prepared& p) { p.values.publicKey = "MFkwEwYHKoZIzj0CAQ"; },
         server::code::kBadPublicKey},
        {"public key not SM2",
         [](Prepared& p) {
             server::Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
             p.values.publicKey = server::PublicKeyToPem(ec.get());
         },
         server::code::kBadPublicKey},
    };
    for (const Case& c : cases) {
        Prepared p = Prepare(card);
        c.spoil(p);
        PostResult r = Update(card.record, p.values);
        EXPECT_EQ(Code(r), c.code) << c.what << ": " << r.body;
        EXPECT_FALSE(Msg(r).empty()) << c.what;
    }
    EXPECT_EQ(store_->IssueCount(), 0u);
    EXPECT_EQ(store_->FindCard(card.record.certSeqNo)->ConfirmedPem(), card.record.certPem);
}

TEST_P(RenewalTest, OperationNumberAndRandomServeOneRenewalRequest) {
    server::SimCard card = Enrol("R204");
    Prepared p = Prepare(card);
    ASSERT_EQ(Code(Update(card.record, p.values)), "0");
    PostResult again = Update(card.record, p.values);
    EXPECT_EQ(Code(again), server::code::kBadOperation);
    EXPECT_EQ(Msg(again), U8(u8"业务流水号无效或已使用，请重新操作！"));

    // A refused request uses them up as well.
    server::SimCard other = Enrol("R205");
    Prepared q = Prepare(other);
    std::string goodSign = q.values.dataSign;
    q.values.dataSign = server::Base64Encode("x");
    EXPECT_EQ(Code(Update(other.record, q.values)), server::code::kBadSignature);
    q.values.dataSign = goodSign;
    EXPECT_EQ(Code(Update(other.record, q.values)), server::code::kBadOperation);
    EXPECT_EQ(store_->IssueCount(), 1u);
}

TEST_P(RenewalTest, RandomMustBeTheOneOfTheVerification) {
    server::SimCard card = Enrol("R206");
    Prepared p = Prepare(card);
    const std::string random = p.values.random;
    p.values.random = FreshRandom(); // valid, but not the verification's
    EXPECT_EQ(Code(Update(card.record, p.values)), server::code::kBadRandom);
    // Operation numbers can be guessed, randoms cannot: a request without the verification's random
    // does not use up its operation number, and the card's own request still goes through.
    p.values.random = random;
    EXPECT_EQ(Code(Update(card.record, p.values)), "0");

    Prepared unknown = Prepare(card);
    unknown.values.opSeqNo = "20240101000000000000AB";
    EXPECT_EQ(Code(Update(card.record, unknown.values)), server::code::kBadOperation);
    EXPECT_EQ(store_->IssueCount(), 1u);
}

TEST_P(RenewalTest, AnExpiredVerificationIsRefused) {
    server::SimCard card = Enrol("R207");
    Prepared p = Prepare(card);
    clockOffset_ = 301;
    PostResult r = Update(card.record, p.values);
    EXPECT_EQ(Code(r), server::code::kBadRandom);
    EXPECT_EQ(Msg(r), U8(u8"随机数已过期，请重新操作！"));
}

TEST_P(RenewalTest, RequestsThatDisagreeWithTheCardOrTheVerificationAreRefused) {
    server::SimCard card = Enrol("R208");
    server::SimCard other = Enrol("R209");
    struct Case {
        const char* what;
        std::function<void(server::CardRecord&, server::UpdateValues&)> spoil;
        const char* code;
    };
    const Case cases[] = {
        {"another card's number",
         [&](server::CardRecord& c, server::UpdateValues&) { c.certSeqNo = other.record.certSeqNo; },
         server::code::kMismatch},
        {"other signing date", [](server::CardRecord&, server::UpdateValues& v) { v.signDate = "19990101"; },
         server::code::kMismatch},
        {"other holder name", [](server::CardRecord& c, server::UpdateValues&) { c.legalPerson = "x"; },
         server::code::kMismatch},
        {"other unit", [](server::CardRecord& c, server::UpdateValues&) { c.entName = "x"; },
         server::code::kMismatch},
        {"other unit code", [](server::CardRecord& c, server::UpdateValues&) { c.unitType = "x"; },
         server::code::kMismatch},
        {"other card number", [](server::CardRecord& c, server::UpdateValues&) { c.icCode = "x"; },
         server::code::kMismatch},
        {"other algorithm", [](server::CardRecord& c, server::UpdateValues&) { c.cryptAlgo = "RSA"; },
         server::code::kMismatch},
    };
    for (const Case& c : cases) {
        Prepared p = Prepare(card);
        server::CardRecord record = card.record;
        c.spoil(record, p.values);
        PostResult r = Update(record, p.values);
        EXPECT_EQ(Code(r), c.code) << c.what << ": " << r.body;
    }
    // An operation type other than 3.
    Prepared p = Prepare(card);
    std::string body = server::UpdateRequest(card.record, p.values);
    body.replace(body.find("\"operType\":\"3\""), 14, "\"operType\":\"2\"");
    PostResult r = client_->Post("/selfIcUpdate/upadteCert", body);
    EXPECT_EQ(Code(r), server::code::kBadOperation);
    EXPECT_EQ(store_->IssueCount(), 0u);
}

// Token cards: P-256 and RSA keys, signed with ECDSA / PKCS#1 v1.5 over SHA-256. The CA stays SM2.
TEST_P(RenewalTest, EccAndRsaCardsRenewAndWeakOrForeignKeysAreRefused) {
    for (const char* algo : {"ECC", "RSA"}) {
        server::SimCard card;
        std::string error;
        ASSERT_TRUE(server::EnrolSimCard(*store_, *ca_, std::string("K") + algo, 30, card, error, algo))
            << error;
        Prepared p = Prepare(card);
        PostResult r = Update(card.record, p.values);
        ASSERT_EQ(Code(r), "0") << algo << ": " << r.body;
        server::Cert sign = server::CertFromPem(Field(r, "signCertPEM"));
        server::Cert env = server::CertFromPem(Field(r, "envCertPEM"));
        ASSERT_TRUE(sign && env);
        EXPECT_TRUE(IssuedBy(Field(r, "signCertPEM"), ca_->Certificate()));
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(sign.get()), p.newKey.get()), 1);
        // The encryption key is of the card's kind, so the card can hold it.
        EXPECT_TRUE(server::CardKeyFits(algo, X509_get0_pubkey(env.get()))) << algo;
        // The card installs the set and renews again: the request signed with the new key (ECDSA or
        // PKCS#1 v1.5) confirms the pending set for good.
        card.record.certPem = Field(r, "signCertPEM");
        card.key = std::move(p.newKey);
        ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << algo << ": " << error;
        std::optional<server::CardState> state = store_->FindCard(card.record.certSeqNo);
        ASSERT_TRUE(state && state->confirmed) << algo;
        EXPECT_EQ(state->confirmed->certPem, Field(r, "signCertPEM")) << algo;
        ASSERT_EQ(state->pending.size(), 1u) << algo;
        EXPECT_EQ(state->pending[0].certPem, card.record.certPem) << algo;
    }
    server::SimCard ecc, rsa;
    std::string error;
    ASSERT_TRUE(server::EnrolSimCard(*store_, *ca_, "KE2", 30, ecc, error, "ECC")) << error;
    ASSERT_TRUE(server::EnrolSimCard(*store_, *ca_, "KR2", 30, rsa, error, "RSA")) << error;
    struct Case {
        const char* what;
        const server::SimCard* card;
        server::Pkey key;
    };
    Case cases[] = {
        {"RSA 1024", &rsa,
         server::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)))},
        {"P-384 for an ECC card", &ecc, server::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"))},
        {"SM2 for an ECC card", &ecc, server::GenerateSm2Key()},
        {"P-256 for an RSA card", &rsa, server::GenerateCardKey("ECC")},
    };
    for (Case& c : cases) {
        Prepared p = Prepare(*c.card);
        p.values.publicKey = server::PublicKeyToPem(c.key.get());
        EXPECT_EQ(Code(Update(c.card->record, p.values)), server::code::kBadPublicKey) << c.what;
    }
    // A signature by another key of the right kind does not pass.
    Prepared p = Prepare(ecc);
    server::Pkey other = server::GenerateCardKey("ECC");
    p.values.dataSign = server::Base64Encode(server::SignCardData(other.get(), "whatever"));
    EXPECT_EQ(Code(Update(ecc.record, p.values)), server::code::kBadSignature);
    EXPECT_EQ(store_->IssueCount(), 4u);
}

TEST_P(RenewalTest, EightClientsRenewTheirCardsAtOnce) {
    constexpr int kClients = 8, kRounds = 4;
    std::vector<server::SimCard> cards;
    for (int i = 0; i < kClients; ++i) {
        cards.push_back(Enrol("C" + std::to_string(i)));
    }
    std::vector<std::string> errors(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            server::ProtocolClient client("127.0.0.1", port_);
            for (int round = 0; round < kRounds && errors[i].empty(); ++round) {
                server::RunRenewal(client, cards[i], errors[i]);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(errors[i], "") << "client " << i;
        EXPECT_EQ(store_->FindCard(cards[i].record.certSeqNo)->pending.back().certPem,
                  cards[i].record.certPem);
    }
    EXPECT_EQ(store_->IssueCount(), static_cast<std::size_t>(kClients * kRounds));
}

// Eight requests signed with the card's certificate at once (retries of lost answers): each gets a set,
// siblings of each other, none superseding another. The certificate renews again only a few times: past
// ten sets issued from it, it is refused. The card's next renewal, with the set it wrote, supersedes the
// rest.
TEST_P(RenewalTest, SimultaneousRenewalsOfOneCardAreSiblingsOfWhichTheCardKeepsOne) {
    server::SimCard card = Enrol("ONE");
    constexpr int kClients = 8;
    std::vector<Prepared> prepared;
    for (int i = 0; i < kClients; ++i) {
        prepared.push_back(Prepare(card));
    }
    std::vector<PostResult> answers(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            server::ProtocolClient client("127.0.0.1", port_);
            answers[i] = client.Post("/selfIcUpdate/upadteCert",
                                     server::UpdateRequest(card.record, prepared[i].values));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const PostResult& r : answers) {
        EXPECT_EQ(Code(r), "0") << r.body;
    }
    for (int i = 0; i < 3; ++i) {
        prepared.push_back(Prepare(card));
    }
    EXPECT_EQ(Code(Update(card.record, prepared[kClients].values)), "0");
    EXPECT_EQ(Code(Update(card.record, prepared[kClients + 1].values)), "0");
    PostResult tooMany = Update(card.record, prepared[kClients + 2].values);
    EXPECT_EQ(Code(tooMany), server::code::kRenewedBefore);
    EXPECT_EQ(Msg(tooMany),
              U8(u8"该证书已多次申请延期，不能再次延期。请使用延期后的IC卡，或联系当地数据分中心处理！"));
    std::vector<server::IssueRecord> issues = store_->Issues();
    ASSERT_EQ(issues.size(), static_cast<std::size_t>(kClients + 2));
    for (const server::IssueRecord& i : issues) {
        EXPECT_EQ(i.state, server::SetState::Pending);
    }
    // The card wrote the fifth answer.
    card.record.certPem = Field(answers[4], "signCertPEM");
    card.key = std::move(prepared[4].newKey);
    std::string error;
    ASSERT_TRUE(server::RunRenewal(*client_, card, error)) << error;
    issues = store_->Issues();
    EXPECT_EQ(
        std::count_if(issues.begin(), issues.end(),
                      [](const server::IssueRecord& i) { return i.state == server::SetState::Superseded; }),
        kClients + 1);
    EXPECT_EQ(store_->FindCard("ONE")->confirmed->certPem, Field(answers[4], "signCertPEM"));
}

RENVORA_STORE_SUITE(RenewalTest);

} // namespace
} // namespace rv::test
