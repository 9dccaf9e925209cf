/*
 * Tests download_update against a local release server. The cases cover fresh downloads, resuming
 * from a part file, and servers that cut, stall, ignore ranges or answer 416. They also cover
 * digests in either case, failure texts, the size bound and redirects. The Download fixture builds
 * a job for one package path, serves the package body, can leave a part behind and reads back each
 * request's range, so tests can check which requests were sent. Separate tests cover sha256_file
 * and the status helpers.
 */
#include "engine/update/update_download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/chain/hex.hpp"
#include "engine/update/ssh_sig.hpp"
#include "engine/update/update_text.hpp"
#include "testing/release_server.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseFile;
using testing::ReleaseServer;
using testing::TempDir;

// Hashes in memory, giving the expected digest without going through sha256_file.
std::string sha256_of(const std::string& s) {
    return std::string(drop_hex_prefix(
        hex_encode(sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())))));
}

// 300 KiB that no two offsets repeat in a short stretch, so a misplaced byte changes the hash.
std::string package_bytes() {
    std::string out;
    for (std::uint32_t i = 0; out.size() < 300 * 1024; ++i) out += std::to_string(i * 2654435761u) + ",";
    return out.substr(0, 300 * 1024);
}

class Download : public ::testing::Test {
protected:
    ReleaseServer server;
    TempDir data;
    const std::string name = "orvane-wallet-0.0.3-linux-x86_64.tar.gz";
    const std::string path = "/releases/wallet/0.0.3/" + name;
    const std::string body = package_bytes();
    const fs::path file = data / "updates" / name;
    const fs::path part = data / "updates" / (name + ".part");

    // An empty sha means the body's true digest; a given one, such as a wrong or upper-case
    // digest, is used as it is.
    DownloadJob job(std::string sha = "") const {
        return DownloadJob{server.url() + "/releases/wallet", data.path(), "wallet/0.0.3/", name,
                           sha.empty() ? sha256_of(body) : sha};
    }
    // A ReleaseFile with no body gets the package body, so options like cut_after apply to the
    // real bytes.
    void serve(ReleaseFile f = {}) {
        if (f.body.empty()) f.body = body;
        server.put(path, std::move(f));
    }
    void leave_part(const std::string& bytes) {
        fs::create_directories(data / "updates");
        testing::write_file(part, bytes);
    }
    // Returns the error text, or "ready" after checking the result's path and size, so each test
    // compares a single string.
    std::string run(const DownloadJob& j, std::vector<std::pair<double, std::uint64_t>>* progress = nullptr) {
        const ProgressFn publish = [&](double p, std::uint64_t n) {
            if (progress) progress->emplace_back(p, n);
        };
        auto r = download_update(j, publish);
        if (!r) return format_error(r.error());
        EXPECT_EQ(r->file, file);
        EXPECT_EQ(r->size, body.size());
        return "ready";
    }
    // One entry per request in order; nullopt means the request carried no range.
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : server.requests()) out.push_back(r.range);
        return out;
    }
    // A finished download leaves the whole body under its name and no part behind.
    void expect_ready() {
        EXPECT_EQ(testing::read_file(file), body);
        EXPECT_FALSE(fs::exists(part));
    }
};

TEST_F(Download, AFreshDownloadProvesAndTakesItsName) {
    serve();
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
    // A fresh download makes exactly one request, with no range.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(*sha256_file(file), sha256_of(body));
}

TEST_F(Download, APartialFileResumesWithARange) {
    leave_part(body.substr(0, 1000));
    serve();
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
    // The request asks past the 1000 bytes kept, and the joined file must still prove.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1000-"}));
}

TEST_F(Download, ADownloadStoppedHalfWayResumesOnTheNextAttempt) {
    ReleaseFile cut;
    cut.cut_after = body.size() / 2;
    serve(cut);
    const std::string first = run(job());
    // The error text starts with the URL, and the half already received stays in the part.
    EXPECT_TRUE(first.starts_with(server.url() + path + ": ")) << first;
    EXPECT_EQ(testing::read_file(part), body.substr(0, body.size() / 2));
    EXPECT_FALSE(fs::exists(file));
    serve();
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
    // The second request resumes where the cut left off: 307200 bytes halve to 153600, giving
    // bytes=153600-.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=" + std::to_string(body.size() / 2) + "-"}));
}

TEST_F(Download, AStalledDownloadKeepsItsBytesForTheNextAttempt) {
    ReleaseFile stalled;
    stalled.stall_after = 100'000;
    serve(stalled);
    // The stall bound leaves a loaded machine time to deliver the bytes before the stall.
    auto r = download_update(job(), {}, std::chrono::seconds(3));
    ASSERT_FALSE(r);
    EXPECT_TRUE(format_error(r.error()).starts_with(server.url() + path + ": Operation timed out")) << format_error(r.error());
    // The bytes delivered before the stall are kept even though the call failed.
    EXPECT_EQ(fs::file_size(part), 100'000u);
    serve();
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
    EXPECT_EQ(ranges().back(), "bytes=100000-");
}

TEST_F(Download, AServerThatIgnoresTheRangeStartsTheFileAgain) {
    // Appending would corrupt the result; the whole body sent without a range replaces the
    // garbage.
    leave_part("garbage that is not the start of the package");
    ReleaseFile whole;
    whole.honour_range = false;
    serve(whole);
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
}

TEST_F(Download, ACompletePartFinishesWithoutA416Loop) {
    leave_part(body);
    serve();
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
    // A part holding the whole body is asked past its end, gets 416, proves and is promoted
    // without a second request.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(body.size()) + "-"}));
}

TEST_F(Download, AWrongPartAsLongAsThePackageIsDroppedAndFetchedAgain) {
    leave_part(std::string(body.size(), 'z'));
    serve();
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
    // A part of equal length but wrong bytes gets 416, fails its hash, and is fetched once more
    // with no range.
    EXPECT_EQ(ranges(),
              (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(body.size()) + "-", std::nullopt}));
}

TEST_F(Download, AProvedPackageOnDiskNeedsNoRequestAndAWrongOneIsReplaced) {
    fs::create_directories(data / "updates");
    testing::write_file(file, body);
    EXPECT_EQ(run(job()), "ready");
    // A matching file needs no request; a different file under the same name is downloaded once
    // and replaced.
    EXPECT_TRUE(server.requests().empty());
    testing::write_file(file, "an older file under the same name");
    serve();
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
    EXPECT_EQ(server.count(path), 1u);
}

TEST_F(Download, NoContentLengthPublishesNoProgressUntilTheEnd) {
    ReleaseFile unsized;
    unsized.with_length = false;
    serve(unsized);
    std::vector<std::pair<double, std::uint64_t>> progress;
    EXPECT_EQ(run(job(), &progress), "ready");
    // With no known total, every published pair is 0.0 and 0.
    for (const auto& [p, n] : progress) {
        EXPECT_EQ(p, 0.0);
        EXPECT_EQ(n, 0u);
    }
    expect_ready();
}

TEST_F(Download, AnUpperCaseDigestProves) {
    serve();
    std::string upper = sha256_of(body);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Accepted because the expected digest is lower-cased before comparing.
    EXPECT_EQ(run(job(upper)), "ready");
    expect_ready();
}

TEST_F(Download, FailuresGiveTheirTexts) {
    const std::string wrong = std::string(64, 'a');
    serve();
    EXPECT_EQ(run(job(wrong)), "the download's sha256 " + sha256_of(body).substr(0, 16) + " is not the sums' aaaaaaaaaaaaaaaa");
    EXPECT_FALSE(fs::exists(part));  // a mismatch starts over next time
    EXPECT_FALSE(fs::exists(file));

    server.remove(path);
    leave_part("kept");
    // A 404 keeps the existing part so a later attempt can resume from it.
    EXPECT_EQ(run(job()), server.url() + path + ": The requested URL returned error: 404");
    EXPECT_EQ(testing::read_file(part), "kept");

    ReleaseFile broken;
    broken.status = 500;
    serve(broken);
    EXPECT_EQ(run(job()), server.url() + path + ": The requested URL returned error: 500");

    const std::size_t before = server.requests().size();
    DownloadJob sneaky = job();
    sneaky.package = "../evil-linux-x86_64.tar.gz";
    EXPECT_EQ(run(sneaky), "SHA256SUMS names the package ../evil-linux-x86_64.tar.gz, which is not a plain file name");
    DownloadJob outside = job();
    outside.directory = "wallet\\..\\x";
    EXPECT_EQ(run(outside), "latest.json names a directory outside the host");
    // The path-like package name and the backslash directory are refused before any request, so
    // the request count is unchanged.
    EXPECT_EQ(server.requests().size(), before);

    const TempDir other;
    testing::write_file(other / "plain-file", "x");
    DownloadJob no_folder = job();
    no_folder.data_dir = other / "plain-file";
    // A data folder that is a plain file fails when the updates folder is created, with the
    // system's text.
    EXPECT_EQ(run(no_folder), "Not a directory (os error 20)");
}

// A body past the bound (announced or not, or grown across attempts) stops there and leaves no
// ".part" behind to grow on the next try.
TEST_F(Download, ABodyPastTheBoundIsStoppedAndDeleted) {
    // 102400 is the 100 KiB bound set below, which the text fills in from max_bytes.
    const std::string too_large =
        "the package passed 102400 bytes, more than a package may have; the download was deleted";
    DownloadJob bounded = job();
    bounded.max_bytes = 100 * 1024;

    serve();  // with a Content-Length of 300 KiB: refused before a byte is written
    EXPECT_EQ(run(bounded), too_large);
    EXPECT_FALSE(fs::exists(part));

    ReleaseFile no_length;
    no_length.with_length = false;
    serve(no_length);  // an endless body looks like this: cut at the bound
    EXPECT_EQ(run(bounded), too_large);
    EXPECT_FALSE(fs::exists(part));

    // A 200 KiB part is over the 100 KiB bound, so it is discarded and the request carries no
    // range.
    leave_part(body.substr(0, 200 * 1024));  // a ".part" already past the bound starts again
    EXPECT_EQ(run(bounded), too_large);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(ranges().back(), std::nullopt);

    // Within the bound all goes as before.
    bounded.max_bytes = body.size();
    serve(no_length);
    EXPECT_EQ(run(bounded), "ready");
    expect_ready();
}

// The package is served only at the redirect target, so success shows the redirect was followed.
TEST_F(Download, ARedirectIsFollowed) {
    ReleaseFile moved;
    moved.redirect_to = "/mirror/" + name;
    server.put(path, moved);
    server.put("/mirror/" + name, body);
    EXPECT_EQ(run(job()), "ready");
    expect_ready();
}

TEST(Sha256File, HashesInBlocksOrGivesTheSystemsText) {
    const TempDir dir;
    testing::write_file(dir / "empty", "");
    // An empty file must still give the digest of no bytes; the big file spans three full 64 KiB
    // blocks plus a short block of 7.
    EXPECT_EQ(*sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string big(3 * 65'536 + 7, 'q');
    testing::write_file(dir / "big", big);
    EXPECT_EQ(*sha256_file(dir / "big"), sha256_of(big));
    auto missing = sha256_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(format_error(missing.error()), "No such file or directory (os error 2)");
}

TEST(RecordDownload, SuccessAndFailureAsThePageSeesThem) {
    UpdateStatus s = initial_update_status(std::chrono::steady_clock::now());
    s.status = "available";
    s.version = "0.0.3";
    // Walks one status through start, progress, success and then failure, as the page would see
    // each step.
    mark_downloading(s);
    EXPECT_EQ(s.status, "downloading");
    EXPECT_EQ(s.progress, 0.0);
    publish_progress(s, 0.25, 400);
    EXPECT_EQ(s.size, 400u);
    const Instant now = std::chrono::steady_clock::now();
    const std::string ok = record_download(s, DownloadedPackage{"/d/updates/p.tar.gz", 400}, now, 5);
    EXPECT_EQ(ok, "engine: update 0.0.3 downloaded to /d/updates/p.tar.gz\n");
    EXPECT_EQ(s.status, "ready");
    EXPECT_EQ(s.progress, 1.0);
    EXPECT_EQ(s.file, "/d/updates/p.tar.gz");
    const std::string bad = record_download(s, fail(CoreError::input("the download's sha256 x is not the sums' y")), now, 6);
    EXPECT_EQ(bad, "engine: update download: the download's sha256 x is not the sums' y\n");
    EXPECT_EQ(s.status, "error");
    // A failure records the given unix seconds and instant, as a failed check does.
    EXPECT_EQ(s.checked_unix, 6u);
    EXPECT_EQ(s.last_failure, now);
}

}  // namespace
}  // namespace orv::engine
