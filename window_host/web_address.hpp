// Which addresses the web view may show. The window is privileged (it can ask for user
// verification and the sealed password), so only the engine's own page loads in it; other web
// addresses go to the default browser and everything else goes nowhere.
#pragma once

#include <string>
#include <string_view>

namespace orv::host {

enum class AddressKind {
    engine_page,  // the engine's origin with a path under its page folder
    web,          // another http or https address
    other,        // any other scheme, or text that is no clean address
};

// `engine_url` is the page folder of the ENGINE line (http://127.0.0.1:<port>/t/<token>/); while
// it is empty or not such an address, nothing is the engine's page.
AddressKind classify_address(std::string_view uri, std::string_view engine_url);

// A page message's source: the engine's page, or exactly the engine's origin.
bool is_engine_source(std::string_view source, std::string_view engine_url);

// The file address of the page the engine writes beside the sealed file ("open.html"), which sends a
// browser on to the wallet's page: the browser is opened on it so that the page's token never shows
// in a process's arguments. Empty when the sealed file's path names no folder.
std::string open_file_address(std::string_view sealed_file_path);

}  // namespace orv::host
