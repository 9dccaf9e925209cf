// The page server's file names, as they come from a request path: a name is answered only with a
// file inside the ui folder, never with the file beside it, through a link that leads out or
// through any other trick of the name.
#include <fstream>

#include "engine/http/page_files.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "outside the ui folder";

struct Tree {
    fs::path ui;
    Tree() {
        const fs::path root = orv::fuzz::scratch_dir();
        ui = root / "ui";
        fs::create_directories(ui / "css");
        write(root / "secret.txt", kOutside);
        write(ui / "index.html", "<p>index</p>");
        write(ui / "app.js", "app()");
        write(ui / "css" / "page.css", "p{}");
        fs::create_symlink(root / "secret.txt", ui / "link.txt");
        fs::create_directory_symlink(root, ui / "up");
    }
    static void write(const fs::path& p, std::string_view text) {
        std::ofstream(p, std::ios::binary) << text;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    const std::string_view name = orv::fuzz::as_text(data, size);
    const auto response = orv::engine::serve_page_file(tree.ui, name);
    (void)orv::engine::page_content_type(name);
    if (response.status == 200) {
        ORV_FUZZ_CHECK(response.body != kOutside);
        ORV_FUZZ_CHECK(response.body.find(kOutside) == std::string::npos);
    } else {
        ORV_FUZZ_CHECK(response.status == 404);
    }
    return 0;
}
