#include "app/streamer_link.h"

namespace app {

const streamer::Unit& streamer_unit() {
    return framewarden_streamer_unit;
}

}  // namespace app
