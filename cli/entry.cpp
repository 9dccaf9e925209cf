// The frame around the commands: parse, dispatch, and the one failure line.
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/streams.hpp"
#include "platform/system.hpp"

namespace orv::cli {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Every body but receipts ends with status 0 when it succeeds.
Result<int> done(Status s) {
    if (!s) return fail(std::move(s.error()));
    return 0;
}

constexpr int error_fd = 2;

void write_ignoring_failure(int fd, std::string_view text) { (void)platform::write_all(fd, text); }

// A node failure keeps the node client's words ("eth_chainId: Couldn't connect to server"); when no
// connection reached the node, the way out follows them in the same line.
// Changed in place: the Windows compiler warns of a moved Result<int> it cannot follow.
void add_node_hint(Result<int>& out, const rpc::RpcClient& client) {
    if (!out && out.error().kind == ErrorKind::Rpc && client.last_unreached())
        out.error().text += "; " + fill(text::node_absent, {client.url()});
}

}  // namespace

Result<int> run_command(Cli cli) {
    rpc::RpcClient client = rpc::new_rpc_client(cli.rpc);
    auto out = std::visit(
        Overloaded{
            [&](const Create& c) { return done(run_create(cli, c)); },
            [&](const Import& c) { return done(run_import(cli, c)); },
            [&](const ShowAddress&) { return done(run_address(cli)); },
            [&](const Derive& c) { return done(run_derive(c)); },
            [&](const Prepare& c) { return done(run_prepare(client, c)); },
            [&](const Sign& c) { return done(run_sign(cli, c)); },
            [&](const Broadcast&) { return done(run_broadcast(client)); },
            [&](const Send& c) { return done(run_send(cli, client, c)); },
            [&](const Simulate& c) { return done(run_simulate(client, c)); },
            [&](const Settlement& c) { return done(run_settlement(client, c)); },
            [&](const SignHash& c) { return done(run_sign_hash(cli, c)); },
            [&](const SignTx& c) { return done(run_sign_tx(cli, c)); },
            [&](const Chain&) { return done(run_chain(client)); },
            [&](const Bond& c) { return done(run_bond(cli, client, c)); },
            [&](const SetSigner& c) { return done(run_set_signer(cli, client, c)); },
            [&](const SetExit& c) { return done(run_set_exit(cli, client, c)); },
            [&](const Claim& c) { return done(run_claim(cli, client, c)); },
            [&](const Identity& c) { return done(run_identity(c)); },
            [&](const SigningKey& c) { return done(run_signing_key(c)); },
            [&](const Draw& c) { return done(run_draw(client, c)); },
            [&](const Receipts& c) { return run_receipts(c); },
        },
        cli.command);
    add_node_hint(out, client);
    return out;
}

int cli_main(int argc, char** argv) {
    // A closed output pipe then fails the write that meets it, and the run ends with status 1
    // instead of being killed half-way. Arguments are read as UTF-8 on every system.
    platform::use_raw_standard_streams();
    const std::vector<std::string> args = platform::command_line_utf8(argc, argv);
    auto parsed = parse_cli(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_ignoring_failure(error_fd, exit->err);
        if (!exit->out.empty() && !print_out(exit->out)) return 1;
        return exit->status;
    }
    auto status = run_command(std::move(std::get<Cli>(parsed)));
    if (status) return *status;
    write_ignoring_failure(error_fd, "orvane-wallet: " + format_error(status.error()) + "\n");
    return 1;
}

}  // namespace orv::cli
