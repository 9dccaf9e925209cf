// Release files signed the way the release process signs them: OpenSSH's ssh-keygen, run by the
// test in a temporary folder, with the test release key kept in engine/testdata or with keys it
// makes on the spot.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::testing {

class ReleaseSigner {
public:
    // Keys and signed files live in `folder`.
    explicit ReleaseSigner(std::filesystem::path folder);

    // The test release key (the one the test build trusts), as a private key file ssh-keygen uses.
    const std::filesystem::path& release_key() const { return release_key_; }
    // A new key made with `ssh-keygen -t {type}` (plus `extra` options), without a passphrase.
    std::filesystem::path make_key(const std::string& name, const std::string& type,
                                   const std::vector<std::string>& extra = {});
    // The armoured signature text of `ssh-keygen -Y sign` over the message's bytes.
    std::string sign(const std::string& message, const std::filesystem::path& key,
                     const std::string& name_space = "orvane-release", const std::vector<std::string>& extra = {});
    std::string sign(const std::string& message) { return sign(message, release_key_); }

private:
    std::filesystem::path folder_;
    std::filesystem::path release_key_;
    int files_ = 0;
};

}  // namespace orv::testing
