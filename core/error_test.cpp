/*
 * Checks the display text of every error kind, with the node and refusal prefixes, the JSON
 * position suffix and both forms of Io error, then the diagnostic form and its escaping.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(CoreError, DisplayTextByKind) {
    struct Case {
        CoreError error;
        std::string display;
    };
    // The os_error(2) case expects the system's own message for errno 2, so it rests on the
    // wording strerror gives on the platform.
    const Case cases[] = {
        {CoreError::input("not a hex digit: z"), "not a hex digit: z"},
        {CoreError::key("bad recovery id"), "bad recovery id"},
        {CoreError::vault("no wallet on this machine"), "no wallet on this machine"},
        {CoreError::rpc("eth_chainId: no result"), "node: eth_chainId: no result"},
        {CoreError::refused("the wallet is locked"), "refused: the wallet is locked"},
        {CoreError::from_json({"trailing characters", 0, 0}), "trailing characters"},
        {CoreError::from_json({"trailing characters", 3, 14}), "trailing characters at line 3 column 14"},
        {CoreError::os_error(2), "No such file or directory (os error 2)"},
        {CoreError::from_io({0, "unexpected end of file"}), "unexpected end of file"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error(c.error), c.display);
}

TEST(CoreError, DiagnosticText) {
    EXPECT_EQ(debug_error(CoreError::key("bad recovery id")), "Key(\"bad recovery id\")");
    // The quotation marks and the newline in the text come out escaped inside the quoted field.
    EXPECT_EQ(debug_error(CoreError::refused("say \"no\"\n")), "Refused(\"say \\\"no\\\"\\n\")");
    EXPECT_EQ(debug_error(CoreError::from_json({"expected value", 1, 1})),
              "Json(Error(\"expected value\", line: 1, column: 1))");
    EXPECT_EQ(debug_error(CoreError::os_error(2)),
              "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })");
}

}  // namespace
}  // namespace orv
