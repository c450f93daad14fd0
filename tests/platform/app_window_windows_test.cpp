#include "backend/platform/app_window.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scoped_variable.hpp"
#include "tests/support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using wandrel::platform::edge_program;

constexpr const wchar_t* EDGE_APP_PATH =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

fs::path put_edge(const fs::path& folder) {
    const fs::path edge = folder / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    fs::create_directories(edge.parent_path());
    std::ofstream(edge) << "MZ";
    return edge;
}

// This user's App Paths entry for Edge, for the length of a scope.
class RegisteredEdge {
  public:
    explicit RegisteredEdge(const std::wstring& value) {
        HKEY key = nullptr;
        ok_ = ::RegCreateKeyExW(HKEY_CURRENT_USER, EDGE_APP_PATH, 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &key, nullptr) == ERROR_SUCCESS &&
              ::RegSetValueExW(
                  key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        if (key)
            ::RegCloseKey(key);
    }
    ~RegisteredEdge() { ::RegDeleteTreeW(HKEY_CURRENT_USER, EDGE_APP_PATH); }
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// The wine prefix has no Edge: each place it may be found is filled in turn.
TEST(AppWindow, FindsEdgeWhereTheRegistryOrProgramFilesHaveIt) {
    const wandrel::test::ScratchFolder folder("edge");
    wandrel::test::ScopedVariable x86("ProgramFiles(x86)", (folder.path() / "x86").string()),
        native("ProgramFiles", (folder.path() / "native").string());
    EXPECT_EQ(edge_program(), fs::path()) << "no Edge anywhere, and one was found";

    const fs::path in_native = put_edge(folder.path() / "native");
    EXPECT_EQ(edge_program(), in_native);
    const fs::path in_x86 = put_edge(folder.path() / "x86");
    EXPECT_EQ(edge_program(), in_x86) << "Edge's own folder is the 32-bit Program Files";

    const fs::path elsewhere = put_edge(folder.path() / "elsewhere");
    {
        // Written in quotes, as some installers do.
        const RegisteredEdge registered(L"\"" + elsewhere.wstring() + L"\"");
        ASSERT_TRUE(registered.ok());
        EXPECT_EQ(edge_program(), elsewhere) << "the registry's entry comes first";
    }
    {
        // An entry naming a program that is not there is passed over.
        const RegisteredEdge stale((folder.path() / "gone" / "msedge.exe").wstring());
        ASSERT_TRUE(stale.ok());
        EXPECT_EQ(edge_program(), in_x86);
    }
}

}  // namespace
