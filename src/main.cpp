// tarnlink: dispatch on the first argument to the usage line, the version line, the console
// connect command, the diagnostics report, the installers' commands for the administrator's
// preset or the browser interface.

#include <cstdio>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/version.h"
#include "cli/connect.h"
#include "cli/preset.h"
#include "cli/report.h"
#include "platform/platform.h"
#include "ui/elevate.h"
#include "ui/ui.h"

namespace {

constexpr const char* kUsage =
    "uso: tarnlink [ui | connect -s SERVIDOR -u USUÁRIO [-g GATEWAY] [-trust] | report | "
    "version]\n";

// An error's message may carry the firewall's own text, which must not drive the terminal.
int reportError(const tarn::Error& e) {
    std::fprintf(stderr, "erro: %s\n", tarn::terminalSafe(e.message()).c_str());
    std::fflush(stderr);
    return 1;
}

// A console command's ending: its text for standard error and its status, or its error.
int finish(const tarn::Result<tarn::cli::Ending>& r) {
    if (!r) return reportError(r.error());
    std::fwrite(r->errText.data(), 1, r->errText.size(), stderr);
    std::fflush(stderr);
    return r->status;
}

}  // namespace

int main(int argc, char** argv) {
    tarn::platform::processStartup();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string first = args.empty() ? std::string() : args.front();

    if (first == "-h" || first == "help" || first == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (first == "-v" || first == "version" || first == "--version") {
        std::printf("%s %s\n", tarn::kDisplayName, tarn::kVersion);
        return 0;
    }
    const std::vector<std::string> rest =
        args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
    if (first == "connect") return finish(tarn::cli::cliConnect(rest));
    if (first == "report") {
        // Like the console command, the report needs no elevation: it reads, and changes nothing.
        const std::string text = tarn::cli::cliReport();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    // The installers' commands, run elevated and left out of the usage line: no user needs them.
    if (first == "write-preset") {
        return finish(tarn::cli::cliWritePreset(rest, tarn::platform::presetFile()));
    }
    if (first == "remove-preset") {
        return finish(tarn::cli::cliRemovePreset(rest, tarn::platform::presetFile()));
    }
    // A start with the desktop session shows the icon only and asks for no elevation then.
    if (first == "ui" && args.size() == 2 && args[1] == "--background") {
        if (auto r = tarn::ui::runUI(tarn::ui::Start::Background); !r)
            return reportError(r.error());
        return 0;
    }
    if (tarn::ui::ensureElevated(args)) return 0;
    if (auto r = tarn::ui::runUI(tarn::ui::Start::Page); !r) return reportError(r.error());
    return 0;
}
