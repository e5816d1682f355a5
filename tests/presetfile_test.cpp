// Writing and removing the administrator's preset on POSIX, in a temporary folder that stands in
// for /etc: what is made and with which modes, what the reader then accepts, and what may stand
// in the folder's place.

#include "platform/presetfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "fixtures.h"
#include "platform/files.h"

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Plants a folder of `mode` with a preset of its own at the folder's place.
std::function<void(const std::string&, const std::string&)> folderOfMode(mode_t mode) {
    return [mode](const std::string& dir, const std::string&) {
        fs::create_directory(dir);
        ::chmod(dir.c_str(), mode);
        writeText(dir + "/preset.json", "theirs");
    };
}

// The folders beside `dir` that a write moved aside.
std::vector<std::string> asides(const std::string& dir) {
    std::vector<std::string> out;
    const std::string prefix = fs::path(dir).filename().string() + " (antes da instalação ";
    for (const auto& e : fs::directory_iterator(fs::path(dir).parent_path())) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
    }
    return out;
}

TEST(PresetFile, MakesTheFolderAndReplacesTheFileAtomically) {
    TempDir root;
    const std::string dir = root.file("tarnwick-vpn");
    const std::string path = dir + "/preset.json";
    std::vector<std::string> notices;
    const PresetNotice notice = [&](const std::string& n) { notices.push_back(n); };

    // A umask that would keep the users from reading the preset does not.
    const mode_t umaskBefore = ::umask(077);
    const auto first = writePresetFile(path, "one\n", notice);
    ::umask(umaskBefore);
    ASSERT_TRUE(first) << first.error().message();
    const struct stat folder = statOf(dir);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
    EXPECT_EQ(test::readFile(path), "one\n");

    // The folder is ours now and kept; the file is a new one that took the old one's name.
    const ino_t firstFile = statOf(path).st_ino;
    const auto second = writePresetFile(path, "two\n", notice);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(statOf(dir).st_ino, folder.st_ino);
    EXPECT_NE(statOf(path).st_ino, firstFile);
    EXPECT_EQ(test::readFile(path), "two\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1) << "a temporary file was left";
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(asides(dir).empty());

    // What the writer makes, the reader takes as the administrator's (it trusts root alone).
    if (::geteuid() == 0) {
        const auto read = readAdminFile(path, 1024);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->value_or(""), "two\n");
    }
}

// A link or a file in the folder's place is refused and left as it is; a folder that others may
// change is moved aside whole, and the preset goes into a new one.
TEST(PresetFile, WhatStandsInTheFoldersPlace) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir, const std::string& elsewhere)> plant;
        std::string error;  // with "DIR" for the folder; empty: written
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a link to a folder",
         [](const std::string& dir, const std::string& elsewhere) {
             fs::create_directory(elsewhere);
             writeText(elsewhere + "/preset.json", "theirs");
             fs::create_directory_symlink(elsewhere, dir);
         },
         "DIR é um link, não uma pasta"},
        {"a file", [](const std::string& dir, const std::string&) { writeText(dir, "theirs"); },
         "DIR não é uma pasta"},
        {"a folder that anyone may change", folderOfMode(0777), ""},
        {"a folder that its group may change", folderOfMode(0775), ""},
        {"another user's folder",
         [](const std::string& dir, const std::string&) {
             fs::create_directory(dir);
             writeText(dir + "/preset.json", "theirs");
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        TempDir root;
        const std::string dir = root.file("tarnwick-vpn");
        const std::string elsewhere = root.file("elsewhere");
        c.plant(dir, elsewhere);
        std::vector<std::string> notices;
        const auto w = writePresetFile(dir + "/preset.json", "ours\n",
                                       [&](const std::string& n) { notices.push_back(n); });
        if (!c.error.empty()) {
            ASSERT_FALSE(w);
            std::string want = c.error;
            want.replace(0, 3, dir);
            EXPECT_EQ(w.error().message(), want);
            EXPECT_TRUE(notices.empty());
            if (fs::is_symlink(dir)) {
                EXPECT_EQ(test::readFile(elsewhere + "/preset.json"), "theirs");
            } else {
                EXPECT_EQ(test::readFile(dir), "theirs");
            }
            continue;
        }
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(test::readFile(dir + "/preset.json"), "ours\n");
        EXPECT_EQ(statOf(dir).st_mode & 07777, 0755u);
        const auto aside = asides(dir);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::readFile(aside[0] + "/preset.json"), "theirs");
        EXPECT_EQ(notices, std::vector<std::string>{"o que havia em " + dir + " foi movido para " +
                                                    aside[0]});
    }
}

// Only a folder that the writer would keep is emptied of the preset and removed, and only when
// nothing else is in it; whatever else stands there is left alone.
TEST(PresetFile, RemovesOnlyAFolderOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir, const std::string& elsewhere)> plant;
        bool removed;
        bool folderStays;
    };
    const auto ours = [](const std::string& dir, const std::string&) {
        ASSERT_TRUE(writePresetFile(dir + "/preset.json", "ours\n", [](const std::string&) {}));
    };
    const Case cases[] = {
        {"its own", ours, true, false},
        {"its own, with another file",
         [&](const std::string& dir, const std::string& elsewhere) {
             ours(dir, elsewhere);
             writeText(dir + "/other", "x");
         },
         true, true},
        {"nothing", [](const std::string&, const std::string&) {}, true, false},
        {"a link to a folder",
         [](const std::string& dir, const std::string& elsewhere) {
             fs::create_directory(elsewhere);
             writeText(elsewhere + "/preset.json", "theirs");
             fs::create_directory_symlink(elsewhere, dir);
         },
         false, true},
        {"a folder that anyone may change", folderOfMode(0777), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string dir = root.file("tarnwick-vpn");
        const std::string elsewhere = root.file("elsewhere");
        c.plant(dir, elsewhere);
        const bool theirs =
            fs::exists(dir + "/preset.json") && test::readFile(dir + "/preset.json") == "theirs";
        const auto r = removePresetFile(dir + "/preset.json");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(dir)), c.folderStays);
        EXPECT_EQ(fs::exists(dir + "/preset.json"), theirs);
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(test::readFile(elsewhere + "/preset.json"), "theirs");
        }
    }
}

}  // namespace
}  // namespace tarn::platform
