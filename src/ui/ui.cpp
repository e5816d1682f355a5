#include "ui/ui.h"

namespace tarn::ui {

// FIXME: the browser interface is not built yet; until then the default action reports it.
Result<void> runUI() {
    return err("a interface do navegador ainda não está disponível; use tarnlink connect");
}

}  // namespace tarn::ui
