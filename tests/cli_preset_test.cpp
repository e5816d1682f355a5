// The installers' commands for the administrator's preset, on a preset in a temporary folder:
// what they write from an address and a list of fingerprints, what ends them before anything is
// written, and the removal. The tests run as an administrator (root natively), as the installers
// do.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/preset.h"
#include "fixtures.h"

namespace tarn::cli {
namespace {

using test::pathIn;
using test::TempDir;

const std::string kCurrent = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kNext = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kNextShown =
    "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:"
    "00";

TEST(CliPreset, WritesBothFingerprintsAndRemovesThePresetAgain) {
    TempDir root;
    const std::string dir = pathIn(root.path(), "Tarnwick VPN");
    const std::string path = pathIn(dir, "preset.json");
    const auto w = cliWritePreset({"fw.example:8443", kCurrent + ";" + kNextShown}, path);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->status, 0);
    EXPECT_EQ(w->errText, "");
    EXPECT_EQ(test::readFile(path), "{\n  \"server\": \"https://fw.example:8443\",\n  \"pin\": \"" +
                                        kCurrent + "\",\n  \"next\": [\n    \"" + kNext +
                                        "\"\n  ]\n}\n");

    const auto r = cliRemovePreset({}, path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(CliPreset, WhatEndsTheCommandBeforeAnythingIsWritten) {
    TempDir root;
    const std::string path = pathIn(pathIn(root.path(), "Tarnwick VPN"), "preset.json");
    const std::string usage = "uso: tarnlink write-preset [--check] SERVIDOR IMPRESSÕES_DIGITAIS\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errStart;  // the start of standard error's text
    };
    const Case cases[] = {
        {{}, 2, usage},
        {{"fw.example"}, 2, usage},
        {{"--check", "fw.example"}, 2, usage},
        {{"fw.example", kCurrent, "more"}, 2, usage},
        {{"fw.example", kCurrent.substr(1)}, 2, "FINGERPRINT inválida: \""},
        {{"--check", "http://fw.example", kCurrent}, 2, "SERVER inválido: \"http://fw.example\""},
        {{"--check", "fw.example", kCurrent + " " + kNextShown}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto w = cliWritePreset(c.args, path);
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(w->status, c.status);
        EXPECT_TRUE(w->errText.starts_with(c.errStart)) << w->errText;
        EXPECT_TRUE(c.errStart.empty() || w->errText.ends_with("\n")) << w->errText;
        EXPECT_FALSE(std::filesystem::exists(pathIn(root.path(), "Tarnwick VPN")));
    }
    const auto r = cliRemovePreset({"more"}, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->errText, "uso: tarnlink remove-preset\n");
}

// A failed write is an error for the caller to print, named as the preset's.
TEST(CliPreset, AWriteThatFailsIsAnError) {
    TempDir root;
    const std::string dir = pathIn(root.path(), "Tarnwick VPN");
    std::ofstream(dir) << "a file in the folder's place";
    const auto w = cliWritePreset({"fw.example", kCurrent}, pathIn(dir, "preset.json"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "a predefinição não foi gravada: " + dir + " não é uma pasta");
}

}  // namespace
}  // namespace tarn::cli
