/*
 * Tests the release-signature code: the lenient Base64 decoder, SSH wire strings, parsing of the
 * built-in key line, and verify_ssh_signature against signatures that ReleaseSigner makes with
 * real keys. SigParts takes a signature blob apart so that a case can change one field and
 * re-armour it. The cut helper truncates the blob at offsets computed from the field lengths, so
 * each "has no" text can be reached. verify_text reduces each result to a single string, empty on
 * success, so that every case compares one value.
 */
#include "engine/update/ssh_sig.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <stdexcept>

#include "core/text.hpp"
#include "testing/release_signing.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::ReleaseSigner;
using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string base64(const Bytes& b) {
    // libsodium's encoded length counts a terminating zero, which is trimmed after encoding.
    std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::string armour(const Bytes& blob) {
    const std::string b64 = base64(blob);
    std::string out = "-----BEGIN SSH SIGNATURE-----\n";
    // Splits the Base64 into 70-character lines between BEGIN and END lines.
    for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    return out + "-----END SSH SIGNATURE-----\n";
}

Bytes ssh_string(std::string_view s) {
    Bytes out;
    append_ssh_string(out, bytes_of(s));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The armour's Base64 lines, each with its line feed.
std::string unarmoured(const std::string& text) {
    std::string out;
    // Unlike strip_armour, this keeps a line feed after each line and leaves any CR in place. It
    // yields signature text with no armour lines, and the decoder still has to skip the line ends.
    for (std::size_t at = 0; at < text.size();) {
        const auto eol = text.find('\n', at);
        const std::string line = text.substr(at, eol - at);
        if (!line.starts_with("-----")) out += line + "\n";
        at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
}

// A signature blob taken apart, so that a test can change one field and put it back together.
struct SigParts {
    Bytes magic;
    std::uint32_t version = 1;
    Bytes public_key, name_space, reserved, hash, signature;
    Bytes trailing;

    // Reads the version and the five fields in wire order after the six magic bytes. Only the
    // decoding and a 10-byte minimum are checked, so it is only given complete signatures.
    // trailing stays empty.
    static SigParts of(const std::string& text) {
        auto blob = decode_base64_lenient(unarmoured(text));
        if (!blob || blob->size() < 10) throw std::runtime_error("not a signature");
        SigParts p;
        std::size_t at = 6;
        p.magic.assign(blob->begin(), blob->begin() + 6);
        auto u32 = [&] {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v = (v << 8) | (*blob)[at++];
            return v;
        };
        auto str = [&] {
            const std::uint32_t n = u32();
            Bytes s(blob->begin() + static_cast<long>(at), blob->begin() + static_cast<long>(at + n));
            at += n;
            return s;
        };
        p.version = u32();
        p.public_key = str();
        p.name_space = str();
        p.reserved = str();
        p.hash = str();
        p.signature = str();
        return p;
    }

    Bytes blob() const {
        Bytes out = magic;
        // The version is written big-endian, then the five fields as SSH strings, then any
        // trailing bytes, which the verifier ignores.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(version >> shift));
        for (const Bytes* s : {&public_key, &name_space, &reserved, &hash, &signature}) append_ssh_string(out, *s);
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }
    std::string text() const { return armour(blob()); }
};

std::string verify_text(std::string_view message, std::string_view sig) {
    auto r = verify_ssh_signature(message, sig);
    return r ? std::string() : format_error(r.error());
}

TEST(Base64Lenient, SkipsLineEndsBlanksAndPaddingAndRefusesTheRest) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // "Zm9vYg==" and "Zm9vYg" decode alike because '=' is skipped. "Z" holds only 6 bits, too few
    // for a byte, so it yields nothing. Tab and the URL-safe '-' and '_' are refused.
    const Case cases[] = {
        {"", ""},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYg", "foob"},
        {"Zm9v\r\nYmFy", "foobar"},
        {" Zm 9v =", "foo"},
        {"Zg", "f"},  // four bits left over are dropped
        {"Z", ""},
        {"Zm9v\tYg", std::nullopt},
        {"Zm9v-", std::nullopt},
        {"Zm9v_", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = decode_base64_lenient(c.in);
        if (!c.out) {
            EXPECT_FALSE(got) << c.in;
        } else {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << c.in;
        }
    }
}

TEST(SshString, IsABigEndianLengthThenTheBytes) {
    Bytes out = {9};
    append_ssh_string(out, bytes_of("abc"));
    // The byte already in out stays in place; the length 3 follows as four big-endian bytes.
    EXPECT_EQ(out, (Bytes{9, 0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(ReleaseKey, TheBuiltInKeyIsTheTestKey) {
    const std::string line = testing::read_file(testing::source_path("engine/testdata/release_test_key.pub"));
    // The key file ends with a line feed; release_key_line does not.
    EXPECT_EQ(std::string(release_key_line()) + "\n", line);
    auto key = parse_release_key();
    ASSERT_TRUE(key) << format_error(key.error());
    const auto blob = decode_base64_lenient(split_white_space(line)[1]);
    ASSERT_TRUE(blob);
    // 51 bytes = 4-byte length + "ssh-ed25519" (11) + 4-byte length + the 32-byte key, so the key
    // starts at offset 19.
    ASSERT_EQ(blob->size(), 51u);
    EXPECT_TRUE(std::equal(key->begin(), key->end(), blob->begin() + 19));
}

TEST(ReleaseKey, FaultyLinesFailAtTheirFirstFault) {
    const Bytes point = Bytes(32, 0x11);
    const Bytes not_point = [] {
        Bytes b(32, 0xFF);  // y above the field prime
        return b;
    }();
    auto line = [](const Bytes& blob) { return "ssh-ed25519 " + base64(blob) + " orvane-release"; };
    struct Case {
        std::string line;
        std::string error;
    };
    // Three bytes cannot hold a length field. {0,0,0,20} followed by 11 bytes promises 20 bytes.
    // Both fail as "has no type". A line of one word has no blob, and '*' is not Base64.
    const Case cases[] = {
        {"", "the release key line has no blob"},
        {"ssh-ed25519", "the release key line has no blob"},
        {"ssh-ed25519 AAAA*AAA x", "the release key blob is not base64"},
        {line(Bytes{0, 0, 0}), "the release key blob has no type"},
        {line(concat({{0, 0, 0, 20}, bytes_of("ssh-ed25519")})), "the release key blob has no type"},
        {line(concat({ssh_string("ssh-rsa"), ssh_string(std::string(32, 'k'))})), "the release key is not ssh-ed25519"},
        {line(ssh_string("ssh-ed25519")), "the release key blob has no key"},
        {line(concat({ssh_string("ssh-ed25519"), ssh_string(std::string(31, 'k'))})), "the release key is not 32 bytes"},
        {line(concat({ssh_string("ssh-ed25519"), [&] {
              Bytes s;
              append_ssh_string(s, not_point);
              return s;
          }()})),
         "the release key does not parse: the 32 bytes are not a point of the curve"},
    };
    for (const auto& c : cases) {
        auto r = parse_release_key(c.line);
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(format_error(r.error()), c.error) << c.line;
    }
    (void)point;
}

// Each test gets its own temporary directory for ReleaseSigner; the message ends in a line feed,
// and every byte of it counts.
class SignedBySshKeygen : public ::testing::Test {
protected:
    TempDir dir;
    ReleaseSigner signer{dir.path()};
    const std::string message = "{\"version\":\"0.0.3\"}\n";
};

TEST_F(SignedBySshKeygen, VerifiesOverTheExactBytesWithEitherHash) {
    const std::string sha512 = signer.sign(message);
    // ssh-keygen's default hash name is sha512, and the -O option switches it to sha256; both
    // verify. Adding a trailing space or dropping the first byte fails.
    EXPECT_EQ(SigParts::of(sha512).hash, bytes_of("sha512"));
    EXPECT_EQ(verify_text(message, sha512), "");
    const std::string sha256 = signer.sign(message, signer.release_key(), "orvane-release", {"-O", "hashalg=sha256"});
    EXPECT_EQ(SigParts::of(sha256).hash, bytes_of("sha256"));
    EXPECT_EQ(verify_text(message, sha256), "");
    EXPECT_EQ(verify_text(message + " ", sha512), "the signature does not verify under the release key");
    EXPECT_EQ(verify_text(message.substr(1), sha256), "the signature does not verify under the release key");
}

TEST_F(SignedBySshKeygen, ArmourMayUseCrlfBlanksOrNoArmourLines) {
    const std::string sig = signer.sign(message);
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(verify_text(message, crlf), "");
    EXPECT_EQ(verify_text(message, unarmoured(sig)), "");
    std::string blanks = sig;
    // Inserts two blanks five characters into the first Base64 line; the decoder skips blanks but
    // not the tab inserted below.
    blanks.insert(blanks.find('\n') + 5, "  ");
    EXPECT_EQ(verify_text(message, blanks), "");
    std::string tab = sig;
    tab.insert(tab.find('\n') + 5, "\t");
    EXPECT_EQ(verify_text(message, tab), "the signature is not base64");
    // Empty text decodes to zero bytes, which fails as too short rather than as not Base64.
    EXPECT_EQ(verify_text(message, ""), "the signature is too short");
}

TEST_F(SignedBySshKeygen, EachFaultGivesItsText) {
    const std::string good = signer.sign(message);
    const SigParts parts = SigParts::of(good);
    const Bytes blob = parts.blob();
    // cut keeps the first n bytes of the rebuilt blob. changed copies the parts, applies one edit
    // and re-armours the result.
    auto cut = [&](std::size_t n) { return armour(Bytes(blob.begin(), blob.begin() + static_cast<long>(n))); };
    auto changed = [&](auto change) {
        SigParts p = parts;
        change(p);
        return p.text();
    };
    // 10 = 6 magic bytes + 4 version bytes. Each later offset adds a 4-byte length and the field
    // before it, so cut at one of them ends just before the next field's length.
    const std::size_t after_version = 10;
    const std::size_t after_key = after_version + 4 + parts.public_key.size();
    const std::size_t after_ns = after_key + 4 + parts.name_space.size();
    const std::size_t after_reserved = after_ns + 4 + parts.reserved.size();
    const std::size_t after_hash = after_reserved + 4 + parts.hash.size();

    const auto other_ed25519 = signer.make_key("other_ed25519", "ed25519");
    const auto rsa = signer.make_key("other_rsa", "rsa", {"-b", "2048"});
    struct Case {
        std::string name;
        std::string message;
        std::string signature;
        std::string error;  // "" = verifies
    };
    const std::string ns_text = "the signature's namespace is file, not orvane-release";
    // The cuts land inside a length field or short of the bytes it promises. For example,
    // after_key + 2 leaves half of the namespace length, so the namespace is missing. The last cut
    // drops one signature byte. A 31-byte key fails as "not the release key" because the size is
    // compared together with the bytes. Changing the hash name or reserved field after signing
    // only fails at verification.
    const Case cases[] = {
        {"wrong namespace", message, signer.sign(message, signer.release_key(), "file"), ns_text},
        {"another ed25519 key", message, signer.sign(message, other_ed25519), "the signature was not made by the release key"},
        {"another key type", message, signer.sign(message, rsa), "the signature was not made by the release key"},
        {"sha256 variant", message, signer.sign(message, signer.release_key(), "orvane-release", {"-O", "hashalg=sha256"}), ""},
        {"over other bytes", "{\"version\":\"9.9.9\"}\n", good, "the signature does not verify under the release key"},
        {"trailing bytes", message, changed([](SigParts& p) { p.trailing = bytes_of("more"); }), ""},
        {"bad armour", message, "-----BEGIN SSH SIGNATURE-----\n" + base64(blob).insert(8, "#") + "\n", "the signature is not base64"},
        {"five bytes", message, cut(5), "the signature is too short"},
        {"no magic", message, changed([](SigParts& p) { p.magic = bytes_of("SSHSIH"); }), "not an SSH signature (no SSHSIG magic)"},
        {"no version", message, cut(9), "the signature has no version"},
        {"version 2", message, changed([](SigParts& p) { p.version = 2; }), "SSH signature version 2 is not 1"},
        {"cut after the version", message, cut(after_version), "the signature has no public key"},
        {"cut inside the key", message, cut(after_version + 20), "the signature has no public key"},
        {"cut after the key", message, cut(after_key + 2), "the signature has no namespace"},
        {"cut after the namespace", message, cut(after_ns), "the signature has no reserved field"},
        {"cut after reserved", message, cut(after_reserved + 3), "the signature has no hash algorithm"},
        {"cut after the hash name", message, cut(after_hash), "the signature has no signature"},
        {"cut inside the signature", message, cut(blob.size() - 1), "the signature has no signature"},
        {"namespace not UTF-8", message, changed([](SigParts& p) { p.name_space = {'o', 0xFF, 'k'}; }),
         "the signature's namespace is o\xEF\xBF\xBDk, not orvane-release"},
        {"key without type", message, changed([](SigParts& p) { p.public_key = {0, 0}; }), "the signature's key has no type"},
        {"key without bytes", message, changed([](SigParts& p) { p.public_key = ssh_string("ssh-ed25519"); }),
         "the signature's key has no bytes"},
        {"key of 31 bytes", message,
         changed([](SigParts& p) { p.public_key = concat({ssh_string("ssh-ed25519"), ssh_string(std::string(31, 'k'))}); }),
         "the signature was not made by the release key"},
        {"signature without type", message, changed([](SigParts& p) { p.signature = {}; }), "the signature blob has no type"},
        {"signature without bytes", message, changed([](SigParts& p) { p.signature = ssh_string("ssh-ed25519"); }),
         "the signature blob has no bytes"},
        {"signature type rsa", message,
         changed([](SigParts& p) { p.signature = concat({ssh_string("rsa-sha2-512"), ssh_string(std::string(64, 's'))}); }),
         "the signature is not ed25519"},
        {"signature of 63 bytes", message,
         changed([](SigParts& p) { p.signature = concat({ssh_string("ssh-ed25519"), ssh_string(std::string(63, 's'))}); }),
         "the signature does not parse: an Ed25519 signature is 64 bytes, not 63"},
        {"hash sha384", message, changed([](SigParts& p) { p.hash = bytes_of("sha384"); }),
         "the signature's hash sha384 is not sha512 or sha256"},
        {"hash name changed after signing", message, changed([](SigParts& p) { p.hash = bytes_of("sha256"); }),
         "the signature does not verify under the release key"},
        {"reserved changed after signing", message, changed([](SigParts& p) { p.reserved = bytes_of("x"); }),
         "the signature does not verify under the release key"},
        // The namespace is looked at before the key: a foreign key in a foreign namespace says namespace.
        {"namespace before key", message, signer.sign(message, other_ed25519, "file"), ns_text},
    };
    // Each case expects the earliest check that fails, so together they fix the order of checks in
    // verify_ssh_signature.
    for (const auto& c : cases) EXPECT_EQ(verify_text(c.message, c.signature), c.error) << c.name;
}

}  // namespace
}  // namespace orv::engine
