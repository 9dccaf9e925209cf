// The frame around the commands: parse, dispatch, and the one failure line.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/streams.hpp"

namespace orv::cli {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The authority commands come with the next part of the tool.
Status not_built(std::string_view name) { return fail(CoreError::input(fill(text::not_built, {name}))); }

void write_ignoring_failure(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Status run_command(Cli cli) {
    rpc::RpcClient client = rpc::new_rpc_client(cli.rpc);
    return std::visit(
        Overloaded{
            [&](const Create& c) { return run_create(cli, c); },
            [&](const Import& c) { return run_import(cli, c); },
            [&](const ShowAddress&) { return run_address(cli); },
            [&](const Derive& c) { return run_derive(c); },
            [&](const Prepare& c) { return run_prepare(client, c); },
            [&](const Sign& c) { return run_sign(cli, c); },
            [&](const Broadcast&) { return run_broadcast(client); },
            [&](const Send& c) { return run_send(cli, client, c); },
            [&](const Simulate& c) { return run_simulate(client, c); },
            [&](const Settlement& c) { return run_settlement(client, c); },
            [&](const SignHash& c) { return run_sign_hash(cli, c); },
            [&](const SignTx& c) { return run_sign_tx(cli, c); },
            [&](const Chain&) { return run_chain(client); },
            [&](const Bond&) { return not_built("bond"); },
            [&](const SetSigner&) { return not_built("set-signer"); },
            [&](const SetExit&) { return not_built("set-exit"); },
            [&](const Claim&) { return not_built("claim"); },
            [&](const Identity&) { return not_built("identity"); },
            [&](const SigningKey&) { return not_built("signing-key"); },
            [&](const Draw&) { return not_built("draw"); },
            [&](const Receipts&) { return not_built("receipts"); },
        },
        cli.command);
}

int cli_main(int argc, char** argv) {
    // A closed output pipe then fails the write that meets it, and the run ends with status 1
    // instead of being killed half-way.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_cli(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_ignoring_failure(STDERR_FILENO, exit->err);
        if (!exit->out.empty() && !print_out(exit->out)) return 1;
        return exit->status;
    }
    auto done = run_command(std::move(std::get<Cli>(parsed)));
    if (done) return 0;
    write_ignoring_failure(STDERR_FILENO, "orvane-wallet: " + format_error(done.error()) + "\n");
    return 1;
}

}  // namespace orv::cli
