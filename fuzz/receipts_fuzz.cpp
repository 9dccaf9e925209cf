// A mining pool's receipt lines as the tool and the engine read them: every receipt read gets
// exactly one verdict, and the counts add up.
#include "authority/receipts.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    auto receipts = authority::parse_receipts(fuzz::as_text(data, size));
    if (!receipts || receipts->empty()) return 0;
    // The keys the first receipt names, so that the chain checks run past the key checks.
    const authority::Receipt& first = receipts->front();
    auto report = authority::verify_receipts(*receipts, first.pool_key, first.key);
    if (!report) return 0;
    ORV_FUZZ_CHECK(report->receipts == receipts->size());
    ORV_FUZZ_CHECK(report->verdicts.size() == receipts->size());
    ORV_FUZZ_CHECK(report->verified + report->bad == report->receipts);
    for (const auto& v : report->verdicts) ORV_FUZZ_CHECK(v.ok == v.reason.empty());
    (void)json::write_compact(authority::receipts_report_json(*report));
    return 0;
}
