// What the engine started by a test says and serves, the same on every system: its hand-over
// lines, what it wrote on standard error and the page's address.
#include <stdexcept>

#include "testing/engine_process.hpp"

namespace orv::testing {

// Any exception from reading the error file gives an empty string, so the messages in
// read_hand_over that append this text cannot fail here for a second reason.
std::string EngineProcess::stderr_text() const {
    try {
        return read_file(dir_->path() / "stderr");
    } catch (const std::exception&) {
        return {};
    }
}

void EngineProcess::read_hand_over() {
    // Each call consumes exactly one line, so ENGINE must come first and HOST second; a line that
    // is missing, late or lacks the word followed by a space throws with the engine's standard
    // error attached.
    auto object_after = [this](const std::string& word) {
        const auto line = read_line();
        if (!line || !line->starts_with(word + " "))
            throw std::runtime_error("no " + word + " line; the engine said: " + stderr_text());
        // The JSON begins right after the word and its one space: for "HOST {...}" parsing starts
        // at index 5.
        auto v = json::parse(line->substr(word.size() + 1));
        if (!v) throw std::runtime_error("the " + word + " line is not JSON: " + *line);
        return *v;
    };
    engine_ = object_after("ENGINE");
    host_ = object_after("HOST");
}

std::string EngineProcess::url() const { return engine_.at("url").get<std::string>(); }

std::uint16_t EngineProcess::port() const {
    const std::string u = url();
    const auto colon = u.find(':', 7);
    return static_cast<std::uint16_t>(std::stoi(u.substr(colon + 1)));
}

std::string EngineProcess::page_path() const {
    const std::string u = url();
    // The first slash from index 7 starts the path: "/t/x/" for the same URL.
    return u.substr(u.find('/', 7));
}

std::string EngineProcess::host_token() const { return host_.at("token").get<std::string>(); }

HttpAnswer EngineProcess::page(const std::string& method, const std::string& path, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) const {
    // The relative path is appended to the page path, e.g. "/t/x/" + "api/state".
    return http_request(port(), method, page_path() + path, body, headers);
}

}  // namespace orv::testing
