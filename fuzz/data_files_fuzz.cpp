// The engine's documents in its data folder (settings, watch, history, sites, the history scan's
// kept heads) as a user, another program or a damaged disk may leave them: the first byte picks the
// file, the rest is its text. What reads saves to a text that reads and saves to the same text
// again.
#include <fstream>

#include "engine/chain/kept_heads.hpp"
#include "engine/data/data_files.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/atomic_file.hpp"

namespace {

using namespace orv;
namespace fs = std::filesystem;

fs::path fresh(std::string_view name) {
    fs::path dir = fuzz::scratch_dir() / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// read(dir) -> save(a) -> text; read(a) -> save(b) -> the same text.
template <class Read, class Save>
void round_trip(std::string_view file, const fs::path& dir, Read read, Save save) {
    auto first = read(dir);
    // A file that does not read is set aside and the defaults are used: nothing to write back.
    // (Saving syncs to disk, the slow part of a run, so it is done only when there is something.)
    if (!fs::exists(dir / file)) return;
    const fs::path a = fresh("a"), b = fresh("b");
    if (!save(a, first)) return;
    const std::string text_a = slurp(a / file);
    auto second = read(a);
    ORV_FUZZ_CHECK(save(b, second));
    ORV_FUZZ_CHECK(slurp(b / file) == text_a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const fs::path dir = fresh("in");
    const unsigned pick = data[0] % 5;
    const std::string_view names[] = {engine::kSettingsFile, engine::kWatchFile, engine::kHistoryFile,
                                      engine::kSitesFile, engine::kKeptHeadsFile};
    const std::string_view file = names[pick];
    {
        std::ofstream out(dir / file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    switch (pick) {
    case 0:
        round_trip(file, dir, engine::read_settings, [](const fs::path& d, const engine::Settings& s) {
            return engine::save_settings(d, s).has_value();
        });
        break;
    case 1:
        round_trip(file, dir, engine::read_watch_file,
                   [](const fs::path& d, const std::optional<engine::WatchFile>& w) {
                       return w && engine::save_watch_file(d, *w).has_value();
                   });
        break;
    case 2:
        round_trip(file, dir, [](const fs::path& d) { return engine::read_history(d); },
                   [](const fs::path& d, const std::vector<engine::Sent>& h) {
            return engine::save_history(d, h).has_value();
        });
        break;
    case 3:
        round_trip(file, dir, engine::read_sites, [](const fs::path& d, const std::vector<engine::Site>& s) {
            return engine::save_sites(d, s).has_value();
        });
        break;
    default:
        round_trip(file, dir, [](const fs::path& d) { return engine::read_kept_heads(d); },
                   [](const fs::path& d, const std::optional<engine::KeptHeads>& k) {
                       return k && platform::replace_file(d / engine::kKeptHeadsFile, engine::encode_kept_heads(*k), 0600)
                                       .has_value();
                   });
        break;
    }
    return 0;
}
