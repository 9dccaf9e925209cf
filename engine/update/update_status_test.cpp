/*
 * Checks the update record piece by piece: the JSON the page reads, how env_seconds parses a delay
 * variable, which due rule decides at each boundary, and how update_status_after_check folds a
 * failed or successful check into a record. The due cases build UpdateTiming directly. The
 * after-check cases start from records made by ready_with and read the timing back through
 * update_timing.
 */
#include "engine/update/update_status.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orv::engine {
namespace {

using std::chrono::seconds;

// Placed 1000 hours past the clock's zero, so the cases that put the clock before start can
// subtract seconds from it.
const Instant t0 = Instant{} + std::chrono::hours(1000);

TEST(UpdateStatusJson, ThirteenKeysInAscendingOrder) {
    // The compact text is pinned: all thirteen keys are sorted, auto_download is written under
    // "auto", and progress is written as a float even at zero.
    UpdateStatus s = initial_update_status(t0);
    EXPECT_EQ(json::write_compact(encode_update_status_json(s)),
              R"({"auto":false,"checked_unix":0,"current":"0.0.2","directory":"","error":"","file":"","notes":"",)"
              R"("package":"","package_sha256":"","progress":0.0,"size":0,"status":"current","version":""})");
    s.status = "downloading";
    s.size = 1000;
    s.progress = 0.5;
    s.auto_download = true;
    s.checked_unix = 1700000000;
    s.notes = "say \"hi\"";
    const auto v = encode_update_status_json(s);
    EXPECT_EQ(v.size(), 13u);
    EXPECT_EQ(v["size"], 1000);
    EXPECT_TRUE(v["progress"].is_number_float());
    EXPECT_EQ(v["auto"], true);
    EXPECT_EQ(v["notes"], "say \"hi\"");
}

TEST(EnvSeconds, DecimalDigitsAfterAnOptionalPlusElseTheDefault) {
    const char* name = "ORVANE_TEST_ENV_SECONDS";
    testing::unset_env(name);
    EXPECT_EQ(env_seconds(name, 7), 7u);
    struct Case {
        const char* value;
        std::uint64_t out;
    };
    // Only bare decimal digits after at most one plus sign are taken. 2^64 - 1 is the largest
    // value kept, and one more overflows to the fallback 7. A sign alone, a minus, a space on
    // either side, an exponent or a non-UTF-8 byte also gives the fallback.
    const Case cases[] = {
        {"10", 10}, {"+10", 10}, {"0", 0}, {"007", 7}, {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 7}, {"", 7}, {"+", 7}, {"-", 7}, {"-1", 7}, {"10 ", 7}, {" 10", 7}, {"1e3", 7},
        {"\xff", 7},
    };
    for (const auto& c : cases) {
        testing::set_env(name, c.value);
        EXPECT_EQ(env_seconds(name, 7), c.out) << c.value;
    }
    testing::unset_env(name);
}

TEST(CheckDue, TheFirstRuleThatAppliesDecides) {
    testing::unset_env(first_check_variable);
    testing::unset_env(check_interval_variable);
    struct Case {
        std::string name;
        UpdateTiming timing;
        Instant now;
        bool due;
    };
    // Each row sits at a boundary: 24 s against the 25 s first check, 3599 s against 3600 s, and
    // 599 s against the 600 s retry. 3600 s less 1 ms counts as 3599 whole seconds. A clock
    // earlier than the start or the failure is never due.
    const Case cases[] = {
        {"requested at once", {t0, std::nullopt, std::nullopt, true}, t0, true},
        {"first check at 24 s", {t0, std::nullopt, std::nullopt, false}, t0 + seconds(24), false},
        {"first check at 25 s", {t0, std::nullopt, std::nullopt, false}, t0 + seconds(25), true},
        {"first check: clock before start", {t0, std::nullopt, std::nullopt, false}, t0 - seconds(100), false},
        {"hourly: 3599 s", {t0, t0, std::nullopt, false}, t0 + seconds(3599), false},
        {"hourly: 3600 s", {t0, t0, std::nullopt, false}, t0 + seconds(3600), true},
        {"whole seconds only", {t0, t0, std::nullopt, false}, t0 + seconds(3600) - std::chrono::milliseconds(1), false},
        {"after a failure: 599 s", {t0, t0, t0, false}, t0 + seconds(599), false},
        {"after a failure: 600 s", {t0, t0, t0, false}, t0 + seconds(600), true},
        {"after a failure: clock before it", {t0, t0, t0, false}, t0 - seconds(1), false},
        {"an older failure no longer counts", {t0, t0 + seconds(10), t0, false}, t0 + seconds(700), false},
    };
    // In the last row the failure precedes the last check, so the hourly rule decides. 690 s since
    // that check is under 3600, so it is not due.
    for (const auto& c : cases) EXPECT_EQ(is_check_due(c.timing, c.now), c.due) << c.name;

    // The variables are read on each call. An interval of 0 is due at the last check's instant, a
    // malformed "10 " falls back to 3600, and "+3" moves the first check to 3 s.
    testing::set_env(check_interval_variable, "0");
    EXPECT_TRUE(is_check_due({t0, t0, std::nullopt, false}, t0));
    testing::set_env(check_interval_variable, "10 ");
    EXPECT_FALSE(is_check_due({t0, t0, std::nullopt, false}, t0 + seconds(10)));
    testing::set_env(first_check_variable, "+3");
    EXPECT_TRUE(is_check_due({t0, std::nullopt, std::nullopt, false}, t0 + seconds(3)));
    testing::unset_env(first_check_variable);
    testing::unset_env(check_interval_variable);
}

CheckSuccess found(std::string name, std::string sha) {
    return CheckSuccess{Latest{"0.0.3", "wallet/0.0.3", std::string(64, '0'), "notes"}, FoundPackage{name, sha}};
}

const std::string sha_a(64, 'a');
const std::string sha_b(64, 'b');

// A finished download of the named package, with a check still requested so the cases can see the
// request cleared.
UpdateStatus ready_with(std::string package, std::string sha) {
    UpdateStatus s = initial_update_status(t0);
    s.status = "ready";
    s.package = std::move(package);
    s.package_sha256 = std::move(sha);
    s.file = "/data/updates/p";
    s.size = 10;
    s.progress = 1.0;
    s.check_requested = true;
    return s;
}

TEST(AfterCheck, AFailureKeepsWhatWasKnown) {
    UpdateStatus s = ready_with("p", sha_a);
    // A failure sets the error text, the wall-clock time, the last check and the last failure, and
    // clears the request. The package, file and size stay as they were.
    update_status_after_check(s, fail(CoreError::input("http://x: down")), t0 + seconds(5), 1234);
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.error, "http://x: down");
    EXPECT_EQ(s.checked_unix, 1234u);
    EXPECT_FALSE(s.check_requested);
    EXPECT_EQ(s.last_check, t0 + seconds(5));
    EXPECT_EQ(s.last_failure, t0 + seconds(5));
    EXPECT_EQ(s.package, "p");
    EXPECT_EQ(s.file, "/data/updates/p");
    EXPECT_EQ(s.size, 10u);
    // The retry rule applies, not the hourly one.
    EXPECT_TRUE(is_check_due(update_timing(s), t0 + seconds(605)));
}

TEST(AfterCheck, SuccessFoldsThePackageIn) {
    struct Case {
        std::string name;
        UpdateStatus before;
        CheckResult result;
        std::string status, package, sha256, file;
        double progress;
    };
    // A ready record overwritten to "error", as a failed download leaves it; the check should turn
    // it back to "available".
    UpdateStatus available = ready_with("p", sha_a);
    available.status = "error";
    // Digests are compared without regard to case, and the stored one is kept. A known package
    // keeps its file and progress, while a new name or hash drops both. With no newer version the
    // package fields empty, but progress stays at 1.0.
    const Case cases[] = {
        {"no newer version", ready_with("p", sha_a), CheckSuccess{Latest{"0.0.2", "d", "", ""}, std::nullopt}, "current", "", "", "",
         1.0},
        {"same package stays ready", ready_with("p", sha_a), found("p", sha_a), "ready", "p", sha_a, "/data/updates/p", 1.0},
        {"same package in upper case stays ready", ready_with("p", sha_a), found("p", std::string(64, 'A')), "ready", "p", sha_a,
         "/data/updates/p", 1.0},
        {"same package after an error", available, found("p", sha_a), "available", "p", sha_a, "/data/updates/p", 1.0},
        {"same name, new hash", ready_with("p", sha_a), found("p", sha_b), "available", "p", sha_b, "", 0.0},
        {"new name", ready_with("p", sha_a), found("q", sha_b), "available", "q", sha_b, "", 0.0},
    };
    // Copied, because update_status_after_check changes the record in place.
    for (auto c : cases) {
        update_status_after_check(c.before, c.result, t0, 99);
        const UpdateStatus& s = c.before;
        EXPECT_EQ(s.status, c.status) << c.name;
        EXPECT_EQ(s.package, c.package) << c.name;
        EXPECT_EQ(s.package_sha256, c.sha256) << c.name;
        EXPECT_EQ(s.file, c.file) << c.name;
        EXPECT_EQ(s.progress, c.progress) << c.name;
        EXPECT_EQ(s.error, "") << c.name;
        EXPECT_FALSE(s.last_failure) << c.name;
        EXPECT_EQ(s.version, c.result->latest.version) << c.name;
    }
}

}  // namespace
}  // namespace orv::engine
