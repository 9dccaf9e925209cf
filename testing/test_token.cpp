/*
 * Deploys the tests' ERC-20 contract from its precompiled artifact, and builds ABI call data for
 * its methods by hand as a 4-byte selector followed by 32-byte words. Deployment appends the
 * supply word to the bytecode and sends it from the development account. The balance is read back
 * with eth_call as a single 32-byte word.
 */
#include "testing/test_token.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "testing/support.hpp"

namespace orv::testing {

namespace {

// The first four bytes of the method signature's Keccak-256.
Bytes selector(std::string_view signature) {
    // Hashes the signature's raw bytes, so the signature must be written exactly, without spaces,
    // such as "balanceOf(address)".
    const auto hash = keccak256({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()});
    return Bytes(hash.begin(), hash.begin() + 4);
}

// The value's bytes are copied as they are stored, and token_balance reads a word back into them
// the same way.
void put_word(Bytes& out, const U256& v) { out.insert(out.end(), v.bytes.begin(), v.bytes.end()); }
void put_word(Bytes& out, const Address& a) {
    // A 20-byte address is left-padded with 12 zero bytes to fill one 32-byte word.
    out.insert(out.end(), 12, 0);
    out.insert(out.end(), a.bytes.begin(), a.bytes.end());
}

std::string hex_data(const Bytes& data) { return hex_encode(data); }

}  // namespace

Address deploy_test_token(const DevNode& node, const U256& supply) {
    const json::Value artifact = json::parse(read_file(source_path("testing/contracts/TestToken.json"))).value();
    auto code = hex_decode(artifact["bytecode"].get<std::string>());
    if (!code) throw std::runtime_error("test token: the artifact's bytecode is not hex");
    // ABI-encoded constructor arguments follow the creation code.
    put_word(*code, supply);  // the constructor's one argument
    // 0x200000 is a gas limit of 2097152.
    const json::Value receipt = node.send_from_dev(json::Value{{"data", hex_data(*code)}, {"gas", "0x200000"}});
    // A receipt without contractAddress yields "", which does not parse, so the function throws.
    auto address = parse_address(receipt.value("contractAddress", ""));
    if (!address) throw std::runtime_error("test token: no contract address in " + receipt.dump());
    return *address;
}

Bytes token_transfer(const Address& to, const U256& value) {
    // The call data is 4 + 32 + 32 = 68 bytes. transferFrom gives 100 bytes and balanceOf gives
    // 36.
    Bytes out = selector("transfer(address,uint256)");
    put_word(out, to);
    put_word(out, value);
    return out;
}

Bytes token_approve(const Address& spender, const U256& value) {
    Bytes out = selector("approve(address,uint256)");
    put_word(out, spender);
    put_word(out, value);
    return out;
}

Bytes token_transfer_from(const Address& from, const Address& to, const U256& value) {
    Bytes out = selector("transferFrom(address,address,uint256)");
    put_word(out, from);
    put_word(out, to);
    put_word(out, value);
    return out;
}

Bytes token_balance_of(const Address& owner) {
    Bytes out = selector("balanceOf(address)");
    put_word(out, owner);
    return out;
}

U256 token_balance(const DevNode& node, const Address& token, const Address& owner) {
    const json::Value call{{"to", to_checksum(token)}, {"data", hex_data(token_balance_of(owner))}};
    // The call runs against the "latest" block, and the answer is a hex string.
    auto word = hex_decode(node.call("eth_call", json::Value::array({call, "latest"})).get<std::string>());
    // Exactly 32 bytes are required, since the answer is copied whole into the value.
    if (!word || word->size() != 32) throw std::runtime_error("test token: balanceOf did not answer one word");
    U256 value;
    std::copy(word->begin(), word->end(), value.bytes.begin());
    return value;
}

json::Value send_to_token(const DevNode& node, const Address& token, const Bytes& data) {
    // Unlike deployment, no gas limit is given here.
    return node.send_from_dev(json::Value{{"to", to_checksum(token)}, {"data", hex_data(data)}});
}

}  // namespace orv::testing
