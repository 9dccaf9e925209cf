/*
 * Tests the JSON forms of transactions and signatures: the exact pretty layout, reading back what
 * is written, the object and array forms accepted, and the exact message and position of each
 * error. Two fixed transactions serve as samples: kTyped with a recipient and kCreation without
 * one. Expected messages end in " at line L column C" when the reader recorded a position.
 */
#include "core/chain/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain/hex.hpp"

namespace orv {
namespace {

const Address kRecordTo = parse_address("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();

// In field order: chain 7310, nonce 1, priority fee 1000000000, max fee 3000000000, gas limit
// 21000, the recipient, value 1 and empty data. The two fees are written as 0x3b9aca00 and
// 0xb2d05e00.
const Transaction kTyped = Eip1559Tx{7310, 1, from_u64(1000000000), from_u64(3000000000), 21000, kRecordTo, from_u64(1), {}};
// It has no recipient, so to is written as null; the five data bytes round-trip as hex.
const Transaction kCreation =
    LegacyTx{31337, 5, from_u64(7), 100000, std::nullopt, U256{}, {0x60, 0x01, 0x60, 0x00, 0x55}};

json::JResult<Transaction> read_tx_text(const std::string& text) {
    return json::read_text<Transaction>(text, read_transaction_value);
}

json::JResult<Signature> read_sig_text(const std::string& text) {
    return json::read_text<Signature>(text, read_signature);
}

// The message a reader error reaches the user with.
template <class T>
std::string message_of(const json::JResult<T>& r) {
    // Formatting goes through CoreError, the path an error takes to reach the user, so the text
    // includes any position suffix.
    return r ? "no error" : format_error(CoreError::from_json(r.error()));
}

TEST(Records, TransactionPrettyLayout) {
    EXPECT_EQ(json::write_pretty(transaction_json(kTyped)),
              "{\n"
              "  \"type\": \"eip1559\",\n"
              "  \"chain_id\": 7310,\n"
              "  \"nonce\": 1,\n"
              "  \"max_priority_fee_per_gas\": \"0x3b9aca00\",\n"
              "  \"max_fee_per_gas\": \"0xb2d05e00\",\n"
              "  \"gas_limit\": 21000,\n"
              "  \"to\": \"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359\",\n"
              "  \"value\": \"0x1\",\n"
              "  \"data\": \"0x\"\n"
              "}");
    EXPECT_EQ(json::write_pretty(transaction_json(kCreation)),
              "{\n"
              "  \"type\": \"legacy\",\n"
              "  \"chain_id\": 31337,\n"
              "  \"nonce\": 5,\n"
              "  \"gas_price\": \"0x7\",\n"
              "  \"gas_limit\": 100000,\n"
              "  \"to\": null,\n"
              "  \"value\": \"0x0\",\n"
              "  \"data\": \"0x6001600055\"\n"
              "}");
}

TEST(Records, SignatureForms) {
    Signature sig{{}, {}, 1};
    sig.r[1] = 0xab;  // a leading zero byte is kept
    sig.s.fill(0x11);
    const std::string text = json::write_compact(signature_json(sig));
    // r keeps its leading zero byte as 00, s is 32 bytes of 0x11, and the members appear in the
    // order r, s, recovery_id.
    EXPECT_EQ(text, "{\"r\":\"0x00ab" + std::string(60, '0') + "\",\"s\":\"0x" + std::string(64, '1') +
                        "\",\"recovery_id\":1}");
    EXPECT_EQ(read_sig_text(text), sig);
    const std::string array = "[\"0x00ab" + std::string(60, '0') + "\",\"0x" + std::string(64, '1') + "\",1]";
    // The array form holds the same three values in field order and reads to the same signature.
    EXPECT_EQ(read_sig_text(array), sig);
}

TEST(Records, TransactionsReadBack) {
    for (const Transaction& tx : {kTyped, kCreation}) {
        // Pretty text, with newlines and indentation, must read back to the same transaction.
        EXPECT_EQ(read_tx_text(json::write_pretty(transaction_json(tx))), tx);
        // Reading a parsed value that carries no positions must give the same transaction as
        // reading text.
        EXPECT_EQ(read_transaction_value(json::to_node(json::Value::parse(json::write_compact(transaction_json(tx))))),
                  tx);
    }
}

TEST(Records, TransactionReadingForms) {
    const std::string legacy_fields =
        R"("chain_id":31337,"nonce":5,"gas_price":"7","gas_limit":100000,"value":"0","data":"0x6001600055")";
    // Mixes decimal and hex quantities, an uppercase 0X prefix, a lowercase address and "0X" for
    // empty data; all must read to kTyped.
    const std::string typed_fields =
        R"("chain_id":7310,"nonce":1,"max_priority_fee_per_gas":"1000000000","max_fee_per_gas":"0xB2D05E00",)"
        R"("gas_limit":21000,"to":"0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359","value":"0x1","data":"0X")";
    struct Case {
        std::string text;
        Transaction expected;
    };
    // The tag is placed first, last and after an explicit null to. The array forms list the fields
    // in table order after the tag.
    const std::vector<Case> cases = {
        {R"({"type":"legacy",)" + legacy_fields + "}", kCreation},
        {"{" + legacy_fields + R"(,"type":"legacy"})", kCreation},
        {"{" + legacy_fields + R"(,"to":null,"type":"legacy"})", kCreation},
        // Members that name no field are skipped with their values, whatever they are.
        {"{" + legacy_fields + R"(,"max_fee_per_gas":"5","extra":{"deep":[1,{"x":null}]},"type":"legacy"})", kCreation},
        {R"(["legacy",31337,5,"0x7",100000,null,"0x0","0x6001600055"])", kCreation},
        {R"({"type":"eip1559",)" + typed_fields + "}", kTyped},
        {R"(["eip1559",7310,1,"0x3b9aca00","3000000000",21000,"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359","1","0x"])",
         kTyped},
    };
    for (const Case& c : cases) {
        auto tx = read_tx_text(c.text);
        ASSERT_TRUE(tx) << c.text << ": " << message_of(tx);
        EXPECT_EQ(*tx, c.expected) << c.text;
    }
}

TEST(Records, TransactionErrors) {
    // A valid legacy transaction's members after the tag.
    const std::string rest = R"("chain_id":1,"nonce":0,"gas_price":"1","gas_limit":21000,"value":"0","data":"0x")";
    // Builds a valid legacy object with extra text inserted before the closing brace.
    auto legacy = [&](const std::string& more) { return R"({"type":"legacy",)" + rest + more + "}"; };
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = legacy("");
        // Replaces the first occurrence of from, so each case alters one member of the valid
        // legacy text.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        std::string message;  // without its position
        std::size_t column;   // 0: the end of the text
    };
    // Columns count characters from 1 on the single line. For the duplicate tag,
    // {"type":"legacy","type" ends at column 23, the end of the second key.
    const std::vector<Case> cases = {
        // The tag: found where it stands.
        {R"({"chain_id":1})", "missing field `type`", 0},
        {R"({"type":"legacy","type":"legacy"})", "duplicate field `type`", 23},
        {R"({"type":"Legacy"})", "unknown variant `Legacy`, expected `legacy` or `eip1559`", 16},
        {R"({"type":5,"type":"legacy"})", "invalid type: integer `5`, expected variant identifier", 9},
        {R"({"type":"bogus","type":"legacy"})", "unknown variant `bogus`, expected `legacy` or `eip1559`", 15},
        {"[]", "missing field `type`", 0},
        {"[5]", "invalid type: integer `5`, expected variant identifier", 2},
        {R"("legacy")", "invalid type: string \"legacy\", expected internally tagged enum Transaction", 0},
        {"null", "invalid type: null, expected internally tagged enum Transaction", 0},
        // The variant's fields: only known once the object has been read, so at its end.
        {with(R"("gas_price":"1")", R"("gas_price":1)"), "invalid type: integer `1`, expected a string", 0},
        {with(R"("gas_price":"1")", R"("gas_price":1.5)"), "invalid type: floating point `1.5`, expected a string", 0},
        {with(R"("chain_id":1)", R"("chain_id":"1")"), "invalid type: string \"1\", expected u64", 0},
        {with(R"("nonce":0)", R"("nonce":-1)"), "invalid value: integer `-1`, expected u64", 0},
        {with(R"("value":"0")", R"("value":" 0x10")"), "not a decimal number:  0x10", 0},
        {with(R"("value":"0")", R"("value":"0x")"), "empty quantity", 0},
        {with(R"("value":"0")", R"("value":"0x)" + std::string(66, '0') + "\""),
         "number of 33 bytes does not fit 256 bits", 0},
        {with(R"("value":"0")", R"("value":"1e3")"), "not a decimal number: 1e3", 0},
        {with(R"("data":"0x")", R"("data":"0x123")"), "hex of odd length (3)", 0},
        {with(R"("data":"0x")", R"("data":"0xzz")"), "not a hex digit: z", 0},
        {with(R"("gas_limit":21000,)", ""), "missing field `gas_limit`", 0},
        {legacy(R"(,"nonce":0)"), "duplicate field `nonce`", 0},
        {legacy(R"(,"to":"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d35A")"),
         "the address fails its checksum: one character is wrong", 0},
        {legacy(R"(,"to":"0x1234")"), "an address has 40 hex digits, not 4", 0},
        {legacy(R"(,"to":5)"), "invalid type: integer `5`, expected a string", 0},
        {R"(["legacy",1,2])", "invalid length 2, expected struct LegacyTx with 7 elements", 0},
        {R"(["eip1559",1,0,"0","0",21000,null,"0","0x",9])", "invalid length 9, expected 8 elements in sequence", 0},
        {R"(["eip1559",1,0,"0",0,21000,null,"0","0x",9])", "invalid type: integer `0`, expected a string", 0},
        // Syntax errors are the reader's own.
        {legacy("") + "5", "trailing characters", 0},
        {R"({"type":"legacy",)", "EOF while parsing a value", 0},
    };
    for (const Case& c : cases) {
        // Column 0 in a case stands for the text's length, the column of its last character on one
        // line.
        const std::size_t column = c.column == 0 ? c.text.size() : c.column;
        EXPECT_EQ(message_of(read_tx_text(c.text)), c.message + " at line 1 column " + std::to_string(column))
            << c.text;
    }
}

TEST(Records, ErrorsInsideATransactionStandAtItsEnd) {
    const std::string text =
        "{\n"
        "  \"type\": \"eip1559\",\n"
        "  \"chain_id\": 1,\n"
        "  \"nonce\": 0,\n"
        "  \"max_priority_fee_per_gas\": \"0\",\n"
        "  \"max_fee_per_gas\": 0,\n"
        "  \"gas_limit\": 21000,\n"
        "  \"value\": \"0\",\n"
        "  \"data\": \"0x\"\n"
        "}";
    EXPECT_EQ(message_of(read_tx_text(text)), "invalid type: integer `0`, expected a string at line 10 column 1");
}

TEST(Records, ErrorsFromAParsedValueHaveNoPosition) {
    // Value::parse yields nodes with no positions, so the messages carry no line and column.
    auto node = json::to_node(json::Value::parse(R"({"type":"legacy","chain_id":"1"})"));
    EXPECT_EQ(message_of(read_transaction_value(node)), "invalid type: string \"1\", expected u64");
    auto sig = json::to_node(json::Value::parse(R"({"r":"0x00","s":"0x00","recovery_id":0})"));
    EXPECT_EQ(message_of(read_signature(sig)), "expected 32 bytes");
}

TEST(Records, SignatureErrors) {
    // r is a 64-digit hex string with its quotes, 66 characters; r31 holds 62 digits, one byte
    // short.
    const std::string r = "\"0x" + std::string(64, '1') + "\"";
    const std::string r31 = "\"0x" + std::string(62, '1') + "\"";
    struct Case {
        std::string text;
        std::string message;
        std::size_t column;  // 0: the end of the text
    };
    // {"r": is 5 characters, so a bad r ends at 5 + r31.size(). The value 256 ends after 5 + r + 5
    // + r + 15 + 3 characters, that is 2 * r.size() + 28. The duplicate r key ends at r.size() +
    // 9.
    const std::vector<Case> cases = {
        {"[" + r + "," + r + "]", "invalid length 2, expected struct Signature with 3 elements", 0},
        {"{\"r\":" + r31 + ",\"s\":" + r + ",\"recovery_id\":0}", "expected 32 bytes", 5 + r31.size()},
        {"{\"r\":" + r + ",\"s\":" + r + ",\"recovery_id\":256}", "invalid value: integer `256`, expected u8",
         2 * r.size() + 28},
        {"{\"r\":5,\"s\":" + r + ",\"recovery_id\":0}", "invalid type: integer `5`, expected a string", 6},
        {"{\"s\":" + r + ",\"recovery_id\":0}", "missing field `r`", 0},
        {"{\"r\":" + r + ",\"r\":" + r + ",\"s\":" + r + ",\"recovery_id\":0}", "duplicate field `r`", r.size() + 9},
        {"5", "invalid type: integer `5`, expected struct Signature", 0},
    };
    for (const Case& c : cases) {
        const std::size_t column = c.column == 0 ? c.text.size() : c.column;
        EXPECT_EQ(message_of(read_sig_text(c.text)), c.message + " at line 1 column " + std::to_string(column))
            << c.text;
    }
}

TEST(Records, ValueReaders) {
    // parse_node keeps positions, so errors here carry a line and column; an integer 1000 ends at
    // column 4.
    auto node = [](const std::string& text) { return json::parse_node(text).value(); };
    EXPECT_EQ(read_u256(node("\"1000\"")), from_u64(1000));
    EXPECT_EQ(read_u256(node("\"0x3e8\"")), from_u64(1000));
    EXPECT_EQ(read_u256(node("\"0X3E8\"")), from_u64(1000));
    // Space around decimal text is accepted by the decimal parser.
    EXPECT_EQ(read_u256(node("\" 1000 \"")), from_u64(1000));
    EXPECT_EQ(message_of(read_u256(node("1000"))),
              "invalid type: integer `1000`, expected a string at line 1 column 4");
    // A bare 0x gives zero bytes, not an error.
    EXPECT_EQ(read_hex_bytes(node("\"0x\"")), Bytes{});
    EXPECT_EQ(read_optional_address(node("null")).value(), std::nullopt);
    EXPECT_EQ(read_optional_address(node("\"0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359\"")).value(), kRecordTo);
    // All-uppercase and all-lowercase addresses are both accepted; a mixed-case address must pass
    // its checksum, as the error cases show.
    EXPECT_EQ(read_address_value(node("\"0xFB6916095CA1DF60BB79CE92CE3EA74C37C5D359\"")), kRecordTo);
    EXPECT_EQ(message_of(read_address_value(node("null"))), "invalid type: null, expected a string at line 1 column 4");
    // hex_encode of a 32-byte value gives the 64-digit form read_hex32 needs, leading zeros kept.
    EXPECT_EQ(read_hex32(node("\"" + hex_encode(from_u64(9).bytes) + "\"")), from_u64(9).bytes);
}

}  // namespace
}  // namespace orv
