/*
 * Applies one simulated damage to a file in a data folder and reports in words what it did.
 * damaged_path picks the file either directly by name or, for a name ending in '-', among the
 * files with that prefix in sorted order. damage_file then removes it, truncates it, bumps one hex
 * digit of a 64-digit hash, or flips the low bit of one byte. Every position is chosen from the
 * fraction damage.at through place.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "sim/world.hpp"

namespace orv::sim {

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Maps a fraction to an index in [0, size-1]: 0.5 of 10 gives 5, 1.0 of 10 clamps to 9, and a size
// of 0 gives 0.
std::size_t place(double at, std::size_t size) {
    return size == 0 ? 0 : std::min(size - 1, static_cast<std::size_t>(at * static_cast<double>(size)));
}

// The starts of the hashes the text holds: "0x" and 64 hex digits.
std::vector<std::size_t> hash_starts(const std::string& text) {
    std::vector<std::size_t> starts;
    for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
        const std::size_t digits = at + 2;
        std::size_t n = 0;
        while (digits + n < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits + n]))) ++n;
        // Only runs of exactly 64 digits count; a run of 65 digits is not taken as a hash.
        if (n == 64) starts.push_back(digits);
    }
    return starts;
}

// The file the damage names: a signed-bytes file is one of those there, chosen by where.
std::optional<fs::path> damaged_path(const fs::path& dir, const Damage& damage) {
    if (!damage.file.ends_with('-')) {
        const fs::path p = dir / damage.file;
        return fs::exists(p) ? std::optional(p) : std::nullopt;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(damage.file)) files.push_back(entry.path());
    if (files.empty()) return std::nullopt;
    // Sorting makes the same fraction pick the same file whatever order the directory lists.
    std::sort(files.begin(), files.end());
    return files[place(damage.at, files.size())];
}

}  // namespace

std::string damage_file(const fs::path& data_dir, const Damage& damage) {
    const std::optional<fs::path> path = damaged_path(data_dir, damage);
    if (!path) return "no " + damage.file + " file to damage";
    const std::string name = path->filename().string();
    if (damage.kind == DamageKind::removed) {
        fs::remove(*path);
        return "removed " + name;
    }
    std::string bytes = read_bytes(*path);
    // An empty file has no byte to cut or change, so it is left as it is.
    if (bytes.empty()) return name + " is empty: left as it is";
    if (damage.kind == DamageKind::cut) {
        const std::size_t keep = place(damage.at, bytes.size());
        bytes.resize(keep);
        write_bytes(*path, bytes);
        return "cut " + name + " to " + std::to_string(keep) + " bytes";
    }
    const std::vector<std::size_t> hashes = hash_starts(bytes);
    // With no hash in the text, a hash_digit damage falls through to the byte flip below.
    if (damage.kind == DamageKind::hash_digit && !hashes.empty()) {
        // One fraction chooses both the hash and the digit within it: 0.5 with four hashes picks
        // hash 2 and digit 32.
        const std::size_t at = hashes[place(damage.at, hashes.size())] + place(damage.at, 64);
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(bytes[at])));
        // f wraps to 0 and 9 goes to a, so the result is always a different hex digit; an
        // uppercase digit comes out lowercase.
        bytes[at] = c == 'f' ? '0' : c == '9' ? 'a' : static_cast<char>(c + 1);
        write_bytes(*path, bytes);
        return "changed a hash digit of " + name + " at byte " + std::to_string(at);
    }
    const std::size_t at = place(damage.at, bytes.size());
    // Flipping the low bit always changes the byte.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    write_bytes(*path, bytes);
    return "changed byte " + std::to_string(at) + " of " + name;
}

}  // namespace orv::sim
