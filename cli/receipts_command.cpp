// receipts: a pool member's signed receipts checked offline, as text rows or the JSON report.
#include "authority/receipts_report.hpp"
#include "cli/commands.hpp"
#include "cli/streams.hpp"

namespace orv::cli {

namespace {

// Bad receipts in text mode end the run with this status, after the complete report.
constexpr int bad_receipts_status = 2;

}  // namespace

Result<int> run_receipts(const Receipts& c) {
    auto text = read_text_file("--file", c.file, max_receipts_file_bytes);
    if (!text) return fail(std::move(text.error()));
    auto report = authority::check_receipts(text->view(), c.pool_key, c.member_key);
    if (!report) return fail(std::move(report.error()));
    if (c.json) {
        if (auto ok = print_record(authority::receipts_report_to_json(*report)); !ok) return fail(ok.error());
        return 0;
    }
    if (auto ok = print_out(authority::receipts_report_text(*report)); !ok) return fail(ok.error());
    return report->bad > 0 ? bad_receipts_status : 0;
}

}  // namespace orv::cli
