/*
 * Runs whole update ticks against a local release server holding signed files, with a temporary
 * data directory. An Engine guards the record with a mutex that can be marked broken. Each tick
 * goes through Engine::with, which also notes every new status left by a lock holder. A test can
 * therefore check the sequence of states as well as the final record, the server's requests and
 * the log lines. request_check sets the flag that makes the next tick check at once.
 */
#include "engine/update/update_tick.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/chain/hex.hpp"
#include "engine/update/ssh_sig.hpp"
#include "testing/release_server.hpp"
#include "testing/release_signing.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;
using testing::ReleaseSigner;
using testing::TempDir;

// Lower-case hex of the digest, with drop_hex_prefix removing any prefix, in the form the sums
// list and manifest carry.
std::string sha256_hex(const std::string& s) {
    return std::string(drop_hex_prefix(
        hex_encode(sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())))));
}

// Used to publish upper-case digests, which the update code must accept.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The engine's side as the tick sees it: the update record behind a lock that can be broken.
struct Engine {
    std::mutex mutex;
    // Started at the real clock's now, so the 25 s first-check delay never passes during a test
    // and every check comes from request_check.
    UpdateStatus status = initial_update_status(std::chrono::steady_clock::now());
    bool broken = false;
    std::vector<std::string> statuses;  // each status as a holder of the lock left it, repeats dropped

    WithUpdateStatus with() {
        return [this](const std::function<void(UpdateStatus&)>& fn) {
            std::lock_guard lock(mutex);
            if (broken) return false;
            fn(status);
            // Repeats are dropped, so several publishes under one status, such as progress during
            // a download, count once.
            if (statuses.empty() || statuses.back() != status.status) statuses.push_back(status.status);
            return true;
        };
    }
};

class UpdateTick : public ::testing::Test {
protected:
    ReleaseServer server;
    TempDir keys;
    TempDir data;
    ReleaseSigner signer{keys.path()};
    Engine engine;
    std::ostringstream log;
    const std::string base = server.url() + "/releases/wallet";
    const std::string name = "orvane-wallet-0.0.3-linux-x86_64.tar.gz";
    // Over 200,000 bytes, so the cut at 50,000 bytes in the failed-download test falls inside it.
    const std::string package = "the 0.0.3 package for linux, " + std::string(200'000, 'p');

    void SetUp() override {
        testing::unset_env(first_check_variable);
        testing::unset_env(check_interval_variable);
        engine.status.auto_download = true;
        // Seeds the initial "current", so statuses begins with the state before any tick.
        engine.statuses.push_back(engine.status.status);
    }

    // Each signed file gets its signature beside it, under the same path plus ".sig".
    void put_signed(const std::string& path, const std::string& text) {
        server.put(path, text);
        server.put(path + ".sig", signer.sign(text));
    }
    void publish_manifest(const std::string& text) { put_signed("/releases/wallet/latest/latest.json", text); }
    std::string manifest(const std::string& version, const std::string& directory, const std::string& sums_hash) {
        return R"({"version":")" + version + R"(","directory":")" + directory + R"(","sha256sums_sha256":")" + sums_hash +
               R"(","notes":"fixes"})";
    }
    // A whole release of 0.0.3: its sums list, the package and the manifest naming the list.
    void publish_release(const std::string& body, const std::string& sums_hash_case = "lower") {
        // The list has a comment line and another platform's entry before this platform's, so the
        // package must be picked by name. "upper" writes both the package digest and the
        // manifest's hash of the list in upper case.
        const std::string sums = "# orvane 0.0.3\n" + sha256_hex("w") + "  orvane-wallet-0.0.3-windows-x86_64.tar.gz\n" +
                                 (sums_hash_case == "upper" ? upper(sha256_hex(body)) : sha256_hex(body)) + "  " + name + "\n";
        put_signed("/releases/wallet/0.0.3/SHA256SUMS", sums);
        server.put("/releases/wallet/0.0.3/" + name, body);
        const std::string h = sha256_hex(sums);
        publish_manifest(manifest("0.0.3", "wallet/0.0.3/", sums_hash_case == "upper" ? upper(h) : h));
    }
    void request_check() {
        std::lock_guard lock(engine.mutex);
        engine.status.check_requested = true;
    }
    void tick() { run_update_tick(base, data.path(), engine.with(), log); }
    std::size_t package_requests() const { return server.count("/releases/wallet/0.0.3/" + name); }
};

TEST_F(UpdateTick, StatusGoesFromCurrentToAvailableToDownloadingToReady) {
    publish_manifest(manifest("0.0.2", "wallet/0.0.2", sha256_hex("")));
    // Nothing is due yet, with no request and less than 25 s since start, so the server sees
    // nothing.
    tick();  // nothing due yet: the first check waits 25 s after start
    EXPECT_TRUE(server.requests().empty());
    request_check();
    tick();
    EXPECT_EQ(engine.status.status, "current");
    EXPECT_EQ(engine.status.version, "0.0.2");
    // The published version is not newer, so only the manifest and its signature are fetched and
    // no sums list.
    EXPECT_EQ(server.requests().size(), 2u);  // the manifest and its signature only

    publish_release(package);
    request_check();
    tick();
    EXPECT_EQ(engine.status.status, "available");
    EXPECT_EQ(engine.status.package, name);
    EXPECT_EQ(engine.status.package_sha256, sha256_hex(package));
    EXPECT_EQ(engine.status.notes, "fixes");
    // The tick that checked did nothing else, even with downloads allowed.
    EXPECT_EQ(package_requests(), 0u);  // a tick that checked downloads nothing

    // The next tick finds "available" with auto on, and downloads.
    tick();
    EXPECT_EQ(engine.status.status, "ready");
    EXPECT_EQ(engine.status.file, (data / "updates" / name).string());
    EXPECT_EQ(engine.status.size, package.size());
    EXPECT_EQ(engine.status.progress, 1.0);
    EXPECT_EQ(testing::read_file(data / "updates" / name), package);
    EXPECT_EQ(engine.statuses, (std::vector<std::string>{"current", "available", "downloading", "ready"}));
    EXPECT_EQ(log.str(), "engine: update 0.0.3 downloaded to " + (data / "updates" / name).string() + "\n");

    // A later check naming the same package leaves the download alone.
    request_check();
    // The check sees the same name and digest and keeps "ready". The tick after it has nothing to
    // do, because only "available" downloads.
    tick();
    tick();
    EXPECT_EQ(engine.status.status, "ready");
    EXPECT_EQ(package_requests(), 1u);
    const std::string json = json::write_compact(encode_update_status_json(engine.status));
    EXPECT_NE(json.find(R"("status":"ready")"), std::string::npos);
}

TEST_F(UpdateTick, WithoutAutoTheUpdateWaitsAsAvailable) {
    engine.status.auto_download = false;
    publish_release(package);
    request_check();
    tick();
    // With auto off, the second tick may not download.
    tick();
    EXPECT_EQ(engine.status.status, "available");
    EXPECT_EQ(package_requests(), 0u);
}

TEST_F(UpdateTick, UpperCaseDigestsProveAndTheSameNameWithANewHashIsFetchedAgain) {
    publish_release(package, "upper");
    request_check();
    tick();
    // One tick checks and the next downloads; the upper-case digests in the manifest and the list
    // still match.
    tick();
    EXPECT_EQ(engine.status.status, "ready");

    const std::string rebuilt = "a rebuilt 0.0.3 package under the same name";
    publish_release(rebuilt);
    request_check();
    // Same name with a new digest: the check drops the old file and progress, and the next tick
    // fetches the rebuilt bytes over the old file.
    tick();
    EXPECT_EQ(engine.status.status, "available");
    EXPECT_EQ(engine.status.package_sha256, sha256_hex(rebuilt));
    EXPECT_EQ(engine.status.file, "");
    EXPECT_EQ(engine.status.progress, 0.0);
    tick();
    EXPECT_EQ(engine.status.status, "ready");
    EXPECT_EQ(testing::read_file(data / "updates" / name), rebuilt);
}

TEST_F(UpdateTick, AFailedDownloadWaitsForTheNextCheckThenResumes) {
    publish_release(package);
    testing::ReleaseFile cut;
    cut.body = package;
    // The server stops after 50,000 bytes, so the first download fails part way.
    cut.cut_after = 50'000;
    server.put("/releases/wallet/0.0.3/" + name, cut);
    request_check();
    tick();
    tick();
    EXPECT_EQ(engine.status.status, "error");
    EXPECT_TRUE(engine.status.error.starts_with(server.url() + "/releases/wallet/0.0.3/" + name + ": ")) << engine.status.error;
    EXPECT_TRUE(log.str().starts_with("engine: update download: ")) << log.str();
    // Not due, because the retry waits 600 s after the failure, and a record in "error" does not
    // download.
    tick();  // the retry waits 600 s
    EXPECT_EQ(package_requests(), 1u);

    server.put("/releases/wallet/0.0.3/" + name, package);
    request_check();
    // The check finds the same package and digest after an error. The record becomes "available"
    // with its partial file kept, and the download asks only for the bytes from 50,000 on.
    tick();
    EXPECT_EQ(engine.status.status, "available");
    tick();
    EXPECT_EQ(engine.status.status, "ready");
    EXPECT_EQ(server.requests().back().range, "bytes=50000-");
    EXPECT_EQ(testing::read_file(data / "updates" / name), package);
}

// A build without the release key says so at its first check; every other failure at each check.
TEST(UpdateCheckLog, ABuildWithoutTheKeySaysSoOnce) {
    const CheckResult off = fail(CoreError::input(std::string(check_text::no_release_key)));
    const CheckResult unreached = fail(CoreError::input("manifest: the server did not answer"));
    struct Case {
        std::vector<const CheckResult*> checks;
        std::vector<bool> logged;
    };
    // The third case shows that only the previous check matters: the missing-key failure is logged
    // when it follows a different failure. Any other failure is logged each time.
    const Case cases[] = {
        {{&off, &off, &off}, {true, false, false}},
        {{&unreached, &unreached}, {true, true}},
        {{&unreached, &off, &off, &unreached}, {true, true, false, true}},
    };
    for (const Case& c : cases) {
        // A fresh record per case, so one case's last error cannot silence the next case.
        UpdateStatus s = initial_update_status(std::chrono::steady_clock::now());
        std::vector<bool> logged;
        for (const CheckResult* r : c.checks)
            logged.push_back(!record_check(s, *r, std::chrono::steady_clock::now(), 1).empty());
        EXPECT_EQ(logged, c.logged);
    }
}

TEST_F(UpdateTick, ABrokenLockSkipsTheTick) {
    publish_release(package);
    request_check();
    engine.broken = true;
    // The plan step cannot take the lock, so the tick stops before any request or log line.
    tick();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.str(), "");
}

TEST_F(UpdateTick, ManifestAndSumsFaultsGiveTheirErrorsAndDownloadNothing) {
    const std::string good_sums = sha256_hex(package) + "  " + name + "\n";
    struct Case {
        std::string name;
        std::string manifest;    // signed and published
        std::string sums;        // signed and published under wallet/0.0.3
        std::string error;       // the whole text, or its start when it ends with "..."
        bool sign_manifest = true;
    };
    // A manifest for 0.0.3 that names the directory and the hash of the given sums text.
    auto m = [&](const std::string& dir, const std::string& sums) { return manifest("0.0.3", dir, sha256_hex(sums)); };
    const std::string slash_sums = sha256_hex(package) + "  sub/" + name + "\n";
    // "no package for this platform" names a correctly hashed list that lacks this platform's
    // file. "sums list not the one named" names the hash of other text.
    const Case cases[] = {
        {"duplicate key", R"({"version":"0.0.3","version":"0.0.4","directory":"wallet/0.0.3","sha256sums_sha256":"x"})", good_sums,
         "latest.json: duplicate field `version` at line 1 column 28"},
        {"missing field", R"({"version":"0.0.3","directory":"wallet/0.0.3"})", good_sums,
         "latest.json: missing field `sha256sums_sha256` at line 1 column 46"},
        {"directory with ..", m("wallet/../0.0.3", good_sums), good_sums, "latest.json names a directory outside the host"},
        {"directory a..b", m("wallet/0.0..3", good_sums), good_sums, "latest.json names a directory outside the host"},
        {"directory with a backslash", m("wallet\\\\0.0.3", good_sums), good_sums, "latest.json names a directory outside the host"},
        {"directory from the root", m("/wallet/0.0.3", good_sums), good_sums, "latest.json names a directory outside the host"},
        {"package name with a slash", m("wallet/0.0.3", slash_sums), slash_sums,
         "SHA256SUMS names the package sub/" + name + ", which is not a plain file name"},
        {"no package for this platform", m("wallet/0.0.3", "x"), "x", "version 0.0.3 has no package for linux-x86_64"},
        {"sums list not the one named", m("wallet/0.0.3", "other"), good_sums, "the version's SHA256SUMS is not the one latest.json names"},
        {"manifest unsigned", m("wallet/0.0.3", good_sums), good_sums,
         server.url() + "/releases/wallet/latest/latest.json.sig: The requested URL returned error: 404", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        Engine e;
        e.status.auto_download = true;
        std::ostringstream out;
        if (c.sign_manifest) {
            publish_manifest(c.manifest);
        } else {
            // The signature is removed, so its fetch answers 404.
            server.put("/releases/wallet/latest/latest.json", c.manifest);
            server.remove("/releases/wallet/latest/latest.json.sig");
        }
        put_signed("/releases/wallet/0.0.3/SHA256SUMS", c.sums);
        server.put("/releases/wallet/0.0.3/" + name, package);
        e.status.check_requested = true;
        // The first tick checks and fails. The second finds "error" with no check due, so there is
        // one log line and no download.
        run_update_tick(base, folder.path(), e.with(), out);
        run_update_tick(base, folder.path(), e.with(), out);
        EXPECT_EQ(e.status.status, "error");
        EXPECT_EQ(e.status.error, c.error);
        EXPECT_EQ(out.str(), "engine: update check: " + c.error + "\n");
        // The count covers the whole shared server, so zero holds for every case so far.
        EXPECT_EQ(package_requests(), 0u);
        // A failed check creates nothing under the data directory.
        EXPECT_FALSE(fs::exists(folder / "updates"));
    }
}

TEST_F(UpdateTick, SignatureFaultsOnTheFilesGiveTheirPrefixes) {
    const std::string sums = sha256_hex(package) + "  " + name + "\n";
    publish_release(package);
    // The manifest signed in another namespace, then the list signed over other bytes.
    const std::string text = manifest("0.0.3", "wallet/0.0.3", sha256_hex(sums));
    server.put("/releases/wallet/latest/latest.json", text);
    // Signed with the release key but in the "file" namespace, so the manifest fails on its
    // namespace.
    server.put("/releases/wallet/latest/latest.json.sig", signer.sign(text, signer.release_key(), "file"));
    // The list is replaced without a new signature; the manifest's fault decides this check.
    server.put("/releases/wallet/0.0.3/SHA256SUMS", sums);
    request_check();
    tick();
    EXPECT_EQ(engine.status.error, "latest.json: the signature's namespace is file, not orvane-release");

    publish_manifest(text);
    // Signed over the list plus one newline, so the list's bytes no longer match the signature.
    server.put("/releases/wallet/0.0.3/SHA256SUMS.sig", signer.sign(sums + "\n"));
    request_check();
    tick();
    EXPECT_EQ(engine.status.error, "SHA256SUMS: the signature does not verify under the release key");
    EXPECT_EQ(package_requests(), 0u);
}

}  // namespace
}  // namespace orv::engine
