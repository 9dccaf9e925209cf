#include "engine/startup.hpp"

#include "engine/send/turns.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/chain/hex.hpp"
#include "core/crypto/random.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/chain/kept_heads.hpp"
#include "engine/data/data_files.hpp"
#include "engine/data/signed_bytes.hpp"
#include "engine/data/unsaved.hpp"
#include "engine/http/router.hpp"
#include "engine/send/turns.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "engine/threads.hpp"
#include "engine/update/update_thread.hpp"
#include "platform/atomic_file.hpp"
#include "platform/listener.hpp"
#include "platform/peer_user.hpp"
#include "platform/stream_socket.hpp"
#include "platform/system.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

std::optional<std::string> arg_value(const Args& args, std::string_view option) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != option) continue;
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

bool has_arg(const Args& args, std::string_view option) {
    for (const std::string& a : args)
        if (a == option) return true;
    return false;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) { return platform::environment_utf8(name); }

fs::path default_data_dir() {
    if (auto d = unicode_env("ORVANE_WALLET_DATA")) return path_from_utf8(*d);
    const fs::path base = path_from_utf8(unicode_env("HOME").value_or("."));
    return base / ".orvane-wallet";
}

// The signer beside our own program, or found on PATH when our program's folder is unknown.
fs::path default_signer_path() {
    const auto self = platform::executable_path();
    if (!self || !self->has_parent_path()) return "orvane-signer";
    return self->parent_path() / "orvane-signer";
}

// Creates the folder and its missing parents; the folder itself only for us, also one that was
// already there (made by hand or by a script with the shell's umask, or on Windows with access
// rules passed on from a folder open to every user). A folder another user owns or others can
// write to is refused, as it is: the failure's words when it is.
Result<std::optional<std::string>> make_data_dir(const fs::path& dir) {
    if (dir.empty()) return std::nullopt;  // the working folder
    std::error_code ec;
    if (!fs::is_directory(dir, ec) && dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return fail(CoreError::os_error(ec.value()));
    }
    auto made = platform::make_private_folder(dir);
    if (!made) return fail(std::move(made.error()));
    const std::string name = lossy_utf8(path_to_utf8(dir));
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(made->mode));
    switch (made->privacy) {
    case platform::FolderPrivacy::owned_by_another: return fill(startup_text::data_dir_not_ours, {name});
    case platform::FolderPrivacy::open_to_others: return fill(startup_text::data_dir_open, {name, mode});
    case platform::FolderPrivacy::owner_only: break;
    }
    return std::nullopt;
}

// Writes all of it to standard output at once; the failure's words when it cannot.
std::optional<std::string> write_stdout(std::string_view text) {
    if (auto w = platform::write_all(1, text); !w) return os_error_words(w.error());
    return std::nullopt;
}

// Opens the page in the default browser without waiting for it; its output goes to our standard
// error, since our standard output carries only the hand-over lines.
void open_browser(const fs::path& page) {
    if (auto opened = platform::open_page_in_browser(page); !opened)
        std::fputs(fill(startup_text::no_browser, {os_error_words(opened.error())}).c_str(), stderr);
}

// A page in the private data folder that sends the browser on to the wallet's page. The browser
// is opened on this file, so the page's token never shows in a process's arguments, which every
// local user can read.
std::string open_page_html(const std::string& url) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"referrer\" content=\"no-referrer\">"
           "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"
           "<title>Orvane Wallet</title></head>\n<body><p><a href=\"" + url +
           "\">Open Orvane Wallet</a></p></body></html>\n";
}

StartupFailure failure(std::string_view message, std::string details) { return {std::string(message), std::move(details)}; }

// Why the page's port could not be bound: a port another program holds is named with the way out;
// any other failure as the system gave it.
std::string page_port_failure(const CoreError& error, std::uint16_t port) {
    if (port != 0 && error.kind == ErrorKind::Io && error.io.code == EADDRINUSE)
        return fill(startup_text::page_port_in_use, {std::to_string(port)});
    return debug_error(error);
}

}  // namespace

std::string random_token() {
    std::uint8_t bytes[16];
    random_bytes(bytes);
    return std::string(drop_hex_prefix(hex_encode(bytes)));
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        while (len <= 4 && i + len <= bytes.size() && !is_valid_utf8(bytes.substr(i, len))) ++len;
        if (len <= 4 && i + len <= bytes.size()) {
            out += bytes.substr(i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

EngineOptions read_options(const Args& args) {
    EngineOptions o;
    o.data_dir = arg_value(args, "--data-dir").transform([](std::string d) { return path_from_utf8(d); }).value_or(default_data_dir());
    if (auto ui = arg_value(args, "--ui")) o.ui_dir = path_from_utf8(*ui);
    o.signer = arg_value(args, "--signer").transform([](std::string s) { return path_from_utf8(s); }).value_or(default_signer_path());
    o.port = arg_value(args, "--port").and_then([](const std::string& p) { return parse_port(p); }).value_or(0);
    o.bridge_port = arg_value(args, "--bridge-port")
                        .and_then([](const std::string& p) { return parse_port(p); })
                        .value_or(default_bridge_port);
    o.light_kdf = unicode_env("ORVANE_SIGNER_LIGHT_KDF").has_value();
    o.rpc = arg_value(args, "--rpc");
    o.exit_with_parent = has_arg(args, "--exit-with-parent");
    o.open_browser = has_arg(args, "--open");
    if (auto u = unicode_env("ORVANE_WALLET_URL_FILE"); u && !u->empty()) o.url_file = path_from_utf8(*u);
    return o;
}

StartupFailure run_engine(const EngineOptions& o) {
    // A reader that went away must give us a failed write, not end us.
    platform::use_raw_standard_streams();
    // The desktop's usual soft bound (1024) would leave the ports a few hundred connections: with
    // many slow ones the next site's call would wait in the listen backlog.
    platform::raise_descriptor_limit();
    auto made = make_data_dir(o.data_dir);
    if (!made) return failure(startup_text::data_dir, debug_error(made.error()));
    if (*made) return failure(startup_text::data_dir, std::move(**made));
    // Two engines on one data folder would overwrite each other's files and share one vault: the
    // folder's lock is held for the engine's whole life (the system drops it when we end).
    const auto locked = platform::hold_lock_file(o.data_dir / "engine.lock");
    if (!locked) return failure(startup_text::data_dir, os_error_words(locked.error()));
    if (!*locked) return failure(startup_text::data_dir, std::string(startup_text::data_dir_in_use));
    // Made before anything that ends the process, so that every way out writes once more what a
    // failed save kept.
    auto files = std::make_shared<DataFileWriter>();
    if (o.exit_with_parent) {
        if (auto w = spawn_detached([files] { watch_host_stdin(files); }); !w)
            return failure(startup_text::spawn, debug_error(w.error()));
    }
    if (platform::catch_end_requests()) {
        if (auto w = spawn_detached([files] { watch_end_requests(files); }); !w)
            return failure(startup_text::spawn, debug_error(w.error()));
    }

    // Read before anything is saved: what the last run lost is told on the page.
    std::optional<Unsaved> unsaved = take_unsaved(o.data_dir);
    Settings settings = read_settings(o.data_dir);
    if (o.rpc) {
        settings.rpc = *o.rpc;
        settings.rpc_named = true;
    }
    EngineState state = initial_engine_state(o.data_dir, std::move(settings));
    state.files = files;
    state.unsaved_at_exit = std::move(unsaved);
    // The page tells the person when a saved node would not be the one read.
    if (auto env = unicode_env("ORVANE_WALLET_RPC"); env && !env->empty())
        state.node_decided_by = NodeDecidedBy::Environment;
    else if (o.rpc)
        state.node_decided_by = NodeDecidedBy::Option;
    state.watch = read_watch_file(o.data_dir);
    std::vector<Sent> taken_back;
    HistoryDamage damage;
    state.history = read_history(o.data_dir, &state.lost_bytes, &taken_back, &damage);
    state.data_aside = damage.aside;
    take_back_read(state, std::move(taken_back));
    // A file that did not read whole may have held what a signed-bytes file is all that is left of.
    if (damage.partial) files->keep_bytes_files();
    else remove_unfollowed_bytes(o.data_dir, history_file_records(state));
    // A journal another program holds is read once it is let go; meanwhile nothing is sent, and
    // nothing is written into it.
    if (damage.journal_held) {
        files->hold_journal();
        std::fprintf(stderr, "engine: %s\n", std::string(mark_text::journal_held).c_str());
    }
    // Payments recorded only in the journal (the last run ended before it folded them in), or read
    // back from the previous version and the bytes, go into history.json now; written twice, so that
    // the previous version kept beside it holds them too and the journal can be emptied.
    const auto journal_to_fold = [&] { return !damage.journal_held && history_journal_has_records(o.data_dir); };
    for (int pass = 0; pass < 2 && (journal_to_fold() || (pass == 0 && !damage.aside.empty())); ++pass)
        (void)write_staged(stage_file(state, DataFile::history));
    state.sites = read_sites(o.data_dir);
    auto signer = start_signer(o.signer, o.light_kdf);
    if (!signer) return failure(startup_text::signer_process, debug_error(signer.error()));
    state.signer = std::move(*signer);
    state.ui_dir = o.ui_dir;
    state.bridge_port = o.bridge_port;

    // From here a failure drops the state, and with it the signer child, before the report.
    const std::string vault_path = path_to_utf8(o.data_dir / "vault.json");
    if (!is_valid_utf8(vault_path)) return failure(startup_text::open_vault, std::string(startup_text::not_unicode));
    if (auto opened = signer_call(state.signer, "open", json::Value{{"path", vault_path}}); !opened)
        return failure(startup_text::open_vault, debug_error(opened.error()));
    if (auto status = refresh_signer_status(state); !status)
        return failure(startup_text::signer_status, debug_error(status.error()));

    choose_endpoint(state);
    // The chain as the last run read it, once the wallet is known: the first refresh compares its
    // heads with the node, and a block replaced meanwhile takes the scan's rows with it.
    state.history_scan = read_scan_file(o.data_dir);
    state.saved_heads = read_kept_heads(o.data_dir, &state.data_aside, &state.heads_file_held);
    if (state.heads_file_held)
        std::fprintf(stderr, "engine: %s is open in another program; the wallet reads it again at the next refresh\n",
                     std::string(kKeptHeadsFile).c_str());
    (void)save_settings(state.data_dir, state.settings);
    state.update.auto_download = state.settings.auto_update;
    // A relative data folder (the default one without HOME is) would be read by the host from its
    // own working folder, which need not be ours: the host gets the full path.
    std::error_code ec;
    fs::path biometric_file = o.data_dir / "biometric.json";
    if (o.data_dir.is_relative()) {
        if (auto full = fs::absolute(o.data_dir, ec); !ec) biometric_file = full.lexically_normal() / "biometric.json";
    }
    state.biometric.enrolled = fs::exists(fs::symlink_status(biometric_file, ec));
    state.biometric.idle_lock_min = state.settings.idle_lock_min;
    state.biometric.idle_lock = state.settings.idle_lock_min != 0;

    state.host_token = random_token();
    const std::string host_line =
        "HOST " + json::write_compact(json::Value{{"biometric_file", lossy_utf8(path_to_utf8(biometric_file))},
                                                  {"token", state.host_token}}) + "\n";
    const std::string page_token = random_token();
    std::string page_key = random_token();
    auto shared = std::make_shared<SharedState>(std::move(state));
    // The first reading of the node, by the refresher's own road. The payments it finds missing wait
    // for their worker, started once the page is served: no broadcast holds the start.
    refresh_chain(*shared);

    // Both ports serve only the user's own programs; where that cannot be checked, it is said.
    if (platform::peer_owners_unchecked()) std::fputs(fill(startup_text::owners_unchecked, {}).c_str(), stderr);
    if (auto r = spawn_detached([shared] { run_refresher(shared); }); !r)
        return failure(startup_text::spawn, debug_error(r.error()));
    if (auto r = spawn_detached([shared] { run_update_checker(shared); }); !r)
        return failure(startup_text::spawn, debug_error(r.error()));
    if (auto r = spawn_detached([shared, port = o.bridge_port] { run_bridge_listener(shared, port); }); !r)
        return failure(startup_text::spawn, debug_error(r.error()));
    if (auto r = spawn_detached([shared] { run_idle_lock(shared); }); !r)
        return failure(startup_text::spawn, debug_error(r.error()));
    auto listener = platform::LoopbackListener::bind(o.port);
    if (!listener) return failure(startup_text::serve, page_port_failure(listener.error(), o.port));
    auto handler = std::make_shared<PageHandler>(page_prefix(page_token), std::move(page_key), shared, listener->port());

    const std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) + page_prefix(page_token);
    const std::string engine_object = json::write_compact(json::Value{{"pid", platform::process_id()}, {"url", url}});
    // Written before the hand-over, so a host that falls back to the browser finds it at once.
    const fs::path open_file = o.data_dir / "open.html";
    const bool open_file_written = platform::replace_file(open_file, open_page_html(url), 0600).has_value();
    if (auto e = write_stdout("ENGINE " + engine_object + "\n")) return failure(startup_text::printing, *e);
    // Whoever reads the URL file can use the whole API: only we may read it.
    if (o.url_file) (void)platform::replace_file(*o.url_file, engine_object, 0600);
    if (auto e = write_stdout(host_line)) return failure(startup_text::printing, *e);
    if (o.open_browser && open_file_written) open_browser(open_file);
    else if (o.open_browser) std::fputs(fill(startup_text::no_browser, {"the open file could not be written"}).c_str(), stderr);
    std::fflush(stdout);
    if (auto r = spawn_detached([resends = shared->resends()] { run_resender(resends); }); !r)
        return failure(startup_text::spawn, debug_error(r.error()));

    serve_forever(*listener, handler, page_port_limits());
}

}  // namespace orv::engine
