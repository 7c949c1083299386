// The software ciphers beside OpenSSL: CCMP decryption of one MPDU (the
// driver's mSecurityCcmpDecrypt against EVP AES-128-CCM with the key set
// per frame) and RC4 of one frame under a per-frame key (WEP's and TKIP's
// shape), at 64, 256, 1500 and 2304 bytes. OpenSSL runs without AES-NI
// (OPENSSL_ia32cap is set and the program started again before libcrypto
// reads it), as the driver's table AES has none. A system-pool allocation in
// the driver's measured work aborts.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "baseline.h"
#include "bench_machine.h"
#include "crypto/crypto.h"
#include "mmac/mmacsecurity/mmacseccipher.h"

namespace {

// Also the marker that the restart has happened: main compares the environment with this exact
// string and sets it only when they differ.
constexpr const char* kNoAesNi = "~0x200000000000000";

// Everything hangs on a library context of its own. RC4 comes from the legacy provider, and once a
// provider is loaded explicitly the default one is no longer loaded by itself, so both are named.
// Members initialise in declaration order, so lib must stay first and the providers ahead of the
// fetches.
struct Openssl {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(lib, "default");
    EVP_CIPHER* ccm = EVP_CIPHER_fetch(lib, "AES-128-CCM", nullptr);
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(lib, "RC4", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Openssl() {
        if (!legacy || !base || !ccm || !rc4 || !ctx) std::abort();
    }
};
Openssl& openssl() {
    // Built on first use and kept until the process exits. Both OpenSSL benchmarks share its one
    // ctx, so each has to select its own cipher before using it.
    static Openssl o;
    return o;
}

// One protected MPDU of a QoS data frame with `payload` bytes.
struct CcmpFrame {
    std::vector<uint8_t> tk = std::vector<uint8_t>(16, 0x5A);
    std::vector<uint8_t> frame;
    // Decryption overwrites the frame in place, so the benchmarks restore this copy from frame
    // before each pass.
    std::vector<uint8_t> work;
    size_t header = 0;
    explicit CcmpFrame(size_t payload) {
        // A 26-byte header: 24 bytes of MAC header, From-DS, then two bytes of QoS control (TID
        // 5).
        std::vector<uint8_t> plain = {0x88, 0x02, 0x2c, 0x00, 1, 2, 3, 4, 5, 6, 2, 0x57, 0x56, 0, 0, 1,
                                      2, 0x57, 0x56, 0, 0, 1, 0x30, 0x00, 0x05, 0x00};
        for (size_t i = 0; i < payload; ++i) plain.push_back(static_cast<uint8_t>(i * 13 + 7));
        // BM_OpensslCcm builds its nonce from the same packet number, 0x1234; change one without
        // the other and its tag no longer verifies.
        frame = wvx::crypto::ccmpEncrypt(plain, std::span<const uint8_t, 16>(tk.data(), 16), 0x1234, 0);
        header = wvx::crypto::headerLength(frame);
        work = frame;
    }
};

void BM_CcmpDecrypt(benchmark::State& state) {
    CcmpFrame f(static_cast<size_t>(state.range(0)));
    MMAC_KEY_RECORD key{};
    std::memcpy(key.KeyMaterial.key, f.tk.data(), 16);
    key.KeyLength = 16;
    key.Cipher = MSEC_CIPHER_CCMP;
    benchmachine::NoPoolAllocation guard("CCMP decryption");
    for (auto _ : state) {
        std::memcpy(f.work.data(), f.frame.data(), f.frame.size());
        // The body passed starts at the CCMP header and runs through the MIC, so 64 payload bytes
        // give a length of 80.
        const NTSTATUS s = mSecurityCcmpDecrypt(f.work.data() + f.header,
                                                static_cast<ULONG>(f.work.size() - f.header), f.work.data(), &key);
        if (s != STATUS_SUCCESS) state.SkipWithError("the MIC did not verify");
        benchmark::DoNotOptimize(f.work.data());
    }
    // Only payload counts as processed; the headers and the MIC are left out here and in
    // BM_OpensslCcm alike.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpensslCcm(benchmark::State& state) {
    CcmpFrame f(static_cast<size_t>(state.range(0)));
    Openssl& o = openssl();
    // Nonce and AAD are built once, outside the timed loop, so their cost is not in OpenSSL's
    // figure.
    const auto nonce = wvx::crypto::ccmpNonce(std::span(f.frame).first(f.header), 0x1234);
    const auto aad = wvx::crypto::ccmpAad(std::span(f.frame).first(f.header));
    // The 16 bytes taken off are the 8-byte CCMP header and the 8-byte MIC, which leaves the
    // ciphertext alone; the MIC then sits at body + length.
    const int length = static_cast<int>(f.frame.size() - f.header - 16);
    uint8_t* body = f.work.data() + f.header + 8;
    for (auto _ : state) {
        std::memcpy(f.work.data(), f.frame.data(), f.frame.size());
        int n = 0;
        // CCM fixes the order: nonce and tag lengths before the key and nonce, then the total
        // length, then the AAD, then the ciphertext in a single call. That last call also checks
        // the tag, so no final call follows.
        EVP_DecryptInit_ex2(o.ctx, o.ccm, nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(o.ctx, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
        EVP_CIPHER_CTX_ctrl(o.ctx, EVP_CTRL_AEAD_SET_TAG, 8, body + length);
        EVP_DecryptInit_ex2(o.ctx, nullptr, f.tk.data(), nonce.data(), nullptr);
        EVP_DecryptUpdate(o.ctx, nullptr, &n, nullptr, length);
        EVP_DecryptUpdate(o.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        if (EVP_DecryptUpdate(o.ctx, body, &n, body, length) <= 0) state.SkipWithError("the tag did not verify");
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Rc4(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x3C);
    UCHAR key[16] = {1, 0x21, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    MSEC_RC4_STATE rc4;
    benchmachine::NoPoolAllocation guard("RC4");
    for (auto _ : state) {
        // The byte wraps, so the keys repeat after 256 frames. The data is not restored between
        // passes, since RC4 does the same work whatever the bytes are.
        ++key[2];  // a per-packet key
        mSecurityGenerateKeyStream(key, sizeof key, &rc4);
        mSecurityActivateRc4(data.data(), static_cast<ULONG>(data.size()), &rc4);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpensslRc4(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x3C);
    uint8_t key[16] = {1, 0x21, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Openssl& o = openssl();
    // The cipher is chosen without a key so that the key length can be set first; the call in the
    // loop then passes no cipher and only loads the new key.
    EVP_EncryptInit_ex2(o.ctx, o.rc4, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(o.ctx, 16);
    for (auto _ : state) {
        ++key[2];
        int n = 0;
        EVP_EncryptInit_ex2(o.ctx, nullptr, key, nullptr, nullptr);
        EVP_EncryptUpdate(o.ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each pair takes the same sizes, so a driver row can be read against the OpenSSL row of equal
// size.
BENCHMARK(BM_CcmpDecrypt)->Arg(64)->Arg(256)->Arg(1500)->Arg(2304);
BENCHMARK(BM_OpensslCcm)->Arg(64)->Arg(256)->Arg(1500)->Arg(2304);
BENCHMARK(BM_Rc4)->Arg(64)->Arg(256)->Arg(1500)->Arg(2304);
BENCHMARK(BM_OpensslRc4)->Arg(64)->Arg(256)->Arg(1500)->Arg(2304);

}  // namespace

int main(int argc, char** argv) {
    // libcrypto reads OPENSSL_ia32cap when it is loaded: set it and start again.
    const char* cap = std::getenv("OPENSSL_ia32cap");
    // After the restart the strings match, which ends the cycle; any other value already set is
    // replaced. This runs before benchmark::Initialize, which strips its own flags from argv, so
    // the new process gets them all.
    if (cap == nullptr || std::strcmp(cap, kNoAesNi) != 0) {
        setenv("OPENSSL_ia32cap", kNoAesNi, 1);
        execv("/proc/self/exe", argv);
        // Reached only if execv failed, since on success it does not return.
        std::perror("execv");
        return 1;
    }
    benchmachine::start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
