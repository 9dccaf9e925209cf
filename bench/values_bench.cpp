// Throughput of Keccak-256 beside OpenSSL's SHA3-256 (the same permutation), and of signing with
// recovery. Each figure is the best of several interleaved rounds, timed in thread CPU time, so
// that other work on the machine disturbs it little.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/crypto/keccak.hpp"
#include "core/chain/keys.hpp"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double timed(F&& run) {
    const double start = cpu_seconds();
    run();
    return cpu_seconds() - start;
}

// Each digest feeds the next input so that no call can be skipped.
void hash_keccak(std::vector<std::uint8_t>& input, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) input[0] ^= orv::keccak256(input)[0];
}

void hash_sha3(std::vector<std::uint8_t>& input, std::size_t times, EVP_MD_CTX* ctx) {
    unsigned char digest[32];
    unsigned int len = 0;
    for (std::size_t i = 0; i < times; ++i) {
        EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr);
        EVP_DigestUpdate(ctx, input.data(), input.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        input[0] ^= digest[0];
    }
}

void compare_hashes(const char* label, std::size_t size, std::size_t times) {
    std::vector<std::uint8_t> input(size);
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    double keccak = 1e300, sha3 = 1e300;
    // Interleaved, so that both meet the same conditions.
    for (int round = 0; round < 15; ++round) {
        keccak = std::min(keccak, timed([&] { hash_keccak(input, times); }));
        sha3 = std::min(sha3, timed([&] { hash_sha3(input, times, ctx); }));
    }
    EVP_MD_CTX_free(ctx);
    const double bytes = static_cast<double>(size) * static_cast<double>(times);
    std::printf("%-22s keccak256 %8.1f MB/s   sha3-256 (OpenSSL) %8.1f MB/s   ratio %.2f\n", label,
                bytes / keccak / 1e6, bytes / sha3 / 1e6, sha3 / keccak);
}

void sign_and_recover() {
    const auto key = orv::key_from_hex("0x4646464646464646464646464646464646464646464646464646464646464646");
    if (!key) return;
    constexpr int kOps = 1000;
    std::vector<orv::Bytes32> hashes;
    for (int i = 0; i < kOps; ++i) {
        const std::string text = "message " + std::to_string(i);
        hashes.push_back(orv::keccak256(orv::as_bytes(text)));
    }
    int recovered = 0;
    double seconds = 1e300;
    for (int round = 0; round < 5; ++round) {
        seconds = std::min(seconds, timed([&] {
                               for (const orv::Bytes32& hash : hashes) {
                                   auto sig = orv::sign_hash(*key, hash);
                                   if (sig && orv::recover_address(*sig, hash) == key->address()) ++recovered;
                               }
                           }));
    }
    std::printf("%-22s %8.0f per second (%d of %d recovered)\n", "sign + recover", kOps / seconds, recovered, 5 * kOps);
}

}  // namespace

int main() {
    compare_hashes("1 MiB input", std::size_t{1} << 20, 8);
    compare_hashes("64-byte input", 64, 100000);
    sign_and_recover();
    return 0;
}
