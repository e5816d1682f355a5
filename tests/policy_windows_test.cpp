// The administrator's policy values as Windows keeps them, in the registry of the test's own
// prefix: each type a policy writes, and the machine's value over the user's. The names are the
// test's own, which the program never reads, so nothing else running in the prefix sees them.

#include <gtest/gtest.h>

#include <string>

#include "platform/policy.h"
#include "platform/windows/support.h"  // first: the system's headers in the order they need

namespace tarn::platform {
namespace {

constexpr wchar_t kKey[] = L"Software\\Policies\\Tarnwick VPN";

void set(HKEY root, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
}

void setText(HKEY root, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    set(root, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void remove(HKEY root, const wchar_t* name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, kKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return;
    }
    ::RegDeleteValueW(key, name);
    ::RegCloseKey(key);
}

TEST(PolicyWindows, EachTypeAndTheMachineOverTheUser) {
    const wchar_t list[] = L"aa\0bb:cc\0\0";
    const DWORD one = 1;
    setText(HKEY_LOCAL_MACHINE, L"TestText", L"https://fw.example");
    set(HKEY_LOCAL_MACHINE, L"TestList", REG_MULTI_SZ, list, sizeof(list));
    set(HKEY_LOCAL_MACHINE, L"TestNumber", REG_DWORD, &one, sizeof(one));
    setText(HKEY_CURRENT_USER, L"TestNumber", L"ignored, the machine's wins");
    setText(HKEY_CURRENT_USER, L"TestUserOnly", L"Joã o", REG_EXPAND_SZ);
    set(HKEY_LOCAL_MACHINE, L"TestBinary", REG_BINARY, "xy", 2);

    const auto text = readPolicyValue("TestText");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->texts, std::vector<std::string>{"https://fw.example"});
    EXPECT_FALSE(text->number);
    EXPECT_EQ(text->where, "HKLM\\Software\\Policies\\Tarnwick VPN\\TestText");
    const auto many = readPolicyValue("TestList");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->texts, (std::vector<std::string>{"aa", "bb:cc"}));
    const auto number = readPolicyValue("TestNumber");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->number, std::optional<std::uint32_t>(1));
    EXPECT_TRUE(number->texts.empty());
    const auto user = readPolicyValue("TestUserOnly");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->texts, std::vector<std::string>{"Joã o"});
    EXPECT_EQ(user->where, "HKCU\\Software\\Policies\\Tarnwick VPN\\TestUserOnly");
    EXPECT_FALSE(readPolicyValue("TestBinary")) << "a type no policy writes counts as absent";
    EXPECT_FALSE(readPolicyValue("TestMissing"));

    for (const wchar_t* name : {L"TestText", L"TestList", L"TestNumber", L"TestBinary"}) {
        remove(HKEY_LOCAL_MACHINE, name);
    }
    remove(HKEY_CURRENT_USER, L"TestNumber");
    remove(HKEY_CURRENT_USER, L"TestUserOnly");
}

}  // namespace
}  // namespace tarn::platform
