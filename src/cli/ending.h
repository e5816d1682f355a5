#pragma once

#include <string>

namespace tarn::cli {

// How a console command ended without an error: the process's exit status, and the text for
// standard error that goes with it (the option parser's complaint or summary, a refusal of what
// was given; empty otherwise).
struct Ending {
    int status = 0;
    std::string errText;
};

}  // namespace tarn::cli
