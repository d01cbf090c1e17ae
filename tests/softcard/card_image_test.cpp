// The card image on its own: creation checks, the file round trip, and what a damaged file gives.
#include "core/card_image.h"
#include "core/faults.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace rv::softcard {
namespace {

namespace fs = std::filesystem;

class CardImageTest : public ::testing::Test {
protected:
    CardImageTest() {
        key = GenerateSm2KeyPem();
        cert = MakeSelfSignedCert(key, reinterpret_cast<const char*>(u8"张三"), "Org", 30);
        holder.applicantName = reinterpret_cast<const char*>(u8"张三");
        holder.unitName = reinterpret_cast<const char*>(u8"某億科技");
    }

    CardImage Make() {
        CardImage image;
        std::string error;
        EXPECT_TRUE(NewCardImage(holder, "123456", "mp", "SM2", key, cert, image, error))
            << test::Utf8(error);
        return image;
    }

    test::TempWorkDir dir;
    std::string key, cert;
    HolderRecord holder;
};

TEST_F(CardImageTest, NewCardRefusesKeysThatDoNotBelongTogetherAndSeparatorsInFields) {
    CardImage image;
    std::string error;
    EXPECT_FALSE(NewCardImage(holder, "1", "mp", "SM2", GenerateSm2KeyPem(), cert, image, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(NewCardImage(holder, "1", "mp", "SM2", "junk", cert, image, error));
    EXPECT_FALSE(NewCardImage(holder, "1", "mp", "SM2", key, "junk", image, error));
    EXPECT_FALSE(NewCardImage(holder, "", "mp", "SM2", key, cert, image, error));
    HolderRecord bad = holder;
    bad.unitCode = "A|B";
    EXPECT_FALSE(NewCardImage(bad, "1", "mp", "SM2", key, cert, image, error));
}

TEST_F(CardImageTest, SavedImageLoadsBackEqualWithTextsAsUtf8) {
    CardImage image = Make();
    image.pendingKeyPem = GenerateSm2KeyPem();
    image.written.kmsKey = "KMS";
    image.pin.wrongTries = 3;
    std::string error;
    fs::path file = dir.path() / "c.json";
    ASSERT_TRUE(SaveCardImage(file, image, error));
    CardImage back;
    ASSERT_TRUE(LoadCardImage(file, back, error)) << test::Utf8(error);
    EXPECT_EQ(CardImageToJson(back), CardImageToJson(image));
    EXPECT_EQ(back.pin.wrongTries, 3);
    EXPECT_EQ(back.PinTriesLeft(), 3);
    // The file is UTF-8 JSON, readable by any JSON tool.
    std::string text = dir.Read("c.json");
    EXPECT_NE(text.find(reinterpret_cast<const char*>(u8"某億科技")), std::string::npos);
    // The PIN check works on the GBK bytes the client sends.
    EXPECT_TRUE(PinMatches(back, "123456"));
    EXPECT_FALSE(PinMatches(back, "1234567"));
}

TEST_F(CardImageTest, DamagedFilesGiveAReasonAndLeaveTheTargetUntouched) {
    std::string good = CardImageToJson(Make());
    CardImage target = Make();
    const std::string before = CardImageToJson(target);
    std::string error;
    EXPECT_FALSE(LoadCardImage(dir.path() / "missing.json", target, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(LoadCardImage(dir.path(), target, error)); // a folder

    auto mutate = [&](const char* path1, const char* path2, cJSON* replacement) {
        cJSON* root = cJSON_Parse(good.c_str());
        cJSON* parent = path2 ? cJSON_GetObjectItem(root, path1) : root;
        cJSON_ReplaceItemInObject(parent, path2 ? path2 : path1, replacement);
        char* s = cJSON_PrintUnformatted(root);
        std::string out = s;
        cJSON_free(s);
        cJSON_Delete(root);
        return out;
    };
    const std::string bad[] = {
        "",
        good.substr(0, good.size() - 10),
        "null",
        "[1,2]",
        mutate("format", nullptr, cJSON_CreateString("other")),
        mutate("version", nullptr, cJSON_CreateNumber(99)),
        mutate("holder", nullptr, cJSON_CreateString("x")),
        mutate("holder", "unitName", cJSON_CreateNumber(5)),
        mutate("pin", "hash", cJSON_CreateString("zz")),
        mutate("pin", "iterations", cJSON_CreateNumber(1e12)),
        mutate("pin", "wrongTries", cJSON_CreateNumber(-1)),
        mutate("signKey", nullptr, cJSON_CreateNull()),
    };
    for (const std::string& bytes : bad) {
        dir.Write("bad.json", bytes);
        error.clear();
        EXPECT_FALSE(LoadCardImage(dir.path() / "bad.json", target, error)) << bytes.substr(0, 80);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(CardImageToJson(target), before);
    }
}

TEST_F(CardImageTest, SaveReplacesTheWholeFileAndLeavesNoTempBehind) {
    std::string error;
    fs::path file = dir.path() / "c.json";
    dir.Write("c.json", std::string(100000, 'x')); // longer than an image: no tail may survive
    ASSERT_TRUE(SaveCardImage(file, Make(), error));
    CardImage back;
    EXPECT_TRUE(LoadCardImage(file, back, error)) << test::Utf8(error);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        entries += e.path().filename().string().rfind("c.json", 0) == 0;
    }
    EXPECT_EQ(entries, 1);
    // A save into a folder that does not exist fails with a reason.
    EXPECT_FALSE(SaveCardImage(dir.path() / "no" / "c.json", back, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(CardImageTest, CertificateValidityIsGivenToTheSecond) {
    std::string from, to;
    ASSERT_TRUE(CertValidity(cert, from, to));
    ASSERT_EQ(from.size(), 14u);
    ASSERT_EQ(to.size(), 14u);
    EXPECT_LT(from, to);
    EXPECT_FALSE(CertValidity("not a certificate", from, to));
}

// Keys are read through a narrowed SM2 decoder first; every other form must still read, and the public
// key handed out at generation must be the one a later read of the private key gives.
TEST_F(CardImageTest, KeysReadInEveryPemFormAndGenerationHandsOutTheMatchingPublicKey) {
    std::string pub;
    std::string fresh = GenerateSm2KeyPem(nullptr, &pub);
    ASSERT_FALSE(fresh.empty());
    EXPECT_NE(pub.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
    EXPECT_EQ(pub, PublicKeyPemOfKey(fresh));
    EXPECT_NE(pub, PublicKeyPemOfKey(key));

    // The same SM2 key in its type-specific form ("SM2 PRIVATE KEY"), and an RSA key: neither is what
    // the narrow path reads.
    std::string typeSpecific;
    {
        BIO* in = BIO_new_mem_buf(fresh.data(), static_cast<int>(fresh.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        OSSL_ENCODER_CTX* enc =
            OSSL_ENCODER_CTX_new_for_pkey(k, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
        unsigned char* data = nullptr;
        std::size_t len = 0;
        if (enc != nullptr && OSSL_ENCODER_to_data(enc, &data, &len) == 1) {
            typeSpecific.assign(reinterpret_cast<char*>(data), len);
        }
        OPENSSL_free(data);
        OSSL_ENCODER_CTX_free(enc);
        EVP_PKEY_free(k);
        BIO_free(in);
    }
    ASSERT_NE(typeSpecific.find("-----BEGIN SM2 PRIVATE KEY-----"), std::string::npos);
    ERR_clear_error();
    EXPECT_EQ(PublicKeyPemOfKey(typeSpecific), pub);
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the narrow reader's miss must not be left for later callers";

    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    ASSERT_NE(rsa, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(out, rsa, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string rsaPem(data, static_cast<std::size_t>(n));
    BIO_free(out);
    out = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(out, rsa), 1);
    n = BIO_get_mem_data(out, &data);
    EXPECT_EQ(PublicKeyPemOfKey(rsaPem), std::string(data, static_cast<std::size_t>(n)));
    BIO_free(out);
    EVP_PKEY_free(rsa);

    EXPECT_EQ(PublicKeyPemOfKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), "");
}

TEST(FaultPlanFile, RoundTripsAndCountsDown) {
    FaultPlan plan;
    std::string error;
    ASSERT_TRUE(FaultPlanFromJson(
        R"({"methods":{"SignData":{"fail":2,"status":-3,"message":"x"},"WriteCard":{"delayMs":5}},
            "swapImage":"b.json","saveDelayMs":7})",
        plan, error));
    FaultPlan back;
    ASSERT_TRUE(FaultPlanFromJson(FaultPlanToJson(plan), back, error));
    EXPECT_EQ(FaultPlanToJson(back), FaultPlanToJson(plan));
    EXPECT_EQ(back.swapImage, "b.json");
    EXPECT_EQ(back.saveDelayMs, 7);

    MethodFault fired;
    bool changed = false;
    EXPECT_FALSE(TakeFailure(plan, "WriteCard", fired, changed)); // a delay is no failure
    EXPECT_TRUE(TakeFailure(plan, "SignData", fired, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(fired.status, -3);
    EXPECT_TRUE(TakeFailure(plan, "SignData", fired, changed));
    EXPECT_FALSE(TakeFailure(plan, "SignData", fired, changed));
    EXPECT_EQ(plan.methods.count("SignData"), 0u);
}

TEST(FaultPlanFile, DelaysAreBounded) {
    FaultPlan plan;
    std::string error;
    EXPECT_FALSE(FaultPlanFromJson(R"({"methods":{"OpenCard":{"delayMs":99999999}}})", plan, error));
    EXPECT_FALSE(FaultPlanFromJson(R"({"saveDelayMs":1.5})", plan, error));
    EXPECT_FALSE(FaultPlanFromJson(R"({"methods":{"OpenCard":{"fail":-2}}})", plan, error));
    EXPECT_TRUE(plan.Empty());
}

} // namespace
} // namespace rv::softcard
