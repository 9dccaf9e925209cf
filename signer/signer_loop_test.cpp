// The signer's line protocol, through the real program.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "testing/support.hpp"

namespace orv::signer {
namespace {

platform::ProcessOutput run_signer(const std::string& input) {
    auto r = platform::run_process({orv::testing::binary_path("signer/orvane-signer").string()}, {.input = input});
    EXPECT_TRUE(r.has_value());
    return r.value_or(platform::ProcessOutput{});
}

TEST(SignerLoop, AnswersEveryRequestLineInOrder) {
    auto r = run_signer("{}\n\n[1,2]\n{\"id\":\"a\",\"op\":\"STATUS\"}\n{} {}\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "{\"error\":\"unknown op \",\"id\":null,\"ok\":false}\n"
              "{\"error\":\"unknown op \",\"id\":null,\"ok\":false}\n"
              "{\"error\":\"unknown op STATUS\",\"id\":\"a\",\"ok\":false}\n"
              "{\"error\":\"bad request: trailing characters at line 1 column 4\",\"id\":null,\"ok\":false}\n");
    EXPECT_EQ(r.err, "");
}

TEST(SignerLoop, LineFormat) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        // blank lines and lines of spaces and tabs get no answer
        {" \t \n\n\r\n{\"id\":1}\n", "{\"error\":\"unknown op \",\"id\":1,\"ok\":false}\n"},
        // CRLF is one line end; a lone carriage return inside a line is white space
        {"{\"id\":2,\r\"op\":5}\r\n", "{\"error\":\"unknown op \",\"id\":2,\"ok\":false}\n"},
        // a last line without a line feed is still a line
        {"{\"id\":3}", "{\"error\":\"unknown op \",\"id\":3,\"ok\":false}\n"},
        // the id comes back as it was sent, whatever its type
        {"{\"op\":\"x\",\"id\":{\"b\":[1,\"2\"],\"a\":null}}\n",
         "{\"error\":\"unknown op x\",\"id\":{\"a\":null,\"b\":[1,\"2\"]},\"ok\":false}\n"},
        {"{\"op\":\"x\",\"id\":-12}\n", "{\"error\":\"unknown op x\",\"id\":-12,\"ok\":false}\n"},
        {"{\"op\":\"\"}\n", "{\"error\":\"unknown op \",\"id\":null,\"ok\":false}\n"},
        {"{\"op\":\"op\\\"quoted\"}\n", "{\"error\":\"unknown op op\\\"quoted\",\"id\":null,\"ok\":false}\n"},
        {"{\"id\":1,\n", "{\"error\":\"bad request: EOF while parsing a value at line 1 column 8\",\"id\":null,\"ok\":false}\n"},
        {"[[[[" + std::string(200, '[') + "\n",
         "{\"error\":\"bad request: recursion limit exceeded at line 1 column 128\",\"id\":null,\"ok\":false}\n"},
    };
    for (const auto& c : cases) {
        auto r = run_signer(c.input);
        EXPECT_EQ(r.out, c.output) << c.input;
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(SignerLoop, EndsQuietlyOnALineThatIsNotUtf8) {
    auto r = run_signer("{\"id\":1}\n{\"id\":\"\xff\"}\n{\"id\":2}\n");
    EXPECT_EQ(r.out, "{\"error\":\"unknown op \",\"id\":1,\"ok\":false}\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

// A request line holds at most 4 MiB. A longer one is read to its end without being kept,
// answered with an error, and the lines after it are handled as usual.
TEST(SignerLoop, OverlongLinesAreRefusedAndSkipped) {
    const std::size_t max = std::size_t{4} << 20;
    const auto padded = [](int id, std::size_t size) {
        const std::string head = "{\"id\":" + std::to_string(id) + ",\"pad\":\"";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    const std::string too_long =
        "{\"error\":\"bad request: the request line is longer than 4194304 bytes\",\"id\":null,\"ok\":false}\n";
    auto r = run_signer(padded(1, max) + "\n" + padded(2, max + 1) + "\r\n" + std::string(8 << 20, ' ') +
                        "\n{\"id\":3}\n" + padded(4, max + 1));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"error\":\"unknown op \",\"id\":1,\"ok\":false}\n" + too_long + too_long +
                         "{\"error\":\"unknown op \",\"id\":3,\"ok\":false}\n" + too_long);
    EXPECT_EQ(r.err, "");
}

TEST(SignerLoop, EveryOperationNameIsKnown) {
    const char* ops[] = {"open", "status", "lock", "unlock", "verify_password", "reveal", "reveal_unlocked",
                         "remove", "create", "import_phrase", "import_key", "confirm_words", "set_backed_up",
                         "sign_tx", "sign_envelope", "verify_envelope", "sign_message", "sign_typed", "recover"};
    std::string input;
    for (const char* op : ops) input += std::string("{\"op\":\"") + op + "\"}\n";
    auto r = run_signer(input);
    EXPECT_EQ(r.out.find("unknown op"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(std::size(ops)));
}

}  // namespace
}  // namespace orv::signer
