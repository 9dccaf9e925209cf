#include "engine/bridge/send_review.hpp"

#include <gtest/gtest.h>

#include "core/chain/amount.hpp"
#include "engine/data/data_files.hpp"
#include "rpc/client.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

const Address kTo = *parse_address("0x90F79bf6EB2c4f870365E785982E1f101E93b906");

UnsignedEnvelope envelope_of(std::optional<Address> to, const char* value, std::uint64_t gas, std::uint64_t fee_per_gas) {
    UnsignedEnvelope e;
    e.transaction = Eip1559Tx{31337, 0, from_u64(1), from_u64(fee_per_gas), gas, to, *parse_amount(value), {}};
    return e;
}

TEST(SendReview, FiguresAsAPaymentsReviewShowsThem) {
    struct Case {
        const char* what;
        UnsignedEnvelope envelope;
        bool paid_before;
        SendFigures want;
    };
    U256 most;
    most.bytes.fill(0xff);
    const std::string most_orv = format_amount_up(most, 9);
    const Case cases[] = {
        {"500 ORV at 21000 gas of 1 gwei, to a new recipient", envelope_of(kTo, "500", 21000, 1'000'000'000), false,
         {"500", "0.000021", "500.000021", true}},
        {"paid before", envelope_of(kTo, "0.1234567", 21000, 1'000'000'000), true,
         {"0.1234567", "0.000021", "0.1234777", false}},
        {"a fee of a few base units reads as the ninth digit, never below", envelope_of(kTo, "0", 3, 1), false,
         {"0", "0.000000001", "0.000000001", true}},
        {"a total of more than nine digits rounded up", envelope_of(kTo, "0.1234567891", 21000, 1'000'000'000), false,
         {"0.1234567891", "0.000021", "0.12347779", true}},
        {"a contract creation has no recipient to be new", envelope_of(std::nullopt, "1", 100000, 2'000'000'000), false,
         {"1", "0.0002", "1.0002", false}},
    };
    for (const Case& c : cases) EXPECT_EQ(send_figures(c.envelope, c.paid_before), c.want) << c.what;
    // The amount a site's card asks the user to approve is the amount sent, every digit of it.
    for (const char* amount : {"0.000000000000000001", "0.00005", "0.00019", "1.234567", "1.0000009", "1000000000000"})
        EXPECT_EQ(send_figures(envelope_of(kTo, amount, 21000, 1), false).value_orv, amount);
    // A fee beyond 256 bits reads as the most there is.
    UnsignedEnvelope huge = envelope_of(kTo, "1", 2, 0);
    std::get<Eip1559Tx>(huge.transaction).max_fee_per_gas = most;
    EXPECT_EQ(send_figures(huge, false), (SendFigures{"1", most_orv, most_orv, true}));
}

// Only this wallet's own payments count: the data folder may keep another wallet's.
TEST(SendReview, PaidBeforeLooksForTheWalletsPaymentToTheRecipient) {
    const Address wallet = *parse_address("0x00000000000000000000000000000000000000a1");
    const Address other = *parse_address("0x00000000000000000000000000000000000000a2");
    const auto sent = [](std::string hash, const Address& to, const Address& from) {
        return Sent{std::move(hash), to, U256{}, 1, {}, 0, "", from, 0, PaymentState::open, 0, {}, {}, 0};
    };
    const std::vector<Sent> history = {sent("0x01", Address{}, wallet), sent("0x02", kTo, wallet)};
    EXPECT_TRUE(paid_before(history, wallet, kTo));
    EXPECT_FALSE(paid_before(history, other, kTo));
    EXPECT_FALSE(paid_before({history[0]}, wallet, kTo));
    EXPECT_FALSE(paid_before({sent("0x03", kTo, Address{})}, wallet, kTo));  // a record without its sender
    EXPECT_FALSE(paid_before({}, wallet, kTo));
}

TEST(SendReview, CodeAtTheRecipient) {
    testing::FakeNode node;
    rpc::RpcClient client = rpc::new_rpc_client(node.url());
    node.answer_result("eth_getCode", "0x");
    EXPECT_EQ(holds_code(client, kTo), false);
    node.answer_result("eth_getCode", "0x6080");
    EXPECT_EQ(holds_code(client, kTo), true);
    node.answer_result("eth_getCode", 5);
    EXPECT_EQ(holds_code(client, kTo), std::nullopt);
    rpc::RpcClient nowhere = rpc::new_rpc_client(testing::unused_loopback_url());
    EXPECT_EQ(holds_code(nowhere, kTo), std::nullopt);
}

}  // namespace
}  // namespace orv::engine
