// The browser interface with a short supervising clock, as a process of its own for the
// lifecycle tests: ui_harness TICK_MS IDLE_MS.

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    tarn::platform::processStartup();
    const tarn::ui::Timing timing{std::chrono::milliseconds(std::atol(argv[1])),
                                  std::chrono::milliseconds(std::atol(argv[2]))};
    if (auto r = tarn::ui::runUIWith(timing); !r) {
        std::fprintf(stderr, "erro: %s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}
