// The errno a call fails with: 0 when it returns, -1 for a failure that
// carries none; `what` (if given) receives the failure's text.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "tools.h"

inline int ErrnoOfCall(const std::function<void()> &call, std::string *what = nullptr) {
    try {
        call();
    } catch (const std::exception &e) {
        if (what) *what = e.what();
        return ErrnoOf(e) ? ErrnoOf(e) : -1;
    }
    return 0;
}
