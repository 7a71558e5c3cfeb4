// The power-limit files: read from the drivers directory, taken as plain
// text or deciphered (files made by the openssl command line), and refused
// or skipped when they are bad, without reading past the file and without
// leaving crypto objects or pool memory behind. Also the crypto provider
// against published vectors.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/skudecrypt.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "os/crypto/provider.h"
#include "os/kernel/files.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/pwrlimit_files.h"

namespace {

using os::crypto::CryptoStep;

std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(CryptoProvider, PublishedVectorsAndCbcChainingAcrossCalls) {
    os::crypto::AlgorithmProvider* sha = nullptr;
    ASSERT_EQ(os::crypto::OpenAlgorithmProvider(&sha, u"SHA1"), STATUS_SUCCESS);
    std::vector<uint8_t> object(1024);
    os::crypto::HashObject* hash = nullptr;
    ASSERT_EQ(os::crypto::CreateHash(sha, &hash, object.data(), 1024), STATUS_SUCCESS);
    ASSERT_EQ(os::crypto::HashData(hash, reinterpret_cast<const uint8_t*>("abc"), 3), STATUS_SUCCESS);
    std::array<uint8_t, 20> digest{};
    ASSERT_EQ(os::crypto::FinishHash(hash, digest.data(), 20), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()),
              Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    os::crypto::DestroyHash(hash);
    os::crypto::CloseAlgorithmProvider(sha);

    // FIPS-197 C.1, then a second call on the same key without an IV: it
    // chains on the first block (CBC), so it XORs the first cipher block.
    os::crypto::AlgorithmProvider* aes = nullptr;
    ASSERT_EQ(os::crypto::OpenAlgorithmProvider(&aes, u"AES"), STATUS_SUCCESS);
    const auto key = Hex("000102030405060708090a0b0c0d0e0f");
    const auto cipher = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    os::crypto::KeyObject* k = nullptr;
    ASSERT_EQ(os::crypto::GenerateSymmetricKey(aes, &k, object.data(), 1024, key.data(), 16),
              STATUS_SUCCESS);
    std::array<uint8_t, 16> out{};
    uint32_t written = 0;
    ASSERT_EQ(os::crypto::Decrypt(k, cipher.data(), 16, nullptr, 0, out.data(), 16, &written, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), Hex("00112233445566778899aabbccddeeff"));
    ASSERT_EQ(os::crypto::Decrypt(k, cipher.data(), 16, nullptr, 0, out.data(), 16, &written, 0),
              STATUS_SUCCESS);
    const auto plain = Hex("00112233445566778899aabbccddeeff");
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], plain[i] ^ cipher[i]);
    EXPECT_EQ(os::crypto::Decrypt(k, cipher.data(), 15, nullptr, 0, out.data(), 16, &written, 0),
              os::crypto::STATUS_INVALID_BUFFER_SIZE);
    os::crypto::DestroyKey(k);
    os::crypto::CloseAlgorithmProvider(aes);
    EXPECT_EQ(os::crypto::OpenCryptoObjects(), 0u);
}

class PwrLimitFiles : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        os::crypto::ClearCryptoFaults();
        sandbox_ = std::make_unique<os::ScopedFileSandbox>();
        std::memcpy(adapter_->FwDirectory, kDefaultFwDirectory, sizeof(kDefaultFwDirectory));
        adapter_->ChipInfo.PwrLimitFileName = "first.dat";
        adapter_->ChipInfo.PwrLimitFileName2 = "second.dat";
        adapter_->Registry.CountryRoamingEn = 1;
    }
    void TearDown() override {
        rlmDomainFreeSkuFile(adapter_);
        os::crypto::ClearCryptoFaults();
        EXPECT_EQ(os::crypto::OpenCryptoObjects(), 0u);
        sandbox_.reset();
        AdapterFixture::TearDown();
    }
    std::string Text(uint32_t slot) const {
        const uint8_t* p = adapter_->SkuText[slot];
        if (p == nullptr) return "<none>";
        // The text runs to the first zero byte of the buffer.
        return std::string(reinterpret_cast<const char*>(p),
                           strnlen(reinterpret_cast<const char*>(p), adapter_->SkuLength[slot]));
    }
    std::optional<std::vector<uint8_t>> Enciphered(const std::string& text,
                                                   const char* cipher = "aes-128-cbc") {
        return pwrlimit::Encipher(pwrlimit::EncipheredBody(text), cipher);
    }

    std::unique_ptr<os::ScopedFileSandbox> sandbox_;
};

TEST_F(PwrLimitFiles, PlainFilesAreKeptAsStored) {
    const std::string first = "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\n</cck>\n";
    pwrlimit::WriteDriverFile("first.dat", first);
    pwrlimit::WriteDriverFile("second.dat", std::string("short"));  // under one block
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Text(SKU_FILE_2G5G), first);
    EXPECT_EQ(adapter_->SkuLength[SKU_FILE_2G5G], first.size());
    EXPECT_EQ(Text(SKU_FILE_6G), "short");
    EXPECT_EQ(adapter_->Registry.CountryRoamingEn, 1);
    rlmDomainFreeSkuFile(adapter_);
    EXPECT_EQ(adapter_->SkuText[0], nullptr);
    EXPECT_EQ(adapter_->SkuLength[1], 0u);
    EXPECT_EQ(os::PoolOutstanding().count(kSkuTag), 0u);
}

TEST_F(PwrLimitFiles, EncipheredFilesGiveTheTextBetweenTheSkipAndThePadding) {
    if (!pwrlimit::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    const std::string text = pwrlimit::ReadData("qvowl_v2.txt");
    const auto enciphered = Enciphered(text);
    ASSERT_TRUE(enciphered.has_value());
    ASSERT_EQ(enciphered->size() % 16, 0u);
    pwrlimit::WriteDriverFile("first.dat", *enciphered);
    // A body shorter than the skipped bytes holds no text: that file is
    // refused (an empty text is of no use).
    const auto tiny = pwrlimit::Encipher(std::string(QVO_PWRLIMIT_MARKER) + "0123456789abcdef");
    ASSERT_TRUE(tiny.has_value());
    pwrlimit::WriteDriverFile("second.dat", *tiny);
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), STATUS_UNSUCCESSFUL);
    // Trailing blanks of the text itself go with the padding; the length
    // kept is the text's, not the file's, so nothing behind the text is
    // ever read as a value.
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    EXPECT_EQ(Text(SKU_FILE_2G5G), trimmed);
    EXPECT_EQ(adapter_->SkuLength[SKU_FILE_2G5G], trimmed.size());
    EXPECT_EQ(adapter_->SkuText[SKU_FILE_6G], nullptr);
}

// A zero byte ends a text: the length kept stops there.
TEST_F(PwrLimitFiles, AZeroByteEndsTheText) {
    const std::string first = "<Ver:02>\n[US-0]\n<cck\nch001 1 2";
    pwrlimit::WriteDriverFile("first.dat", first + std::string(1, '\0') + " 3 4\n</cck>\n");
    adapter_->ChipInfo.PwrLimitFileName2 = nullptr;
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->SkuLength[SKU_FILE_2G5G], first.size());
    EXPECT_EQ(Text(SKU_FILE_2G5G), first);
}

// The driver reads the blocks as one CBC stream with a zero IV: a file made
// in ECB mode deciphers its first block (the marker) alike, then differs.
TEST_F(PwrLimitFiles, ChainingIsCbcWithAZeroIv) {
    if (!pwrlimit::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    const std::string text = "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\n</cck>\n";
    const auto ecb = Enciphered(text, "aes-128-ecb");
    ASSERT_TRUE(ecb.has_value());
    pwrlimit::WriteDriverFile("first.dat", *ecb);
    adapter_->ChipInfo.PwrLimitFileName2 = nullptr;
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), STATUS_SUCCESS);
    EXPECT_NE(Text(SKU_FILE_2G5G), text);
}

struct BadFile {
    const char* name;
    // Builds the first file; empty: the file is not written.
    std::function<std::optional<std::vector<uint8_t>>()> make;
    CryptoStep fault = CryptoStep::Count;
    uint32_t faultSkip = 0;
    NTSTATUS status;
    bool loaded;  // the first text is kept
};

class PwrLimitBadFiles : public PwrLimitFiles, public ::testing::WithParamInterface<BadFile> {
protected:
    void SetUp() override { PwrLimitFiles::SetUp(); }
    void TearDown() override { PwrLimitFiles::TearDown(); }
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

const std::string kSmall = "<Ver:02>\n[US-0]\n<cck\nch001 1 2 3 4\n</cck>\n";

std::vector<BadFile> BadFiles() {
    auto enciphered = [] { return pwrlimit::Encipher(pwrlimit::EncipheredBody(kSmall)); };
    return {
        {"Missing", [] { return std::nullopt; }, CryptoStep::Count, 0, STATUS_UNSUCCESSFUL, false},
        {"Empty", [] { return std::vector<uint8_t>{}; }, CryptoStep::Count, 0, STATUS_UNSUCCESSFUL,
         false},
        {"EncipheredWithAPartialBlock",
         [=] {
             auto e = enciphered();
             if (e && e->size() > 16) e->resize(e->size() - 5);
             return e;
         },
         CryptoStep::Count, 0, STATUS_UNSUCCESSFUL, false},
        {"WrongMarkerIsPlain",
         [] { return pwrlimit::Encipher(pwrlimit::EncipheredBody(kSmall, "QVO-POWER-LIMITZ")); },
         CryptoStep::Count, 0, STATUS_SUCCESS, true},
        {"CipherSetUpFails", [] { return Bytes(kSmall); }, CryptoStep::GenerateKey, 0,
         STATUS_UNSUCCESSFUL, false},
        {"ProviderMissing", [] { return Bytes(kSmall); }, CryptoStep::OpenSha1, 0,
         STATUS_UNSUCCESSFUL, false},
        {"FirstBlockFails", [] { return Bytes(kSmall); }, CryptoStep::Decrypt, 0,
         STATUS_UNSUCCESSFUL, false},
        {"LaterBlockFailsAndTheWalkStops", enciphered, CryptoStep::Decrypt, 2, STATUS_UNSUCCESSFUL,
         false},
        {"BlockLengthUnreadableTakesSixteen", enciphered, CryptoStep::GetBlockLength, 0,
         STATUS_SUCCESS, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, PwrLimitBadFiles, ::testing::ValuesIn(BadFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PwrLimitBadFiles, AreRefusedOrTakenAsTheyShouldBe) {
    const BadFile& c = GetParam();
    if (!pwrlimit::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    const auto bytes = c.make();
    if (bytes.has_value()) pwrlimit::WriteDriverFile("first.dat", *bytes);
    adapter_->ChipInfo.PwrLimitFileName2 = nullptr;
    if (c.fault != CryptoStep::Count) os::crypto::FailCryptoStep(c.fault, c.faultSkip);
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), c.status);
    EXPECT_EQ(adapter_->SkuText[SKU_FILE_2G5G] != nullptr, c.loaded);
    // A file that cannot be used leaves the per-country limits on (not
    // cleared), so the platform's SAR still reaches the firmware.
    EXPECT_EQ(adapter_->Registry.CountryRoamingEn, 1);
    if (!c.loaded) {
        EXPECT_EQ(adapter_->SkuLength[SKU_FILE_2G5G], 0u);
    }
    EXPECT_EQ(os::crypto::OpenCryptoObjects(), 0u);
}

TEST_F(PwrLimitFiles, SecondFileFailuresKeepTheFirst) {
    pwrlimit::WriteDriverFile("first.dat", kSmall);
    // Missing: the per-country limits stay on (the platform's SAR still
    // goes through them).
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_NE(adapter_->SkuText[SKU_FILE_2G5G], nullptr);
    EXPECT_EQ(adapter_->Registry.CountryRoamingEn, 1);
    rlmDomainFreeSkuFile(adapter_);

    // Refused: only that file is dropped.
    adapter_->Registry.CountryRoamingEn = 1;
    pwrlimit::WriteDriverFile("second.dat", kSmall);
    os::crypto::FailCryptoStep(CryptoStep::OpenAes, 1);
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_NE(adapter_->SkuText[SKU_FILE_2G5G], nullptr);
    EXPECT_EQ(adapter_->SkuText[SKU_FILE_6G], nullptr);
    EXPECT_EQ(adapter_->Registry.CountryRoamingEn, 1);
}

TEST_F(PwrLimitFiles, AllocationFailuresSkipAFileAndLeakNothing) {
    pwrlimit::WriteDriverFile("first.dat", kSmall);
    pwrlimit::WriteDriverFile("second.dat", kSmall);
    // Every allocation of the load in turn: whatever fails, nothing is left.
    for (uint64_t n = 1; n < 40; ++n) {
        SCOPED_TRACE(n);
        adapter_->Registry.CountryRoamingEn = 1;
        os::FailNthAllocation(n);
        rlmDomainReadSingleSkuFile(adapter_);
        os::ClearPoolFaults();
        rlmDomainFreeSkuFile(adapter_);
        EXPECT_EQ(os::PoolOutstanding().count(kSkuTag), 0u);
        EXPECT_EQ(os::PoolOutstanding().count(kLoadDataTag), 0u);
        EXPECT_EQ(os::crypto::OpenCryptoObjects(), 0u);
    }
}

TEST_F(PwrLimitFiles, TruncatedReadIsRefused) {
    pwrlimit::WriteDriverFile("first.dat", kSmall);
    adapter_->ChipInfo.PwrLimitFileName2 = nullptr;
    os::LimitNextFileRead(10);
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->SkuText[SKU_FILE_2G5G], nullptr);
}

TEST_F(PwrLimitFiles, NoFileNameIsSuccessAndKeepsCountryRoamingForSarRatherThanClearingIt) {
    adapter_->ChipInfo.PwrLimitFileName = nullptr;
    EXPECT_EQ(rlmDomainReadSingleSkuFile(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->SkuText[SKU_FILE_2G5G], nullptr);
    EXPECT_EQ(adapter_->Registry.CountryRoamingEn, 1);
}

}  // namespace
