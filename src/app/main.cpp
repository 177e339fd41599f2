// The program's entry, in the executable's own target: the one place that joins the modes with
// the streamer unit.
#include "app/modes.h"
#include "app/sound_link.h"
#include "app/streamer_link.h"
#include "platform/entry.h"

int framewarden_main(int argc, char** argv) {
    return app::main(argc, argv, app::streamer_unit, app::sound_link());
}
