// The vault key derivation at the standard setting (256 MiB, 3 passes, 1 lane) through
// derive_vault_key, beside the argon2 command-line tool at the same parameters, with the ratio.
// Nothing of ours should add to what the Argon2 library itself costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/chain/hex.hpp"
#include "core/secret.hpp"
#include "core/vault/vault_crypto.hpp"
#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int rounds = 5;
// The tool takes the salt as text and uses its bytes.
constexpr std::string_view salt_text = "vault-bench-salt";
constexpr std::string_view password = "correct horse battery staple";

struct Timed {
    double seconds = 0;
    std::string hex;  // the key as the tool prints it: lower-case digits and a line feed
};

std::optional<Timed> ours(const orv::KdfParams& kdf) {
    const auto start = Clock::now();
    auto key = orv::derive_vault_key(orv::as_bytes(password), kdf);
    const double seconds = seconds_since(start);
    if (!key) {
        std::fprintf(stderr, "derive_vault_key failed: %s\n", orv::format_error(key.error()).c_str());
        return std::nullopt;
    }
    return Timed{seconds, orv::hex_encode(*key).substr(2) + "\n"};
}

std::optional<Timed> tool(const orv::KdfParams& kdf) {
    const std::vector<std::string> argv = {"argon2", std::string(salt_text),   "-id", "-t", std::to_string(kdf.t),
                                           "-k",     std::to_string(kdf.m_kib), "-p",  "1",  "-l",
                                           "32",     "-r"};
    const auto start = Clock::now();
    auto run = orv::platform::run_process(argv, {.input = std::string(password)});
    const double seconds = seconds_since(start);
    if (!run || run->exit_code != 0) {
        std::fprintf(stderr, "argon2 failed: %s\n", run ? run->err.c_str() : orv::format_error(run.error()).c_str());
        return std::nullopt;
    }
    return Timed{seconds, run->out};
}

}  // namespace

int main() {
    const orv::KdfParams kdf{"argon2id", orv::standard_m_kib, orv::standard_t, 1,
                             orv::hex_encode(orv::as_bytes(salt_text))};
    double best_ours = 1e9, best_tool = 1e9;
    bool agree = true;
    for (int round = 1; round <= rounds; ++round) {
        // The two take turns going first, so that neither always meets the warmer machine.
        std::optional<Timed> a, b;
        if (round % 2 == 1) {
            a = ours(kdf);
            b = tool(kdf);
        } else {
            b = tool(kdf);
            a = ours(kdf);
        }
        if (!a || !b) return 1;
        agree = agree && a->hex == b->hex;
        best_ours = std::min(best_ours, a->seconds);
        best_tool = std::min(best_tool, b->seconds);
        std::printf("round %d: derive_vault_key %.3f s, argon2 tool %.3f s (whole run), ratio %.3f\n", round,
                    a->seconds, b->seconds, a->seconds / b->seconds);
    }
    std::printf("Argon2id m=%u KiB t=%u p=1, best of %d: ours %.3f s, argon2 tool %.3f s, ratio ours/tool %.3f; "
                "keys %s\n",
                kdf.m_kib, kdf.t, rounds, best_ours, best_tool, best_ours / best_tool, agree ? "agree" : "DIFFER");
    return agree ? 0 : 1;
}
