/*
 * Returns the streamer unit's table as linked into the executable.
 */
#include "app/streamer_link.h"

namespace app {

const stream_contract::Unit& streamer_unit() {
    return framewarden_streamer_unit;
}

}  // namespace app
