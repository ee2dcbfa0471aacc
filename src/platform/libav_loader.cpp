#include "platform/libav.h"

namespace vorla::platform {

const LibavFunctions& libav() {
#define VORLA_LIBAV_LINKED(library, name) &::name,
    static constexpr LibavFunctions linked{VORLA_LIBAV_FUNCTIONS(VORLA_LIBAV_LINKED)};
#undef VORLA_LIBAV_LINKED
    return linked;
}

}  // namespace vorla::platform
