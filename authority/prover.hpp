// The exchange with the outside prover program that proves a claim on a bond: it is started with
// a fixed argument vector, and its JSON answer and proof file are checked against the claim the
// wallet means to make before anything goes into a transaction.
#pragma once

#include <cstdint>
#include <string>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"

namespace orv::authority {

struct ProverReply {
    Bytes proof;     // the proof file's content
    Bytes32 pk{};    // the identity key of the bond's secret
    Bytes32 m0{};    // the claim message the proof binds
    Bytes32 share{}; // the share the claim carries
    double prove_ms = 0;
};

// A claim's proof file: only a regular file, read no further than one byte past the bound, and
// checked as a claim's proof (its first byte, its length).
Result<Bytes> read_claim_proof(const std::string& path);

// Runs `prover prove <secret file> <chain id> <nonce_b> <claimant hex> <proof path>` directly
// (no shell) with empty standard input and waits for it, however long it takes. The secret file
// is the prover's to read; the wallet never opens it here.
Result<ProverReply> run_prover(const std::string& prover, const std::string& secret_file, std::uint64_t chain_id,
                               std::uint64_t nonce_b, const Address& claimant, const std::string& proof_path);

}  // namespace orv::authority
