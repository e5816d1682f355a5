/*
 * Hands the temporary folder to removeAbandoned, whose owner marks spare entries of running
 * processes.
 */
#include "flow/leftovers.h"

#include "platform/platform.h"
#include "settings/config.h"
#include "tunnel/process.h"

namespace tarn::flow {

void sweepLeftovers() {
    platform::removeAbandoned(platform::tempDir(), tunnel::kTempPrefix);
    settings::removeAbandonedSaves();
}

}  // namespace tarn::flow
