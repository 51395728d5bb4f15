// The engine's folder under its protected DACL, and files of other owners.
#include "platform/engine_folder.h"

#include <string>

#include <gtest/gtest.h>

#include "support/win32_scratch.h"

#include <aclapi.h>
#include <sddl.h>

namespace Halvo::Platform {
namespace {

// The file `path` created with the security descriptor `sddl`; false when
// the system refused it.
bool CreateWithSecurity(const std::filesystem::path& path, const wchar_t* sddl) {
    // The conversion allocates the descriptor, so it is released with LocalFree. That happens
    // right after CreateFileW, before the handle is judged, so that success and refusal both free
    // it.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // CREATE_NEW matters: a security descriptor is applied only to a file being created, and an
    // existing file would keep its own owner.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
    ::LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(file);
    return true;
}

// The owner in SDDL form, such as O:WD for Everyone, read back from the file itself. An empty
// string means that it could not be read, which matches no owner.
std::wstring OwnerSddl(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return L"";
    LPWSTR text = nullptr;
    std::wstring out;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                               OWNER_SECURITY_INFORMATION, &text, nullptr)) {
        // Copied out first, because the text belongs to the system call and is freed on the next
        // line.
        out = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return out;
}

// ForeignOwner answers with a reason, or with nothing when the owner is accepted. The
// value_or("believed") turns the empty answer into a text, so that a failed check prints the
// reason.
TEST(Win32EngineFolderTest, FilesOfAnotherOwnerAreNotBelieved) {
    const Testing::ScratchFolder scratch;
    const auto own = scratch.Write("own.json", "{}");
    EXPECT_EQ(ForeignOwner(own).value_or("believed"), "believed");
    // A file that does not exist is no foreign file either.
    EXPECT_EQ(ForeignOwner(scratch.Path() / "missing.json").value_or("believed"), "believed");
    // Everyone (WD) stands for another user.
    const auto planted = scratch.Path() / "planted.json";
    ASSERT_TRUE(CreateWithSecurity(planted, L"O:WDD:(A;;GA;;;WD)"));
    // Creation can succeed and still leave a different owner, so the owner is read back before
    // anything is concluded from it.
    if (OwnerSddl(planted) != L"O:WD") GTEST_SKIP() << "the system did not give the file another owner";
    const auto refusal = ForeignOwner(planted);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("it is owned by "), std::string::npos) << *refusal;
}

TEST(Win32EngineFolderTest, TheEngineFolderGetsAProtectedDacl) {
    const Testing::ScratchFolder scratch;
    const auto folder = scratch.Path() / "ProgramData" / "Halvo";
    // Both ProgramData and Halvo are absent here, so the call has to make the parent as well.
    ASSERT_FALSE(CreateEngineFolder(folder));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Found again (with its DACL or Wine's view of it): still no error.
    EXPECT_FALSE(CreateEngineFolder(folder));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                       DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring sddl = text;
    ::LocalFree(text);
    ::LocalFree(descriptor);
    // Only Wine is excused. On Windows a missing flag goes on to the checks below and fails them.
    if ((control & SE_DACL_PROTECTED) == 0 && Testing::RunsOnWine())
        GTEST_SKIP() << "Wine keeps a folder's DACL as permission bits only (read back: "
                     << std::string(sddl.begin(), sddl.end()) << ")";
    // A protected DACL takes no inherited entries from the parent folder.
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    // OICI passes the entry on to files and subfolders made inside later.
    EXPECT_NE(sddl.find(L"(A;OICI;FA;;;SY)"), std::wstring::npos);
    EXPECT_NE(sddl.find(L"(A;OICI;0x1200a9;;;BU)"), std::wstring::npos);
    // No entry may name Everyone.
    EXPECT_EQ(sddl.find(L";;;WD)"), std::wstring::npos);
}

}  // namespace
}  // namespace Halvo::Platform
