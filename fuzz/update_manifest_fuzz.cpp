// What the release host sends before any signature is trusted: the manifest (latest.json), the
// version's sums list, the directory and version texts. A directory that passes its check leads
// to URLs below the release root only (a "." segment names the same folder and may stay); a
// chosen package has a plain name; no two versions are each newer than the other. Two-part
// inputs are split at their first NUL.
#include "engine/update/update_manifest.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view text = fuzz::as_text(data, size);
    const std::string_view base = "https://releases.example/wallet";
    if (auto latest = engine::read_latest_json(text)) {
        if (engine::check_version_directory(latest->directory)) {
            const std::string url = engine::sums_url(base, latest->directory);
            ORV_FUZZ_CHECK(url.rfind(engine::release_root(base) + "/", 0) == 0);
            ORV_FUZZ_CHECK(url.find("/../") == std::string::npos);
        }
    }
    const auto [first, second] = fuzz::split_at_nul(text);
    if (auto found = engine::choose_package(first, second)) {
        ORV_FUZZ_CHECK(engine::is_plain_package_name(found->name));
        ORV_FUZZ_CHECK(found->name.find('/') == std::string::npos);
    }
    if (engine::check_version_directory(first)) {
        const std::string dir = engine::version_directory(first);
        ORV_FUZZ_CHECK(dir.find("..") == std::string::npos);
        const std::string url = engine::package_url(base, first, "p.zip");
        ORV_FUZZ_CHECK(url.rfind(engine::release_root(base) + "/", 0) == 0);
    }
    ORV_FUZZ_CHECK(!(engine::compare_versions(first, second) && engine::compare_versions(second, first)));
    ORV_FUZZ_CHECK(!engine::compare_versions(first, first));
    if (engine::is_plain_package_name(first)) ORV_FUZZ_CHECK(first.find("..") == std::string_view::npos);
    (void)engine::release_root(first);
    return 0;
}
