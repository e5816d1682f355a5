#include "cli/preset.h"

#include <cstdio>
#include <filesystem>

#include "base/quote.h"
#include "cli/console.h"
#include "platform/platform.h"
#include "settings/preset.h"

namespace tarn::cli {

namespace {

constexpr const char* kWriteUsage =
    "uso: tarnlink write-preset [--check] SERVIDOR IMPRESSÕES_DIGITAIS\n";
constexpr const char* kRemoveUsage = "uso: tarnlink remove-preset\n";

// The preset is the machine's, for every user, and only administrators may change it; the
// installers run these commands elevated.
Ending notAdmin(bool writing) {
    return {2, std::string(writing ? "tarnlink write-preset" : "tarnlink remove-preset") +
                   " precisa de direitos de administrador: a predefinição vale para todos os "
                   "usuários deste computador\n"};
}

// A notice goes out at once: an installer that runs this passes it on while the write waits.
void warn(const std::string& text) {
    std::string line = "aviso: ";
    line += terminalSafe(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

Result<Ending> cliWritePreset(const std::vector<std::string>& args, const std::string& path) {
    const bool check = !args.empty() && args.front() == "--check";
    const std::size_t first = check ? 1 : 0;
    if (args.size() != first + 2) return Ending{2, kWriteUsage};
    if (!check && !platform::isUserAnAdmin()) return notAdmin(true);
    auto preset = settings::presetFromInstaller(args[first], args[first + 1]);
    if (!preset) return Ending{2, terminalSafe(preset.error().message()) + "\n"};
    if (check) return Ending{};
    if (path.empty()) {
        return err(
            "a predefinição não foi gravada: o sistema não diz onde fica a pasta de dados "
            "comum a todos os usuários");
    }
    if (auto w = platform::writePresetFile(path, settings::encodePreset(*preset), warn); !w) {
        return err(wrapError("a predefinição não foi gravada: ", std::move(w.error())));
    }
    out("Predefinição gravada em " + path + "\n");
    return Ending{};
}

Result<Ending> cliRemovePreset(const std::vector<std::string>& args, const std::string& path) {
    if (!args.empty()) return Ending{2, kRemoveUsage};
    if (!platform::isUserAnAdmin()) return notAdmin(false);
    // Without a place for it, no preset can have been written.
    if (path.empty()) return Ending{};
    auto removed = platform::removePresetFile(path);
    if (!removed)
        return err(wrapError("a predefinição não foi removida: ", std::move(removed.error())));
    if (!*removed) {
        warn(std::filesystem::path(path).parent_path().string() +
             " não é a pasta que o programa cria; ficou como estava");
    }
    return Ending{};
}

}  // namespace tarn::cli
