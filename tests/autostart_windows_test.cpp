// Starting with the desktop session on Windows: the value of the user's Run key, in the registry
// of the test's own prefix, which is put back as it was found.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/windows/support.h"  // first: the system's headers in the order they need

namespace tarn::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kName[] = L"Tarnwick VPN";

struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// The value as it is stored, without expansion; nothing when it does not exist.
std::optional<RawValue> readRaw() {
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kName, RRF_RT_ANY | RRF_NOEXPAND, nullptr,
                       nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    RawValue v;
    v.data.resize(size);
    if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kName, RRF_RT_ANY | RRF_NOEXPAND, &v.type,
                       v.data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    v.data.resize(size);
    return v;
}

void writeText(const std::wstring& text) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kName, REG_SZ, text.c_str(),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

void removeValue() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kName);
}

// The value's text, when it is a REG_SZ.
std::optional<std::wstring> readText() {
    const auto v = readRaw();
    if (!v || v->type != REG_SZ || v->data.size() < sizeof(wchar_t)) return std::nullopt;
    return std::wstring(reinterpret_cast<const wchar_t*>(v->data.data()),
                        v->data.size() / sizeof(wchar_t) - 1);
}

// Keeps the prefix's value as it was before the test and puts it back afterwards.
class AutostartWindows : public ::testing::Test {
  protected:
    void SetUp() override { removeValue(); }
    void TearDown() override {
        removeValue();
        if (before_) {
            ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kName, before_->type,
                              before_->data.data(), static_cast<DWORD>(before_->data.size()));
        }
    }

    const std::wstring exe = widen(executablePath());

  private:
    std::optional<RawValue> before_ = readRaw();
};

TEST_F(AutostartWindows, RunValueIsWrittenReadBackAndRemoved) {
    ASSERT_FALSE(exe.empty());
    EXPECT_FALSE(autostartEnabled());
    ASSERT_TRUE(setAutostart(false)) << "turning off a missing value is no error";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "on" : "on again");
        const auto on = setAutostart(true);
        ASSERT_TRUE(on) << on.error().message();
        const auto raw = readRaw();
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(readText(), L"\"" + exe + L"\" ui --background");
        EXPECT_TRUE(autostartEnabled());
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "off" : "off again");
        ASSERT_TRUE(setAutostart(false));
        EXPECT_FALSE(readRaw());
        EXPECT_FALSE(autostartEnabled());
    }
}

// Only a value that starts this very program counts as on, its path compared without regard to
// case; turning on replaces any other.
TEST_F(AutostartWindows, ValuesOfOtherProgramsCountAsOffAndAreReplaced) {
    ASSERT_EQ(exe.find(L' '), std::wstring::npos)
        << "the unquoted case below expects a build folder without blanks";
    std::wstring upper = exe;
    ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    struct Case {
        const char* name;
        std::wstring value;
        bool on;
    };
    const Case cases[] = {
        {"this program", L"\"" + exe + L"\" ui --background", true},
        {"in upper case", L"\"" + upper + L"\" ui --background", true},
        {"without quotes", exe + L" ui --background", true},
        {"another path", L"\"C:\\Program Files\\Other\\tarnlink.exe\" ui --background", false},
        {"this path as a prefix", L"\"" + exe + L"x\" ui --background", false},
        {"empty", L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(c.value);
        EXPECT_EQ(autostartEnabled(), c.on);
        ASSERT_TRUE(setAutostart(true));
        EXPECT_EQ(readText(), L"\"" + exe + L"\" ui --background");
    }
}

}  // namespace
}  // namespace tarn::platform
