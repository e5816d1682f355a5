// Writing and removing the administrator's preset on Windows, in a temporary folder that stands
// in for ProgramData: what is made, what may stand in the folder's place, and a folder that
// another program holds. The tests run as an administrator, as the installers do: only then may
// a folder be given to the Administrators group at its creation.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/presetfile.h"
#include "platform/windows/support.h"  // first: the system's headers in the order they need

namespace tarn::platform {
namespace {

using test::pathIn;
using test::TempDir;

void writeText(const std::string& path, const std::string& text) {
    HandleGuard f(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(f.h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
}

// The bytes of the file `path`, empty when it cannot be read. A path here may hold the accents of
// the name a folder is moved aside to, which test::readFile and std::filesystem would take in
// the ANSI code page.
std::string readText(const std::string& path) {
    HandleGuard f(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (f.h != INVALID_HANDLE_VALUE && ::ReadFile(f.h, buf, sizeof buf, &n, nullptr) && n > 0) {
        out.append(buf, n);
    }
    return out;
}

// A folder whose access list lets everyone change it, as one that a user makes in ProgramData
// is, holding a preset of its own.
void plantOpenFolder(const std::string& dir) {
    ASSERT_TRUE(::CreateDirectoryW(widen(dir).c_str(), nullptr)) << dir;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    const BOOL set = ::SetFileSecurityW(widen(dir).c_str(), DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    ASSERT_TRUE(set);
    writeText(pathIn(dir, "preset.json"), "theirs");
}

// A handle to the folder that does not let others delete it, as a program's working folder is:
// the folder cannot be moved until the handle is closed.
HANDLE holdFolder(const std::string& dir) {
    return ::CreateFileW(widen(dir).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The file index (under Wine, the inode) of what `path` names.
ULONGLONG fileIndex(const std::string& path) {
    HandleGuard h(::CreateFileW(widen(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h.h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h.h, &info)) return 0;
    return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The names in `dir`, without "." and "..".
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAW found{};
    const HANDLE h = ::FindFirstFileW(widen(pathIn(dir, "*")).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") out.push_back(narrow(name));
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return out;
}

// The owner and access list of `path` in their text form.
std::string descriptorOf(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
        return "?";
    }
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr);
    const std::string out = text != nullptr ? narrow(text) : "?";
    ::LocalFree(text);
    ::LocalFree(sd);
    return out;
}

TEST(PresetFileWindows, MakesTheFolderAndReplacesTheFileAtomically) {
    TempDir root;
    const std::string dir = pathIn(root.path(), "Tarnwick VPN");
    const std::string path = pathIn(dir, "preset.json");
    std::vector<std::string> notices;
    const PresetNotice notice = [&](const std::string& n) { notices.push_back(n); };

    const auto first = writePresetFile(path, "one\n", notice);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(test::readFile(path), "one\n");
    // Wine keeps no descriptors: it shows each file's Unix mode as one.
    if (!test::underWine()) {
        for (const std::string& made : {dir, path}) {
            EXPECT_EQ(descriptorOf(made),
                      "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)")
                << made;
        }
    }

    const ULONGLONG folder = fileIndex(dir);
    const ULONGLONG firstFile = fileIndex(path);
    const auto second = writePresetFile(path, "two\n", notice);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(fileIndex(dir), folder) << "the folder, ours, is kept";
    EXPECT_NE(fileIndex(path), firstFile) << "the file is a new one in the old one's place";
    EXPECT_EQ(test::readFile(path), "two\n");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"preset.json"});
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"Tarnwick VPN"});
    EXPECT_TRUE(notices.empty());
}

// A file in the folder's place is refused and left as it is; a folder that others may change is
// moved aside whole, also when another program holds it for a while, and the preset goes into a
// new one. (Wine makes no links: its CreateSymbolicLink does nothing. The installers' tests
// plant one from the Unix side.)
TEST(PresetFileWindows, WhatStandsInTheFoldersPlace) {
    {
        SCOPED_TRACE("a file");
        TempDir root;
        const std::string dir = pathIn(root.path(), "Tarnwick VPN");
        writeText(dir, "theirs");
        const auto w = writePresetFile(pathIn(dir, "preset.json"), "ours\n", [](auto&) {});
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(), dir + " não é uma pasta");
        EXPECT_EQ(test::readFile(dir), "theirs");
    }
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "an open folder that a program holds" : "an open folder");
        TempDir root;
        const std::string dir = pathIn(root.path(), "Tarnwick VPN");
        plantOpenFolder(dir);
        // The notice of the wait closes the handle, and the next attempt finds the folder free.
        HandleGuard holder(held ? holdFolder(dir) : nullptr);
        ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
        std::vector<std::string> notices;
        const auto w = writePresetFile(pathIn(dir, "preset.json"), "ours\n", [&](auto& n) {
            notices.push_back(n);
            if (holder.h != nullptr) ::CloseHandle(holder.release());
        });
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(test::readFile(pathIn(dir, "preset.json")), "ours\n");
        const auto names = namesIn(root.path());
        ASSERT_EQ(names.size(), 2u);
        const std::string aside =
            root.path() + "\\" + (names[0] == "Tarnwick VPN" ? names[1] : names[0]);
        EXPECT_TRUE(aside.starts_with(dir + " (antes da instalação ")) << aside;
        EXPECT_EQ(readText(aside + "\\preset.json"), "theirs");
        std::vector<std::string> want;
        if (held) {
            want.push_back(dir +
                           " está em uso por outro programa (erro 32 do Windows); nova tentativa "
                           "por até 10 s");
        }
        want.push_back("o que havia em " + dir + " foi movido para " + aside);
        EXPECT_EQ(notices, want);
    }
}

// A folder held for good is waited on for 10 s, and then the write gives up with nothing
// written and the folder as it was.
TEST(PresetFileWindows, GivesUpOnAFolderHeldForGood) {
    TempDir root;
    const std::string dir = pathIn(root.path(), "Tarnwick VPN");
    plantOpenFolder(dir);
    HandleGuard holder(holdFolder(dir));
    ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
    int notices = 0;
    const auto w = writePresetFile(pathIn(dir, "preset.json"), "ours\n", [&](auto&) { ++notices; });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "já existe " + dir +
                                       " e não foi possível tirá-lo do caminho (erro 32 do "
                                       "Windows, por 10 s)");
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(test::readFile(pathIn(dir, "preset.json")), "theirs");
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"Tarnwick VPN"});
}

// Only a folder that the writer would keep is emptied of the preset and removed, and only when
// nothing else is in it; a folder that others may change is left alone.
TEST(PresetFileWindows, RemovesOnlyAFolderOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> plant;
        bool removed;
        bool folderStays;
        bool presetStays;
    };
    const auto ours = [](const std::string& dir) {
        ASSERT_TRUE(writePresetFile(pathIn(dir, "preset.json"), "ours\n", [](auto&) {}));
    };
    const Case cases[] = {
        {"its own", ours, true, false, false},
        {"its own, with another file",
         [&](const std::string& dir) {
             ours(dir);
             writeText(pathIn(dir, "other"), "x");
         },
         true, true, false},
        {"nothing", [](const std::string&) {}, true, false, false},
        {"an open folder", plantOpenFolder, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string dir = pathIn(root.path(), "Tarnwick VPN");
        c.plant(dir);
        const auto r = removePresetFile(pathIn(dir, "preset.json"));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.removed);
        EXPECT_EQ(::GetFileAttributesW(widen(dir).c_str()) != INVALID_FILE_ATTRIBUTES,
                  c.folderStays);
        EXPECT_EQ(::GetFileAttributesW(widen(pathIn(dir, "preset.json")).c_str()) !=
                      INVALID_FILE_ATTRIBUTES,
                  c.presetStays);
    }
}

}  // namespace
}  // namespace tarn::platform
