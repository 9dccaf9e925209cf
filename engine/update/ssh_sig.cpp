/*
 * Checks OpenSSH SSHSIG signatures over release files against the Ed25519 key built into the
 * program. strip_armour removes the armour lines and decode_base64_lenient turns the rest into a
 * blob. The blob's magic and version are checked, and WireReader takes its five length-prefixed
 * fields apart. The namespace is checked next, the carried public key is compared with
 * parse_release_key's result, and the signature blob's type and length are checked. The message is
 * hashed with the named algorithm, the data SSHSIG signs is rebuilt from the fields, and
 * ed25519_verify decides. Each failure returns the sig_text of the earliest check that fails.
 */
#include "engine/update/ssh_sig.hpp"

#include "core/crypto/ed25519.hpp"
#include "core/crypto/sha2.hpp"
#include "core/text.hpp"
#include "engine/update/update_text.hpp"

namespace orv::engine {

namespace {

// The six magic bytes open the blob raw, without a length prefix, and are repeated raw at the
// start of the signed data.
constexpr std::string_view magic = "SSHSIG";
constexpr std::string_view ed25519_type = "ssh-ed25519";

CoreError sig_error(std::string_view text) { return CoreError::input(std::string(text)); }

// Both helpers reinterpret the same bytes without copying, so the result lives only as long as its
// source.
std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads SSH wire strings one after the other from a byte blob.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

    // at_ only moves forward and never passes data_.size(), so the subtraction cannot wrap. The
    // four bytes are read big-endian: 00 00 01 02 gives 258.
    std::optional<std::uint32_t> u32() {
        if (data_.size() - at_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | data_[at_++];
        return v;
    }

    // None when the length field or the bytes it promises run past the end.
    std::optional<std::span<const std::uint8_t>> string() {
        auto n = u32();
        // Comparing n with what is left, rather than adding n to at_, keeps a huge length such as
        // 0xFFFFFFFF from wrapping. When this check fails, the four length bytes stay consumed.
        if (!n || *n > data_.size() - at_) return std::nullopt;
        auto s = data_.subspan(at_, *n);
        at_ += *n;
        return s;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// Returns -1 for everything outside the standard alphabet, including the URL-safe '-' and '_' and
// tab; any such character makes decoding fail.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The armour's lines without the BEGIN and END lines, joined.
std::string strip_armour(std::string_view text) {
    std::string joined;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        // A CR before the LF is removed here. A final line with no LF is still kept.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Any line starting with five dashes is dropped, not only BEGIN and END. The other lines
        // are joined with no separator, and blanks inside them are left for the decoder to skip.
        if (line.starts_with("-----")) continue;
        joined += line;
    }
    return joined;
}

}  // namespace

std::optional<Bytes> decode_base64_lenient(std::string_view text) {
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        // '=' is skipped wherever it appears, so padding is optional and a stray '=' in the middle
        // does not end the input. Empty or all-skipped text gives empty bytes, not nullopt.
        if (c == '\r' || c == '\n' || c == ' ' || c == '=') continue;
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        // Each character adds 6 bits, and a byte goes out whenever 8 or more are waiting. For
        // "Zg", 25 then 32 give 12 bits. The top 8 form 'f', and the 4 bits left over are never
        // written.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
            // Only the bits not yet written are kept, so bits never grows past 13.
            bits &= (1u << count) - 1;
        }
    }
    return out;
}

void append_ssh_string(Bytes& out, std::span<const std::uint8_t> bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    // The length goes out most significant byte first: "abc" gives 00 00 00 03 and then the three
    // bytes.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes sha256_digest(std::span<const std::uint8_t> data) {
    const Bytes32 d = sha256(data);
    return Bytes(d.begin(), d.end());
}

Bytes sha512_digest(std::span<const std::uint8_t> data) {
    const Bytes64 d = sha512(data);
    return Bytes(d.begin(), d.end());
}

Result<std::array<std::uint8_t, 32>> parse_release_key() { return parse_release_key(release_key_line()); }

// Only the second whitespace-separated word is decoded. The leading type word and the trailing
// comment are not checked, but the type inside the blob is. Bytes after the key string in the blob
// are ignored.
Result<std::array<std::uint8_t, 32>> parse_release_key(std::string_view key_line) {
    const auto words = split_white_space(key_line);
    if (words.size() < 2) return fail(sig_error(sig_text::key_no_blob));
    const auto blob = decode_base64_lenient(words[1]);
    if (!blob) return fail(sig_error(sig_text::key_not_base64));
    WireReader r(*blob);
    const auto type = r.string();
    if (!type) return fail(sig_error(sig_text::key_blob_no_type));
    if (as_text(*type) != ed25519_type) return fail(sig_error(sig_text::key_not_ed25519));
    const auto key = r.string();
    if (!key) return fail(sig_error(sig_text::key_blob_no_key));
    if (key->size() != 32) return fail(sig_error(sig_text::key_not_32));
    std::array<std::uint8_t, 32> out;
    std::copy(key->begin(), key->end(), out.begin());
    // Bytes that are not a curve point are refused here, so a bad built-in key fails with its own
    // text rather than at signature time.
    if (!ed25519_point_decompresses(out))
        return fail(sig_error(fill(sig_text::key_does_not_parse, sig_text::ed25519_not_point)));
    return out;
}

Status verify_ssh_signature(std::string_view message, std::string_view signature_text) {
    return verify_ssh_signature(as_bytes(message), signature_text);
}

Status verify_ssh_signature(std::span<const std::uint8_t> message, std::string_view signature_text) {
    const auto blob = decode_base64_lenient(strip_armour(signature_text));
    if (!blob) return fail(sig_error(sig_text::not_base64));
    // The size checks come in order so that each truncation names its own field: fewer than 6
    // bytes is too short, and 6 to 9 bytes have room for the magic but no version.
    if (blob->size() < 6) return fail(sig_error(sig_text::too_short));
    if (as_text(std::span<const std::uint8_t>(*blob).first(6)) != magic) return fail(sig_error(sig_text::no_magic));
    if (blob->size() < 10) return fail(sig_error(sig_text::no_version));
    WireReader r{std::span<const std::uint8_t>(*blob).subspan(6)};
    // The 10-byte check above leaves four bytes after the magic, so u32 always has a value here.
    const std::uint32_t version = *r.u32();
    if (version != 1) return fail(sig_error(fill(sig_text::bad_version, std::to_string(version))));

    // The five strings are read in SSHSIG order; any bytes after the signature string are ignored.
    const auto public_key = r.string();
    if (!public_key) return fail(sig_error(sig_text::no_public_key));
    const auto name_space = r.string();
    if (!name_space) return fail(sig_error(sig_text::no_namespace));
    const auto reserved = r.string();
    if (!reserved) return fail(sig_error(sig_text::no_reserved));
    const auto hash_algorithm = r.string();
    if (!hash_algorithm) return fail(sig_error(sig_text::no_hash_algorithm));
    const auto signature = r.string();
    if (!signature) return fail(sig_error(sig_text::no_signature));

    // The namespace is checked before the key, so a foreign key signing in a foreign namespace
    // reports the namespace. utf8_lossy turns invalid bytes into replacement characters in the
    // error text.
    if (as_text(*name_space) != release_namespace)
        return fail(sig_error(fill(sig_text::wrong_namespace, utf8_lossy(as_text(*name_space)), release_namespace)));

    WireReader key_reader(*public_key);
    const auto key_type = key_reader.string();
    if (!key_type) return fail(sig_error(sig_text::key_no_type));
    const auto key_bytes = key_reader.string();
    if (!key_bytes) return fail(sig_error(sig_text::key_no_bytes));

    // The built-in key is parsed on every call; if it does not parse, that parse error is returned
    // instead.
    auto release_key = parse_release_key();
    if (!release_key) return fail(std::move(release_key.error()));
    // A key of another type, of a length other than 32, or with other bytes all give the same
    // not_release_key text.
    if (as_text(*key_type) != ed25519_type || key_bytes->size() != 32 ||
        !std::equal(key_bytes->begin(), key_bytes->end(), release_key->begin()))
        return fail(sig_error(sig_text::not_release_key));

    WireReader sig_reader(*signature);
    const auto sig_type = sig_reader.string();
    if (!sig_type) return fail(sig_error(sig_text::blob_no_type));
    const auto sig_bytes = sig_reader.string();
    if (!sig_bytes) return fail(sig_error(sig_text::blob_no_bytes));
    if (as_text(*sig_type) != ed25519_type) return fail(sig_error(sig_text::not_ed25519));
    // This length check is what lets first<64>() below take a fixed-size span.
    if (sig_bytes->size() != 64)
        return fail(sig_error(fill(sig_text::does_not_parse,
                                   fill(sig_text::ed25519_sig_length, std::to_string(sig_bytes->size())))));

    const std::string_view hash_name = as_text(*hash_algorithm);
    Bytes message_digest;
    // Only these two exact names are accepted; the message itself is never signed directly, only
    // its digest.
    if (hash_name == "sha256") message_digest = sha256_digest(message);
    else if (hash_name == "sha512") message_digest = sha512_digest(message);
    else return fail(sig_error(fill(sig_text::bad_hash, utf8_lossy(hash_name))));

    // The signed data starts with the raw magic, followed by the namespace, the reserved field,
    // the hash name and the digest as SSH strings. Changing any of these after signing therefore
    // fails here rather than in parsing.
    Bytes signed_data(magic.begin(), magic.end());
    append_ssh_string(signed_data, *name_space);
    append_ssh_string(signed_data, *reserved);
    append_ssh_string(signed_data, *hash_algorithm);
    append_ssh_string(signed_data, message_digest);
    // The key used is the built-in one; the key carried in the signature was only compared with
    // it.
    if (!ed25519_verify(*release_key, signed_data, sig_bytes->first<64>()))
        return fail(sig_error(sig_text::does_not_verify));
    return {};
}

}  // namespace orv::engine
