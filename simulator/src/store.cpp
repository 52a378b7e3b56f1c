// The module's state store: a change of the flash-backed state (user flash, descriptor,
// description) is written to the state file (state.cpp) before the call that made it
// succeeds, or undone.
#include "module.h"

#include "library.h"

#include <cstdio>
#include <cstring>

namespace m24sim {

bool Module::Store(Error& err) {
    std::string why;
    Error injected;
    if (Injected(config_, &spec_, "StoreState", false, 0, false, 0, injected)) {
        why = injected.text;
    } else if (WriteFileAtomic(statePath_, StateText(state_), &why)) {
        return true;
    }
    std::string text = "Cannot store the module state in " + statePath_ + ": " + why;
    std::fprintf(stderr, "m24sim: %s; the change was not made\n", text.c_str());
    return Fail(err, injected.code != 0 ? injected.code : ERROR_WRITE_FAULT, text);
}

bool Module::StoreFlash(size_t offset, const BYTE* bytes, size_t count, Error& err) {
    std::vector<uint8_t> before = state_.userFlash;
    std::memcpy(state_.userFlash.data() + offset, bytes, count);
    if (!Store(err)) {
        state_.userFlash = before;
        return false;
    }
    return true;
}

}  // namespace m24sim
