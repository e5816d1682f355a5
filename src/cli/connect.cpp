#include "cli/connect.h"

namespace tarn::cli {

// FIXME: the console connect command is being built; until then it reports so.
Result<void> cliConnect(const std::vector<std::string>&) {
    return err("o comando connect ainda não está disponível");
}

}  // namespace tarn::cli
