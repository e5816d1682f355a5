// No policy store on POSIX systems: the administrator's word is the preset file.

#include "platform/policy.h"

namespace tarn::platform {

std::optional<PolicyValue> readPolicyValue(std::string_view /*name*/) {
    return std::nullopt;
}

}  // namespace tarn::platform
