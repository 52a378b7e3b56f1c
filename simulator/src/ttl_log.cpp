// The TTL log (`ttl_log`): one line "<ADC sample index> <word, 4 hex digits> <enabled 0|1>"
// for every change of the stored output word or of the output enable, written at once.
#include "module.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace m24sim {

bool Module::OpenTtlLog(std::string& why) {
    if (spec_.ttlLog.empty()) return true;
    ttlLog_ = std::fopen(spec_.ttlLog.c_str(), "w");
    if (ttlLog_ == nullptr) {
        why = "Cannot create TTL log " + spec_.ttlLog + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Module::LogTtl() {
    if (ttlLog_ == nullptr) return;
    std::fprintf(ttlLog_, "%llu %04X %d\n", static_cast<unsigned long long>(adcIndex_), static_cast<unsigned>(ttlOut_),
                 ttlEnabled_ ? 1 : 0);
    std::fflush(ttlLog_);
}

void Module::CloseTtlLog() {
    if (ttlLog_ != nullptr) std::fclose(ttlLog_);
    ttlLog_ = nullptr;
}

}  // namespace m24sim
