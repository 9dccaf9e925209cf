/*
 * Makes keys and signatures with the ssh-keygen tool for tests, keeping every file in the one
 * folder given to the constructor. run starts the tool and turns a start failure, or a non-zero
 * exit, into an exception that carries the tool's stderr.
 */
#include "testing/release_signing.hpp"

#include <stdexcept>

#include "platform/process.hpp"
#include "testing/support.hpp"

namespace orv::testing {

namespace {

void run(const std::vector<std::string>& argv) {
    auto r = platform::run_process(argv);
    if (!r) throw std::runtime_error("cannot start " + argv[0]);
    if (r->exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r->err);
}

}  // namespace

ReleaseSigner::ReleaseSigner(std::filesystem::path folder) : folder_(std::move(folder)) {
    // ssh-keygen refuses a private key file that others may read; a checkout does not keep modes.
    release_key_ = folder_ / "release_key";
    std::filesystem::copy_file(source_path("engine/testdata/release_test_key"), release_key_,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(release_key_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::filesystem::path ReleaseSigner::make_key(const std::string& name, const std::string& type,
                                              const std::vector<std::string>& extra) {
    const auto path = folder_ / name;
    // -N "" gives the key an empty passphrase so that no prompt is needed; extra options follow
    // the fixed ones.
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    run(argv);
    return path;
}

std::string ReleaseSigner::sign(const std::string& message, const std::filesystem::path& key,
                                const std::string& name_space, const std::vector<std::string>& extra) {
    // Each call writes a new numbered file, so an earlier signature is never overwritten.
    const auto file = folder_ / ("signed-" + std::to_string(++files_));
    write_file(file, message);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-Y", "sign", "-f", key.string(), "-n", name_space};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The file to sign goes last, after any extra options; ssh-keygen writes the signature beside
    // it with .sig added to the name.
    argv.push_back(file.string());
    run(argv);
    return read_file(file.string() + ".sig");
}

}  // namespace orv::testing
