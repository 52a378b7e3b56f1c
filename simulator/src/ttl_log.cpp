// The TTL log (`ttl_log`): one line "<ADC sample index> <word, 4 hex digits> <enabled 0|1>"
// for every change of the stored output word or of the output enable, queued at once for
// the log's writer (diagfile.h).
#include "module.h"

#include <cstdio>

namespace m24sim {

bool Module::OpenTtlLog(std::string& why) {
    if (spec_.ttlLog.empty()) return true;
    std::string path = ExpandPath(spec_.ttlLog);
    DiagFile::Options o;
    o.noun = "TTL log";
    o.records = "lines";
    o.queueBytes = static_cast<size_t>(config_->writerQueueKib) * 1024;
    o.failText = [path](const std::string& reason, uint64_t, bool) {
        return path + ": the TTL log cannot be written: " + reason + "; no further changes are logged";
    };
    std::string kind;
    ttlLog_ = DiagFile::Open(path, o, kind);
    if (!ttlLog_) {
        why = "The TTL log " + path + " " + kind;
        return false;
    }
    return true;
}

void Module::LogTtl() {
    if (!ttlLog_) return;
    char line[64];
    int n = std::snprintf(line, sizeof line, "%llu %04X %d\n", static_cast<unsigned long long>(adcIndex_),
                          static_cast<unsigned>(ttlOut_), ttlEnabled_ ? 1 : 0);
    if (n > 0) ttlLog_->Put(line, static_cast<size_t>(n));
}

}  // namespace m24sim
