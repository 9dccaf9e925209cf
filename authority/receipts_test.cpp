/*
 * Tests the receipt checks against a local pool that signs real Ed25519 receipts with libsodium.
 * Pool builds single receipts or linked chains whose digests come from compute_receipt_digest, and
 * the cases then corrupt fields to fix each reason and the order of the tests. Other cases cover
 * keys that fail the whole run, the digest bytes, hex field decoding, report JSON, and parsing
 * receipt lines in object, array and notification forms with line-numbered errors.
 */
#include "authority/receipts.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"

namespace orv::authority {
namespace {

// The largest count, used by the overflow case.
constexpr std::uint64_t max_weight = std::numeric_limits<std::uint64_t>::max();

// Each byte is from plus its index, and the cast wraps past 255, so receipt_bytes(0xf0) runs f0 to
// ff and then 00 to 0f.
Bytes32 receipt_bytes(std::uint8_t from) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// hex_encode puts "0x" in front; dropping it gives the bare digits that the receipts carry.
std::string receipt_hex(std::span<const std::uint8_t> b) { return hex_encode(b).substr(2); }

// A pool with an Ed25519 receipt key that signs receipts for one member on the spot.
struct Pool {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    Bytes32 member = receipt_bytes(0x60);

    Pool() {
        // sodium_init returns 1 when libsodium is already set up, so any non-negative result means
        // success.
        EXPECT_GE(sodium_init(), 0);
        // The seed is fixed, so every Pool has the same key pair; the other-member case relies on
        // this.
        const Bytes32 seed = receipt_bytes(0xa0);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
    // The secret key is wiped when the pool goes away.
    ~Pool() { sodium_memzero(sk.data(), sk.size()); }

    std::string pool_key() const { return hex_encode(pk); }

    // A receipt that passes when it follows `prev` (empty: the first one).
    Receipt receipt(std::uint64_t seq, std::uint64_t weight, std::uint64_t total, const std::string& prev) const {
        Receipt r;
        r.seq = seq;
        // The share hash comes from seq, so seqs 1, 2, 3 give different hashes; the cast wraps at
        // 256.
        const Bytes32 share = receipt_bytes(static_cast<std::uint8_t>(seq));
        r.share_hash = receipt_hex(share);
        r.key = receipt_hex(member);
        r.weight = weight;
        r.total = total;
        r.prev = prev;
        // An empty prev is hashed as 32 zero bytes, the link the verifier expects before anything
        // has verified.
        Bytes32 prev_bytes{};
        if (!prev.empty()) prev_bytes = *parse_hex32_field("prev", prev);
        const Bytes32 digest = compute_receipt_digest(seq, share, member, weight, total, prev_bytes);
        r.digest = receipt_hex(digest);
        r.pool_key = hex_encode(pk);
        std::array<std::uint8_t, 64> sig;
        // Only the 32 digest bytes are signed, so the signature covers the fields only through the
        // digest.
        crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
        r.sig = receipt_hex(sig);
        // job_id and nonce are filled only so the parse test can see them carried through.
        r.job_id = "job-" + std::to_string(seq);
        r.nonce = seq * 1000;
        return r;
    }

    // Receipts with these weights, each linked to the one before, totals running.
    std::vector<Receipt> chain(const std::vector<std::uint64_t>& weights) const {
        std::vector<Receipt> out;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            // The totals run on, so weights {4, 1, 7} give totals 4, 5 and 12.
            total += weights[i];
            // Seqs start at 1. The first receipt gets an empty prev, and each later one gets the
            // digest text of the one before.
            out.push_back(receipt(i + 1, weights[i], total, out.empty() ? "" : out.back().digest));
        }
        return out;
    }
};

std::vector<std::string> reasons(const ReceiptsReport& r) {
    std::vector<std::string> out;
    for (const auto& v : r.verdicts) {
        // Each verdict must be ok exactly when its reason is empty.
        EXPECT_EQ(v.ok, v.reason.empty());
        out.push_back(v.reason);
    }
    return out;
}

// Expected value computed with b3sum over the 141 message bytes laid out by hand.
TEST(Receipts, DigestOfTheBigEndianFields) {
    // The message is the 21-byte tag, three 8-byte integers and three 32-byte fields: 21 + 24 + 96
    // = 141 bytes.
    EXPECT_EQ(receipt_hex(compute_receipt_digest(7, receipt_bytes(0x40), receipt_bytes(0x60), 3, 10, receipt_bytes(0x80))),
              "25b87803785b53667e49897c3a9de9c3788f26bc36112779233712fd4b224aa6");
    // A seq whose eight bytes all differ pins the byte order, and the largest weight pins the full
    // 64-bit width.
    EXPECT_EQ(receipt_hex(compute_receipt_digest(0x0102030405060708, receipt_bytes(0x40), receipt_bytes(0x60), max_weight, 1, Bytes32{})),
              "611eb28613cb90ff99bec8496444b3847188fb12e96fbebd6dc182862e6526ef");
}

TEST(Receipts, Hex32Field) {
    struct Case {
        std::string text;
        std::string error;
    };
    // 64 hex digits for bytes 0 to 31.
    const std::string digits = receipt_hex(receipt_bytes(0));
    const Case cases[] = {
        {digits, ""},
        {"  0X" + digits + "\r\n", ""},
        {digits.substr(0, 62), "share_hash has 31 bytes, not 32"},
        {"", "share_hash has 0 bytes, not 32"},
        {digits + "0", "share_hash: hex of odd length (65)"},
        {"0x0x" + digits.substr(4), "share_hash: not a hex digit: x"},
    };
    for (const auto& c : cases) {
        auto r = parse_hex32_field("share_hash", c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << format_error(r.error());
            EXPECT_EQ(*r, receipt_bytes(0));
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind, ErrorKind::Input);
            EXPECT_EQ(format_error(r.error()), c.error);
        }
    }
}

TEST(Receipts, GoodChainVerifies) {
    Pool pool;
    // 4 + 1 + 7 = 12, which equals the pool's last running total.
    const auto receipts = pool.chain({4, 1, 7});
    // The member key is given with "0x"; the report stores it bare.
    auto report = verify_receipts(receipts, pool.pool_key(), "0x" + receipt_hex(pool.member));
    ASSERT_TRUE(report) << format_error(report.error());
    EXPECT_EQ(reasons(*report), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(report->receipts, 3u);
    EXPECT_EQ(report->verified, 3u);
    EXPECT_EQ(report->bad, 0u);
    EXPECT_EQ(report->weight_counted, 12u);
    EXPECT_EQ(report->pool_total, 12u);
    EXPECT_EQ(report->last_digest, receipts[2].digest);
    EXPECT_EQ(report->pool_key, receipt_hex(pool.pk));
    EXPECT_EQ(report->member_key, receipt_hex(pool.member));
}

TEST(Receipts, EachFaultGivesItsReason) {
    Pool pool;
    const Bytes32 zero{};
    // "0x" and 16 zeros: the first 8 bytes of the zero digest, as reasons show the last verified
    // digest when nothing has verified yet.
    const std::string zero_link = "0x" + receipt_hex(std::span<const std::uint8_t>(zero).first(8));
    struct Case {
        const char* what;
        std::function<std::vector<Receipt>()> make;
        std::vector<std::string> reasons;
        std::uint64_t weight_counted;
        std::uint64_t pool_total;
    };
    // Reasons show the last verified digest as "0x" and its first 16 digits, but show prev as its
    // own first 16 characters as given.
    auto link_text = [](const Receipt& r) { return "0x" + r.digest.substr(0, 16); };
    const auto c3 = pool.chain({2, 3, 5});
    const Case cases[] = {
        {"a bad signature, then a receipt linked to it",
         [&] {
             auto rs = c3;
             // Flipping one hex digit keeps the signature decodable, so only the signature check
             // fails.
             rs[1].sig[10] = rs[1].sig[10] == '0' ? '1' : '0';
             return rs;
         },
         {"", "the signature does not verify under the pool key",
          "not linked: prev " + c3[2].prev.substr(0, 16) + " is not the last verified digest " + link_text(c3[0])},
         2, 2},
        {"a bad signature, then a receipt linked past it",
         [&] {
             auto rs = c3;
             rs[1].sig[10] = rs[1].sig[10] == '0' ? '1' : '0';
             // Relinked to the first receipt, the third passes with total 7 = 2 + 5, even though
             // seq 3 follows seq 1 directly.
             rs[2] = pool.receipt(3, 5, 7, rs[0].digest);
             return rs;
         },
         {"", "the signature does not verify under the pool key", ""}, 7, 7},
        {"the same good receipt twice",
         [&] { return std::vector<Receipt>{c3[0], c3[0]}; },
         {"", "not linked: prev  is not the last verified digest " + link_text(c3[0])}, 2, 2},
        {"a later receipt first",
         [&] { return std::vector<Receipt>{c3[1]}; },
         {"not linked: prev " + c3[1].prev.substr(0, 16) + " is not the last verified digest " + zero_link}, 0, 0},
        {"an explicit zero prev links like an empty one",
         [&] { return std::vector<Receipt>{pool.receipt(1, 2, 2, std::string(64, '0'))}; }, {""}, 2, 2},
        {"another member's receipt",
         [&] {
             // The same seed gives the same pool key and a valid signature, so only the member key
             // differs.
             Pool other;
             other.member = receipt_bytes(0x61);
             auto r = other.receipt(1, 2, 2, "");
             return std::vector<Receipt>{r};
         },
         {"the receipt names another member's key"}, 0, 0},
        {"another pool key named, an empty one not tested",
         [&] {
             // The first copy fails on the pool key it names. The second has no pool key, is
             // checked without it, and links because nothing has verified yet.
             auto other = c3[0];
             other.pool_key = receipt_hex(receipt_bytes(0x01));
             auto unstated = c3[0];
             unstated.pool_key.clear();
             return std::vector<Receipt>{other, unstated};
         },
         {"the receipt names another pool key", ""}, 2, 2},
        {"a pool_key that is not hex",
         [&] {
             auto rs = c3;
             // A per-receipt error is named after the field pool_key, unlike the whole-run "pool
             // key".
             rs[0].pool_key = "zz";
             return std::vector<Receipt>{rs[0]};
         },
         {"pool_key: not a hex digit: z"}, 0, 0},
        {"a signature of 63 bytes, one of bad hex",
         [&] {
             auto rs = c3;
             // 126 digits make 63 bytes. With both bad, rs[2] cannot link to the zero digest.
             rs[0].sig.resize(126);
             rs[1].sig = "abc";
             return rs;
         },
         {"sig has 63 bytes, not 64", "sig: hex of odd length (3)",
          "not linked: prev " + c3[2].prev.substr(0, 16) + " is not the last verified digest " + zero_link},
         0, 0},
        {"fields that fail to decode, in the order they are tested",
         [&] {
             // Five copies of the first receipt, each broken in one field. Since none verifies,
             // each empty prev would still link.
             std::vector<Receipt> rs(5, c3[0]);
             rs[0].share_hash = "00";
             rs[0].key = "zz";  // not reached
             // receipt_hex has no prefix, so dropping two characters leaves 62 digits, which is 31
             // bytes.
             rs[1].key = rs[1].key.substr(2);
             rs[2].digest = "0x";
             rs[2].prev = "zz";  // not reached
             rs[3].prev = "0xzz";
             rs[4].key = receipt_hex(receipt_bytes(0x61));
             // The signature is decoded before the member key is compared, so its error is the one
             // reported.
             rs[4].sig = "00";  // tested before the key
             return rs;
         },
         {"share_hash has 1 bytes, not 32", "key has 31 bytes, not 32", "digest has 0 bytes, not 32",
          "prev: not a hex digit: z", "sig has 1 bytes, not 64"},
         0, 0},
        {"fields changed under the digest",
         [&] {
             auto rs = c3;
             // The weight no longer matches the digest; every later link then fails against the
             // zero digest.
             rs[0].weight = 3;
             return rs;
         },
         {"the digest is not the message of the fields", "not linked: prev " + c3[1].prev.substr(0, 16) +
                                                             " is not the last verified digest " + zero_link,
          "not linked: prev " + c3[2].prev.substr(0, 16) + " is not the last verified digest " + zero_link},
         0, 0},
        {"a running total other than the member's count",
         [&] {
             auto rs = c3;
             // This receipt is signed and linked, but claims total 4 where 2 + 3 = 5.
             rs[1] = pool.receipt(2, 3, 4, rs[0].digest);
             return std::vector<Receipt>{rs[0], rs[1]};
         },
         {"", "the running total 4 is not the member's own count 5"}, 2, 2},
        {"a first receipt whose total is not its own weight",
         [&] { return std::vector<Receipt>{pool.receipt(1, 2, 3, "")}; },
         {"the running total 3 is not the member's own count 2"}, 0, 0},
        {"a weight that overflows the count",
         [&] {
             // The second's weight 2 would carry the count past the maximum, and its total 0 is
             // the wrapped value, yet it is still rejected. The third links to the first and
             // brings the count to the maximum.
             auto first = pool.receipt(1, max_weight - 1, max_weight - 1, "");
             auto second = pool.receipt(2, 2, 0, first.digest);
             auto third = pool.receipt(3, 1, max_weight, first.digest);
             return std::vector<Receipt>{first, second, third};
         },
         {"", "the total overflows", ""}, max_weight, max_weight},
    };
    for (const auto& c : cases) {
        const auto receipts = c.make();
        // Here the member key is given with no prefix.
        auto report = verify_receipts(receipts, pool.pool_key(), receipt_hex(pool.member));
        ASSERT_TRUE(report) << c.what;
        EXPECT_EQ(reasons(*report), c.reasons) << c.what;
        std::uint64_t ok = 0;
        // The expected verified count is the number of empty reasons.
        for (const auto& r : c.reasons) ok += r.empty();
        EXPECT_EQ(report->verified, ok) << c.what;
        EXPECT_EQ(report->bad, receipts.size() - ok) << c.what;
        EXPECT_EQ(report->weight_counted, c.weight_counted) << c.what;
        EXPECT_EQ(report->pool_total, c.pool_total) << c.what;
        // Verdicts echo seq, weight, total and share hash as given, bad receipts included.
        for (std::size_t i = 0; i < receipts.size(); ++i) {
            EXPECT_EQ(report->verdicts[i].seq, receipts[i].seq);
            EXPECT_EQ(report->verdicts[i].weight, receipts[i].weight);
            EXPECT_EQ(report->verdicts[i].total, receipts[i].total);
            EXPECT_EQ(report->verdicts[i].share_hash, receipts[i].share_hash);
        }
    }
}

TEST(Receipts, KeysThatFailTheWholeRun) {
    Pool pool;
    const std::string member = receipt_hex(pool.member);
    struct Case {
        std::string pool_key, member_key, error;
    };
    const Case cases[] = {
        {"zz" + pool.pool_key().substr(4), member, "pool key: not a hex digit: z"},
        {pool.pool_key().substr(0, 64), member, "pool key has 31 bytes, not 32"},
        {pool.pool_key(), member.substr(1), "member key: hex of odd length (63)"},
        {pool.pool_key(), member + "00", "member key has 33 bytes, not 32"},
        {"0200000000000000000000000000000000000000000000000000000000000000", member,
         "the pool key is not an Ed25519 point"},
        {"0100000000000000000000000000000000000000000000000000000000000080", member,
         "the pool key is not an Ed25519 point"},
    };
    for (const auto& c : cases) {
        // With no receipts at all, only the key checks can fail the run.
        auto r = verify_receipts({}, c.pool_key, c.member_key);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().kind, ErrorKind::Input);
        EXPECT_EQ(format_error(r.error()), c.error);
    }
}

// A point of small order decodes, so the run goes on; such a key signs nothing, so every receipt
// fails its signature.
TEST(Receipts, SmallOrderPoolKeyVerifiesNoReceipt) {
    Pool pool;
    const std::string neutral = "0100000000000000000000000000000000000000000000000000000000000000";
    auto receipts = pool.chain({1});
    // The receipt's own pool key is cleared, so its comparison does not fire before the signature
    // check.
    receipts[0].pool_key.clear();
    auto report = verify_receipts(receipts, neutral, receipt_hex(pool.member));
    ASSERT_TRUE(report);
    EXPECT_EQ(reasons(*report), (std::vector<std::string>{"the signature does not verify under the pool key"}));
}

TEST(Receipts, EmptyListAndKeyTexts) {
    Pool pool;
    // Decoding takes one prefix only.
    auto report = verify_receipts({}, pool.pool_key(), "0x0x" + receipt_hex(pool.member));
    ASSERT_FALSE(report);
    EXPECT_EQ(format_error(report.error()), "member key: not a hex digit: x");

    // Decoding accepts the leading space.
    report = verify_receipts({}, " " + pool.pool_key(), "0x" + receipt_hex(pool.member));
    ASSERT_TRUE(report) << format_error(report.error());
    EXPECT_EQ(report->pool_key, " " + pool.pool_key());  // only a "0x" at the very start goes
    // The member key's "0x" is removed because it is at the very start.
    EXPECT_EQ(report->member_key, receipt_hex(pool.member));
    EXPECT_EQ(report->receipts, 0u);
    EXPECT_EQ(report->verified, 0u);
    EXPECT_EQ(report->bad, 0u);
    EXPECT_EQ(report->weight_counted, 0u);
    EXPECT_EQ(report->pool_total, 0u);
    // With nothing verified the last digest is 64 zeros, without the prefix the report layer adds.
    EXPECT_EQ(report->last_digest, std::string(64, '0'));
    EXPECT_TRUE(report->verdicts.empty());
}

TEST(Receipts, ReportJson) {
    ReceiptsReport r;
    r.pool_key = "aa";
    r.member_key = "bb";
    r.receipts = 2;
    r.verified = 1;
    r.bad = 1;
    r.weight_counted = 5;
    r.pool_total = 5;
    r.last_digest = std::string(64, 'c');
    // Values are written as stored, so the "0x11" share hash keeps its prefix.
    r.verdicts = {{1, true, "", 5, 5, "0x11"}, {2, false, "the total overflows", 7, 12, "22"}};
    EXPECT_EQ(json::write_compact(receipts_report_json(r)),
              R"({"pool_key":"aa","member_key":"bb","receipts":2,"verified":1,"bad":1,"weight_counted":5,)"
              R"("pool_total":5,"last_digest":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
              R"("verdicts":[{"seq":1,"ok":true,"reason":"","weight":5,"total":5,"share_hash":"0x11"},)"
              R"({"seq":2,"ok":false,"reason":"the total overflows","weight":7,"total":12,"share_hash":"22"}]})");

    r.verdicts.clear();
    // The pretty form indents by two spaces, and an empty verdict list is written as "[]".
    EXPECT_EQ(json::write_pretty(receipts_report_json(r)).substr(0, 20), "{\n  \"pool_key\": \"aa\"");
    EXPECT_NE(json::write_pretty(receipts_report_json(r)).find("\"verdicts\": []\n}"), std::string::npos);
}

std::string receipt_line(const Receipt& r) {
    // The fields go in Receipt's declared order under the same names the parser reads.
    json::Ordered o = json::Ordered::object();
    o["seq"] = r.seq;
    o["share_hash"] = r.share_hash;
    o["key"] = r.key;
    o["weight"] = r.weight;
    o["total"] = r.total;
    o["digest"] = r.digest;
    o["prev"] = r.prev;
    o["pool_key"] = r.pool_key;
    o["sig"] = r.sig;
    o["job_id"] = r.job_id;
    o["nonce"] = r.nonce;
    return json::write_compact(o);
}

TEST(Receipts, ParseLinesThenVerify) {
    Pool pool;
    const auto chain = pool.chain({3, 4});
    // CR LF endings, a whitespace-only line, a notification wrapping the receipt in params, and
    // trailing spaces are all accepted.
    const std::string text = "\r\n" + receipt_line(chain[0]) + "\r\n   \n" +
                             R"({"jsonrpc":"2.0","method":"mining.receipt","params":)" + receipt_line(chain[1]) +
                             "}  \n";
    auto parsed = parse_receipts(text);
    ASSERT_TRUE(parsed) << format_error(parsed.error());
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[1].job_id, "job-2");
    EXPECT_EQ((*parsed)[1].nonce, 2000u);
    // prev comes through as the digest text of the first receipt.
    EXPECT_EQ((*parsed)[1].prev, chain[0].digest);
    auto report = verify_receipts(*parsed, pool.pool_key(), receipt_hex(pool.member));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->verified, 2u);
    // 3 + 4 = 7.
    EXPECT_EQ(report->weight_counted, 7u);
}

TEST(Receipts, ParseForms) {
    const std::string full =
        R"({"seq":1,"share_hash":"aa","key":"bb","weight":2,"total":3,"digest":"cc","prev":"dd","pool_key":"ee",)"
        R"("sig":"ff","job_id":"j","nonce":9,"extra":[1,{"x":null}]})";
    // prev, job_id and nonce are left out and take their defaults, but pool_key must still appear,
    // even when empty.
    const std::string bare = R"({"seq":1,"share_hash":"aa","key":"bb","weight":2,"total":3,"digest":"cc",)"
                             R"("pool_key":"","sig":"ff"})";
    auto ok = parse_receipts(full + "\n" + bare + "\n" +
                             R"([1,"aa","bb",2,3,"cc","dd","ee","ff","j",9])" + "\n" +
                             R"([1,"aa","bb",2,3,"cc","dd","ee","ff"])" + "\n" + R"({"params":)" + full + "}");
    ASSERT_TRUE(ok) << format_error(ok.error());
    ASSERT_EQ(ok->size(), 5u);
    for (std::size_t i : {0u, 2u, 4u}) {
        const Receipt& r = (*ok)[i];
        EXPECT_EQ(r.seq, 1u);
        EXPECT_EQ(r.share_hash, "aa");
        EXPECT_EQ(r.key, "bb");
        EXPECT_EQ(r.weight, 2u);
        EXPECT_EQ(r.total, 3u);
        EXPECT_EQ(r.digest, "cc");
        EXPECT_EQ(r.prev, "dd");
        EXPECT_EQ(r.pool_key, "ee");
        EXPECT_EQ(r.sig, "ff");
        EXPECT_EQ(r.job_id, "j");
        EXPECT_EQ(r.nonce, 9u);
    }
    EXPECT_EQ((*ok)[1].prev, "");
    EXPECT_EQ((*ok)[1].pool_key, "");
    EXPECT_EQ((*ok)[1].job_id, "");
    EXPECT_EQ((*ok)[1].nonce, 0u);
    EXPECT_EQ((*ok)[3].job_id, "");

    // Empty or whitespace-only text gives no receipts rather than an error.
    for (const char* blank : {"", "\n", " \r\n\t\n\n"}) {
        auto none = parse_receipts(blank);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
}

TEST(Receipts, ParseErrorsNameTheLine) {
    const std::string good = R"({"seq":1,"share_hash":"aa","key":"bb","weight":2,"total":3,"digest":"cc",)"
                             R"("pool_key":"","sig":"ff"})";
    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {good + "\n\n{\"seq\":", "line 3: EOF while parsing a value at line 1 column 7"},
        {"\r\n\r\n" + good + " x", "line 3: trailing characters at line 1 column 100"},
        {R"({"seq":1,"share_hash":"aa","key":"bb","weight":2,"total":3,"digest":"cc","sig":"ff"})",
         "line 1: missing field `pool_key` at line 1 column 84"},
        {R"({"seq":1,"seq":2})", "line 1: duplicate field `seq` at line 1 column 14"},
        {R"({"seq":"1"})", "line 1: invalid type: string \"1\", expected u64 at line 1 column 10"},
        {R"({"params":{"seq":-1}})", "line 1: invalid value: integer `-1`, expected u64 at line 1 column 19"},
        {"5", "line 1: invalid type: integer `5`, expected struct Receipt at line 1 column 1"},
        {R"({"params":5})", "line 1: invalid type: integer `5`, expected struct Receipt at line 1 column 11"},
        {R"([1,"aa","bb",2,3,"cc"])",
         "line 1: invalid length 6, expected struct Receipt with 11 elements at line 1 column 22"},
    };
    for (const auto& c : cases) {
        auto r = parse_receipts(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, ErrorKind::Input);
        EXPECT_EQ(format_error(r.error()), c.error) << c.text;
    }
}

}  // namespace
}  // namespace orv::authority
