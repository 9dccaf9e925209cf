/*
 * Checks that the setters write the expected members and that keys come out sorted whatever order
 * they were set in. Also checks that setting a key again replaces the earlier value.
 */
#include "core/chain/report.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Report, SettersWriteSortedMembers) {
    json::Value report = json::Value::object();
    set_state_tag(report, "included");
    // The largest 64-bit value must be written exactly, not rounded.
    set_u64_field(report, "block", 18446744073709551615ULL);
    set_opt_u64_field(report, "gas_used", std::nullopt);
    set_opt_u64_field(report, "confirmations", 3);
    set_string_field(report, "hash", "0xab");
    // The lowercase input comes out in checksummed mixed case.
    report["from"] = address_json_value(parse_address("0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359").value());
    EXPECT_EQ(json::write_compact(report),
              R"({"block":18446744073709551615,"confirmations":3,"from":"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",)"
              R"("gas_used":null,"hash":"0xab","state":"included"})");
}

TEST(Report, SettingAgainReplaces) {
    json::Value report = json::Value::object();
    set_opt_u64_field(report, "n", 1);
    // Replacing a number with nullopt keeps the key, now as null.
    set_opt_u64_field(report, "n", std::nullopt);
    set_state_tag(report, "a");
    set_state_tag(report, "b");
    EXPECT_EQ(json::write_compact(report), R"({"n":null,"state":"b"})");
}

}  // namespace
}  // namespace orv
