#include "platform/win32/private_access.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/win32/long_path.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

namespace {

// The user this process runs as, in the string form the access list's text takes.
Result<std::wstring> own_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(last_win32_error());
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return fail(last_win32_error());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return fail(last_win32_error());
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

}  // namespace

Result<CreationAccess> CreationAccess::owner_only(ObjectKind kind) {
    auto user = own_user_sid();
    if (!user) return fail(std::move(user.error()));
    // "P": protected, so nothing from the folder above is added; full access for the user, SYSTEM
    // ("SY") and the Administrators ("BA"), passed on to files ("OI") and folders ("CI") within.
    const std::wstring flags = kind == ObjectKind::folder ? L"OICI" : L"";
    std::wstring text = L"D:P";
    for (const std::wstring& who : {*user, std::wstring(L"SY"), std::wstring(L"BA")})
        text += L"(A;" + flags + L";FA;;;" + who + L")";
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &made, nullptr))
        return fail(last_win32_error());
    CreationAccess access;
    access.descriptor_.reset(made);
    access.attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), made, FALSE};
    return access;
}

Result<CreationAccess> CreationAccess::for_mode(mode_t mode) {
    if ((mode & 077) == 0) return owner_only(ObjectKind::file);
    return CreationAccess();
}

Status set_owner_only(const std::filesystem::path& p, ObjectKind kind) {
    auto access = CreationAccess::owner_only(kind);
    if (!access) return fail(std::move(access.error()));
    // By name, which on Windows also hands the list on to what the folder holds that takes its
    // rules from it (files made before, when the folder let others in).
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(access->descriptor(), &present, &dacl, &defaulted)) return fail(last_win32_error());
    std::wstring name = extended_path(p);
    const DWORD e = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
    if (e != ERROR_SUCCESS) return fail(win32_error(e));
    // Then the same descriptor on the object itself (protected by its own flag): the one call
    // that wine, which keeps no lists, turns into the file's mode.
    UniqueHandle object(CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!object || !SetKernelObjectSecurity(object.get(), DACL_SECURITY_INFORMATION, access->descriptor()))
        return fail(last_win32_error());
    return {};
}

}  // namespace orv::platform
