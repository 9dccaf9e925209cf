/*
 * Builds the sealed unlock file's JSON text, seals and unseals a secret through the host's
 * platform, decodes strict Base64, and reads or writes the file at the configured path. Every
 * platform call goes through host.os(), with the path and the product title taken from
 * host.config(). unseal_secret runs the box through base64_decode first, so a box that is not
 * strict Base64 is refused without calling the platform.
 */
#include "window_host/sealed_file.hpp"

#include "window_host/host_core.hpp"
#include "window_host/host_texts.hpp"
#include "window_host/json_flat.hpp"

namespace orv::host {

std::string sealed_file_text(const SealedFile& file) {
    // Strings pass through json_escape; version and created are written as bare decimal numbers.
    return "{\"version\":" + std::to_string(file.version) + ",\"kind\":\"" + json_escape(file.kind) +
           "\",\"product\":\"" + json_escape(file.product) + "\",\"created\":" + std::to_string(file.created) +
           ",\"box\":\"" + json_escape(file.box) + "\"}";
}

bool seal_secret(HostCore& host, std::string_view secret, std::string& box) {
    auto sealed = host.os().seal(secret, host.config().product_title + texts::sealed_description_suffix);
    // On a refusal `box` is left untouched, so the caller's old value survives.
    if (!sealed) return false;
    box = std::move(*sealed);
    return true;
}

bool unseal_secret(HostCore& host, const std::string& box, std::string& secret) {
    // The decoded bytes serve only as a check; the platform receives the Base64 text itself.
    if (base64_decode(box).empty()) return false;
    return host.os().unseal(box, secret);
}

namespace {

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_decode(std::string_view text) {
    // Only whole four-character groups are accepted, so "TQ=" and "TQ===" are refused here.
    if (text.empty() || text.size() % 4 != 0) return {};
    std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int held = 0;
    // Padding characters are skipped; an "=" anywhere else fails base64_digit and the whole text
    // is refused. Example: for "TQ==", T=19 and Q=16 give bits 1232 and held 12, so one byte
    // (1232>>4)&0xFF = 77 ('M') is written, leaving 4 bits that are zero.
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        int d = base64_digit(text[i]);
        if (d < 0) return {};
        bits = ((bits << 6) | static_cast<unsigned>(d)) & 0x3FFF;  // at most 13 bits are ever pending
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    // The bits that padding leaves over must be zero, so that every byte string has one form.
    if ((bits & ((1u << held) - 1)) != 0) return {};
    return out;
}

bool read_whole_file(HostCore& host, std::string& content) {
    return host.os().read_whole_file(host.config().sealed_file_path, content);
}

bool write_sealed_file(HostCore& host, std::string_view content) {
    return host.os().write_whole_file(host.config().sealed_file_path, content);
}

}  // namespace orv::host
