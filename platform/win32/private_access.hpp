// Who may open what the wallet keeps. On Linux a folder made with mode 0700 and a file with 0600;
// here an explicit, protected access list that names only the user running the wallet, SYSTEM
// and the Administrators. It is given when the folder or file is made, never left to what the
// folder above passes on (C:\Orvane passes read access to every signed-in user), and a data
// folder that was already there is set too.
#pragma once

#include <windows.h>

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "core/error.hpp"

namespace orv::platform {

enum class ObjectKind { file, folder };

// The security attributes a new file or folder is made with.
class CreationAccess {
public:
    // The user's, SYSTEM's and the Administrators' alone; a folder passes the same on to what is
    // made in it.
    static Result<CreationAccess> owner_only(ObjectKind kind);
    // What a file made with Linux's `mode` gets: owner-only when the mode gives the group and
    // others nothing, else what its folder passes on.
    static Result<CreationAccess> for_mode(mode_t mode);

    // For CreateFileW and CreateDirectoryW; none when the folder's rules are to be taken.
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }
    PSECURITY_DESCRIPTOR descriptor() const { return descriptor_.get(); }

private:
    struct LocalFreeDeleter {
        void operator()(void* p) const { LocalFree(p); }
    };
    std::unique_ptr<void, LocalFreeDeleter> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

// Sets the owner-only access list on an existing file or folder (a folder's files that take
// their rules from it follow).
Status set_owner_only(const std::filesystem::path& p, ObjectKind kind);

}  // namespace orv::platform
