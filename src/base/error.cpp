/*
 * Builds errors that can carry a chain of causes, and searches that chain for a status.
 */
#include "base/error.h"

namespace tarn {

Error makeError(std::string msg, ErrorKind kind) {
    return Error{std::move(msg), nullptr, 0, kind};
}

// The wrapper's status stays 0, so findApiError passes on to the cause: a wrapped 404 is still
// found.
Error wrapError(std::string prefix, Error cause) {
    std::string msg = std::move(prefix) + cause.msg;
    return Error{std::move(msg), std::make_shared<const Error>(std::move(cause)), 0,
                 ErrorKind::none};
}

Error apiError(int status, std::string msg) {
    return Error{std::move(msg), nullptr, status, ErrorKind::none};
}

const Error* findApiError(const Error& e) {
    for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
        if (p->status != 0) return p;
    }
    return nullptr;
}

}  // namespace tarn
