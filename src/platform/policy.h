#pragma once
// The administrator's policies for this program, as the system keeps them: Group Policy and
// device management write them where only administrators and the system may.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::platform {

// One value of a policy as it was found.
struct PolicyValue {
    std::vector<std::string> texts;       // a text value: one element; a list of texts: each one
    std::optional<std::uint32_t> number;  // a number value
    std::string where;                    // where it was found, for the report
};

// The policy value `name`. Windows: the key "Software\Policies\Tarnwick VPN" of the machine
// (HKLM), which wins, then of the user (HKCU); REG_SZ and REG_EXPAND_SZ give one text,
// REG_MULTI_SZ its texts, REG_DWORD a number; other types count as absent. POSIX: nothing, the
// administrator's word is the preset file there.
std::optional<PolicyValue> readPolicyValue(std::string_view name);

}  // namespace tarn::platform
