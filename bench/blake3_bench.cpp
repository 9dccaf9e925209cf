// BLAKE3 throughput on large and small inputs, and beside it b3sum on one thread hashing a
// 256 MiB file, with the ratio of the two.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/crypto/blake3.hpp"
#include "core/error.hpp"
#include "core/chain/hex.hpp"
#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Bytes per MiB, used to turn byte counts into the MiB/s figures printed below.
constexpr double mib = 1024.0 * 1024.0;
volatile std::uint8_t keep;  // a hash byte stored here keeps the hashing from being optimised away

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A xorshift generator with a fixed seed, so every run hashes the same bytes; each byte takes bits
// 24 to 31 of the 64-bit state.
std::vector<std::uint8_t> noise(std::size_t len) {
    std::vector<std::uint8_t> v(len);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

// Hashes the input over and over for about a second; answers MiB per second.
double throughput(const std::vector<std::uint8_t>& input, std::size_t* hashes_out) {
    // XORing the first byte of every digest makes each hash's result used, so none of the calls
    // can be dropped.
    std::uint8_t sink = 0;
    std::size_t hashes = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        // The clock is read once per 64 hashes, so its cost barely shows; a run therefore does at
        // least 64 hashes, even when they take longer than a second.
        for (int i = 0; i < 64; ++i) sink ^= orv::blake3(input)[0];
        hashes += 64;
        elapsed = seconds_since(start);
    } while (elapsed < 1.0);
    keep = sink;
    *hashes_out = hashes;
    // For example, 3,000 hashes of a 1 MiB input in 1.5 s give 3000 × 1048576 / 1048576 / 1.5 =
    // 2000 MiB/s.
    return static_cast<double>(hashes) * static_cast<double>(input.size()) / mib / elapsed;
}

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "blake3-bench-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the buffer it is given, so the path is read back from
        // tmpl only after it succeeds.
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind without a message.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

int main() {
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{128}}) {
        std::size_t hashes = 0;
        double rate = throughput(noise(size), &hashes);
        // Nanoseconds per hash come back from the rate: 128 bytes at 500 MiB/s gives 1e9 × 128 /
        // (500 × 1048576) ≈ 244 ns.
        std::printf("blake3 %7zu-byte input: %8.1f MiB/s (%.0f ns per hash)\n", size, rate,
                    1e9 * static_cast<double>(size) / (rate * mib));
    }

    constexpr std::size_t file_size = std::size_t{256} << 20;
    TempFolder folder;
    auto file = folder.path / "input.bin";
    auto data = noise(file_size);
    {
        // The enclosing block closes the stream, so the file is flushed before b3sum opens it.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
    }

    auto start = Clock::now();
    // This timing covers b3sum's process start and its file read, while ours below covers only
    // hashing bytes already in memory.
    auto run = orv::platform::run_process({"b3sum", "--num-threads", "1", "--no-names", file.string()});
    double b3sum_secs = seconds_since(start);
    if (!run || run->exit_code != 0) {
        std::fprintf(stderr, "b3sum failed: %s\n",
                     run ? run->err.c_str() : orv::format_error(run.error()).c_str());
        return 1;
    }

    start = Clock::now();
    auto ours = orv::blake3(data);
    double our_secs = seconds_since(start);

    double b3sum_rate = static_cast<double>(file_size) / mib / b3sum_secs;
    double our_rate = static_cast<double>(file_size) / mib / our_secs;
    // The first two characters of hex_encode's text are dropped, and b3sum's line ends with a
    // newline.
    bool same = run->out == orv::hex_encode(ours).substr(2) + "\n";
    std::printf("256 MiB file: b3sum --num-threads 1 %.3f s (%.1f MiB/s, whole run), ours %.3f s (%.1f MiB/s, "
                "bytes in memory)\n",
                b3sum_secs, b3sum_rate, our_secs, our_rate);
    std::printf("ratio ours/b3sum throughput: %.3f; hashes %s\n", our_rate / b3sum_rate,
                same ? "agree" : "DIFFER");
    // A mismatch between the two digests makes the program exit with 1.
    return same ? 0 : 1;
}
