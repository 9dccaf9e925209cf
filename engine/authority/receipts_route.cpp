// api/receipts/verify: a pool member's receipts pasted as JSON lines, read and checked under the
// pool's key and the member's own, and answered as the report the tool prints.
#include "authority/receipts_report.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/authority/authority_views.hpp"
#include "engine/http/routes.hpp"

namespace orv::engine {

json::Value encode_receipts_report_json(const authority::ReceiptsReport& report) {
    return json::Value(authority::receipts_report_json(report));
}

RouteResult route_receipts_verify(EngineState&, std::string_view lines, const json::Value& body) {
    auto receipts = authority::parse_receipts(lines);
    if (!receipts) return fail(std::move(receipts.error()));
    auto pool_key = required_text_field(body, "pool_key");
    if (!pool_key) return fail(std::move(pool_key.error()));
    auto member_key = required_text_field(body, "member_key");
    if (!member_key) return fail(std::move(member_key.error()));
    auto report = authority::check_read_receipts(*receipts, *pool_key, *member_key);
    if (!report) return fail(std::move(report.error()));
    return encode_receipts_report_json(*report);
}

}  // namespace orv::engine
