// No privileged helper on POSIX: the tunnel runs OpenVPN itself, with the rights of this process.

#include "platform/helper.h"

namespace tarn::platform {

HelperState helperState() {
    return HelperState::Missing;
}

std::optional<Helper> findHelper() {
    return std::nullopt;
}

Result<std::shared_ptr<Child>> startThroughHelper(const Helper&, const std::string&,
                                                  const std::vector<std::string>&,
                                                  const std::string&) {
    return err("este sistema não tem o serviço do OpenVPN");
}

}  // namespace tarn::platform
