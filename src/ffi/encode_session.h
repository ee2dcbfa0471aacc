// The C handle of the encode session, for the exports that take one (the
// session's own and the capture-fed write).
#pragma once

#include <memory>

#include "session/encode_session.h"
#include "ffi/guard.h"

struct vorla_encode_session final : vorla::Poisonable {
    std::unique_ptr<vorla::EncodeSession> session;
};
