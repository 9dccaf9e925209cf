/*
 * Runs the outside prover for a bond claim and turns its answer into a ProverReply. run_prover
 * starts the process and takes a non-zero exit as a refusal; utf8_lossy makes that refusal's
 * standard error showable. It then parses standard output as JSON and reads the proof file through
 * read_claim_proof, which reads at most bound + 1 bytes and only from a regular file. Only after
 * that are the keys read. The claim message the prover returns must equal the one recomputed from
 * chain id, pk, nonce and claimant before the share is taken.
 */
#include "authority/prover.hpp"

#include <algorithm>
#include <vector>

#include "authority/sortition.hpp"
#include "core/chain/hex.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/chain/registry.hpp"
#include "core/text.hpp"
#include "platform/file_read.hpp"
#include "platform/process.hpp"

namespace orv::authority {

namespace {

// The longest proof a claim may carry, in bytes; one more byte is read so that an over-long file
// is seen.
constexpr std::uint64_t claim_proof_bound = 2048;

// UTF-8 with each invalid sequence (its longest valid-looking start) replaced by U+FFFD, so that
// any bytes a prover writes can be shown.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The second-byte limits reject overlong forms after E0 and F0, UTF-16 surrogates after ED
        // and code points past U+10FFFF after F4. C0, C1 and F5 to FF leave len at 0 and are each
        // replaced alone.
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        std::size_t k = i + 1;
        // After a valid second byte, the remaining bytes must be continuation bytes 80 to BF; the
        // scan stops at the first byte that is not one, or at the end of the text.
        if (len > 0 && k < s.size() && byte(k) >= lo && byte(k) <= hi) {
            ++k;
            while (k < i + len && k < s.size() && byte(k) >= 0x80 && byte(k) <= 0xBF) ++k;
        }
        // A cut-short sequence yields one U+FFFD for all of its bytes: "\xE2\x82" at the end of
        // the text stops with k two past i and becomes a single replacement.
        if (len > 0 && k == i + len) out.append(s.substr(i, len));
        else out += "\xEF\xBF\xBD";
        // k is i + 1 when the lead byte or the second byte failed, so the byte after the lead is
        // read again as a start of its own.
        i = std::max(k, i + 1);
    }
    return out;
}

// The start of the proof file, up to one byte past the bound, and the file's whole length.
struct ProofStart {
    Bytes bytes;
    std::uint64_t size = 0;
};

// Reads only a regular file and only one byte past the bound: a prover that writes a gigabyte, or
// a path that names a device or a pipe, costs no more than a proof that is just too long.
Result<ProofStart> read_proof_start(const std::string& path) {
    auto start = platform::read_file_start(path_from_utf8(path), claim_proof_bound + 1);
    if (!start) {
        // A device or a pipe at the path becomes an input error that names the path; every other
        // failure passes on the read error as it is.
        if (start.error().kind == platform::FileReadError::Kind::not_regular)
            return fail(CoreError::input("the proof path " + path + " is not a regular file"));
        return fail(std::move(start.error().error));
    }
    return ProofStart{Bytes(start->bytes.begin(), start->bytes.end()), start->size};
}

// A member of the answer holding 32 bytes of hex.
Result<Bytes32> reply_key(const json::Node& reply, const char* name) {
    const json::Node* member = reply.find(name);
    if (member == nullptr || !member->is_string())
        return fail(CoreError::input(std::string("the prover's reply has no ") + name));
    // parse_secret_hex's own error passes on unchanged, for instance for a key of 31 bytes.
    auto bytes = parse_secret_hex(member->str);
    if (!bytes) return fail(std::move(bytes.error()));
    Bytes32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

double reply_ms(const json::Node& reply) {
    const json::Node* member = reply.find("prove_ms");
    if (member == nullptr) return 0;
    // prove_ms is optional. A value of any other JSON type, text included, counts as 0 rather than
    // failing the reply.
    switch (member->type) {
        case json::Node::Type::UInt: return static_cast<double>(member->uint);
        case json::Node::Type::Int: return static_cast<double>(member->sint);
        case json::Node::Type::Float: return member->real;
        default: return 0;
    }
}

}  // namespace

Result<Bytes> read_claim_proof(const std::string& path) {
    auto proof = read_proof_start(path);
    if (!proof) return fail(std::move(proof.error()));
    // The check gets the file's whole size as well as the bytes read, so a file far past the bound
    // is judged by its real length.
    if (auto ok = check_claim_proof_start(proof->bytes, proof->size, claim_proof_bound); !ok)
        return fail(std::move(ok.error()));
    return std::move(proof->bytes);
}

Result<ProverReply> run_prover(const std::string& prover, const std::string& secret_file, std::uint64_t chain_id,
                               std::uint64_t nonce_b, const Address& claimant, const std::string& proof_path) {
    const auto c = claim_chain_part(chain_id);
    // The claimant goes as bare hex without the "0x" prefix. Each element is a separate argument,
    // so spaces or shell characters in the paths reach the prover unchanged.
    const std::vector<std::string> argv = {prover,
                                           "prove",
                                           secret_file,
                                           std::to_string(chain_id),
                                           std::to_string(nonce_b),
                                           hex_encode(claimant.bytes).substr(2),
                                           proof_path};
    auto run = platform::run_process(argv);
    if (!run) return fail(CoreError::input("the prover " + prover + " did not run: " + format_error(run.error())));
    // A non-zero exit is a refusal even when standard output held a valid answer; the message is
    // the trimmed standard error.
    if (run->exit_code != 0)
        return fail(CoreError::refused("the prover refused: " + std::string(trim(utf8_lossy(run->err)))));

    auto reply = json::parse_node(run->out);
    if (!reply) return fail(CoreError::input("the prover's reply is not JSON: " + format_json_error(reply.error())));
    // The proof file is read before any member of the answer is looked at, so a missing proof is
    // reported even for an empty answer.
    auto proof = read_claim_proof(proof_path);
    if (!proof) return fail(std::move(proof.error()));

    auto pk = reply_key(*reply, "pk");
    if (!pk) return fail(std::move(pk.error()));
    auto m0 = reply_key(*reply, "m0");
    if (!m0) return fail(std::move(m0.error()));
    // m0 is checked before share is read, so a prover that worked from another chain id, nonce or
    // claimant is refused whatever else it answered.
    if (compute_claim_message(c, *pk, nonce_b, claimant) != *m0)
        return fail(CoreError::refused(
            "the prover's claim message is not the wallet's: C, the nonce or the claimant differ"));
    auto share = reply_key(*reply, "share");
    if (!share) return fail(std::move(share.error()));
    return ProverReply{std::move(*proof), *pk, *m0, *share, reply_ms(*reply)};
}

}  // namespace orv::authority
