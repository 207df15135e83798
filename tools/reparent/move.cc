#include "tools/reparent/move.h"

#include "tools/reparent/copy.h"
#include "tools/reparent/finish.h"
#include "tools/reparent/keys.h"
#include "tools/reparent/survey.h"

namespace korvel::reparent {

int run_move(const MoveRequest& request, const Registries& registries, Console& console) {
    MoveContext ctx;
    if (auto end = prepare_move(request, registries, ctx, console)) return *end;
    if (!ctx.resumed) {
        if (auto end = copy_rows(registries, ctx, console)) return *end;
        if (auto end = reseal_keys(registries, ctx, console)) return *end;
    }
    return finish_move(registries, ctx, console);
}

}  // namespace korvel::reparent
