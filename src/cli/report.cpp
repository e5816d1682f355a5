/*
 * Turns the saved settings into report text in one pass.
 */
#include "cli/report.h"

#include "report/report.h"
#include "settings/config.h"

namespace tarn::cli {

std::string cliReport() {
    const settings::Config cfg = settings::loadConfig();
    report::Inputs in = report::gather(cfg, "console");
    // With no saved address, `in.check` stays as gather left it.
    if (!cfg.Server.empty()) in.check = report::checkFirewall(cfg.Server);
    return report::render(in);
}

}  // namespace tarn::cli
