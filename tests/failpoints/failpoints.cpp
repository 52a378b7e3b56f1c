/*
 * Runs one program over and over, each time with one chosen call set to fail, and checks how the
 * run ends. RunFailurePoints starts with a run without a fault, whose trace and shim counts give
 * the kinds of call to fail, then works through N for each kind. Execute turns a Point into
 * simulator configuration or a shim variable and gathers the Outcome. Problems holds that against
 * the first matching table row and the rules common to all runs. The wording of trace lines ties
 * these steps together, so a change to the trace format affects kinds, counts and row matching
 * alike.
 */
#include "failpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "test_support.h"

namespace fp {
namespace {

// A failure to inject: the n-th call, counted from 1, of the kind op. For the module family op may
// carry a start address after '@', which Execute splits off again.
struct Point {
    Family family;
    std::string op;
    int n = 0;
};

std::string Describe(const Point& p) {
    return p.op + " N=" + std::to_string(p.n);
}

// The kind of call a trace line is, for the module family ("" for the data handle's lines
// and the version query, which are not failed there).
std::string ModuleKind(const std::string& line) {
    // Without a '(' in the line, find gives npos and the whole line becomes the name.
    const std::string name = line.substr(0, line.find('('));
    // The base interface's creation is a call of its own for the module's faults.
    if (line.rfind("CreateQInstance(\"Qusbbase\")", 0) == 0) return "Qusbbase::CreateQInstance";
    // ReadData and WriteData are not listed here, so they give a module kind and also count for
    // the stream family.
    if (name == "GetDllVersion" || name == "ReadFile" || name == "WriteFile" || name == "CancelIo") return "";
    if (name == "ReadModuleMemory" || name == "WriteModuleMemory") {
        // The address is the text up to the next comma or bracket: "ReadModuleMemory(count=20,
        // address=0x10C0)" gives "ReadModuleMemory@0x10C0". It is compared as text, so a table row
        // must spell it as the trace does, leading zeros included.
        const size_t at = line.find("address=");
        if (at != std::string::npos) return name + "@" + line.substr(at + 8, line.find_first_of(",)", at) - at - 8);
    }
    return name;
}

// The trace lines that are calls of a stream kind.
bool IsStreamCall(const std::string& kind, const std::string& line) {
    auto starts = [&line](const char* prefix) { return line.rfind(prefix, 0) == 0; };
    // Refusal at submission and failure on completion are counted on the same lines, because both
    // number the requests of one direction.
    if (kind == "read_submit_error" || kind == "read_error") return starts("ReadFile(") || starts("ReadData(");
    if (kind == "write_submit_error" || kind == "write_error") return starts("WriteFile(") || starts("WriteData(");
    return starts("CancelIo(");
}

// Kinds follows this order, not the trace's. Execute also builds configuration keys from these
// names, so renaming one changes the key that is written.
const char* const kStreamKinds[] = {"read_submit_error", "read_error", "write_submit_error", "write_error",
                                    "cancel_error"};

struct Outcome {
    e2e::Result result;
    std::map<std::string, long> calls;  // the shim's counts
    std::string terminal;               // "same", "changed: ...", or "" off a terminal
};

// Index of the trace line of the N-th call of the point's kind (npos when fewer were made).
size_t FailingLine(const Point& p, const std::vector<std::string>& trace) {
    int seen = 0;
    for (size_t i = 0; i < trace.size(); i++) {
        const bool match = p.family == Family::Module ? ModuleKind(trace[i]) == p.op : IsStreamCall(p.op, trace[i]);
        // The counter moves only on a match, since && skips the increment otherwise.
        if (match && ++seen == p.n) return i;
    }
    return std::string::npos;
}

// How many calls of the point's kind a run made.
long CallsMade(const Point& p, const Outcome& o) {
    // The shim's calls are counted from its own log and not from the trace; a name the log lacks
    // counts as no calls.
    if (p.family == Family::Shim) {
        auto it = o.calls.find(p.op);
        return it == o.calls.end() ? 0 : it->second;
    }
    long n = 0;
    for (const auto& line : o.result.trace)
        n += p.family == Family::Module ? ModuleKind(line) == p.op : IsStreamCall(p.op, line);
    return n;
}

std::string BaseConfig(const Program& program) {
    std::string config = program.config;
    // This goes in front because a top-level TOML key must precede the first table header; at the
    // end it would belong to the last table.
    if (config.find("trace_io") == std::string::npos) config = "trace_io = true\n" + config;
    // The stream faults are written under [module.stream], which extends the last [[module]], so
    // one must exist before Execute appends them.
    if (config.find("[[module]]") == std::string::npos) config += "\n[[module]]\n";
    return config;
}

// Runs the program once in a sandbox of its own; a null point means the clean run. The fault is
// added after the base configuration, as its tables must follow the top-level keys.
Outcome Execute(const Program& program, const Point* point) {
    e2e::Sandbox box;
    if (program.prepare) program.prepare(box);
    e2e::Run run;
    run.config = BaseConfig(program);
    run.keys = program.keys;
    run.timeoutMs = program.timeoutMs;
    run.env = program.env;
    const std::string callLog = box.path("calls.txt"), terminal = box.path("terminal.txt");
    run.env.push_back({"E2E_CALL_LOG", callLog});
    if (program.pty) {
        // The sandbox starts a wrapper here: the program's name becomes the wrapper's first
        // argument, and the shim goes in a separate variable instead of LD_PRELOAD. The program's
        // own arguments are appended further down and so follow its name.
        run.program = "e2e_pty_run";
        run.args = {program.name};
        run.env.push_back({"E2E_PTY_PRELOAD", e2e::Preload()});
        run.env.push_back({"E2E_PTY_TERMIOS", terminal});
    } else {
        run.program = program.name;
        run.env.push_back({"LD_PRELOAD", e2e::Preload()});
    }
    run.args.insert(run.args.end(), program.args.begin(), program.args.end());
    if (point != nullptr) {
        const std::string n = std::to_string(point->n);
        switch (point->family) {
        case Family::Module: {
            // With no '@' this is npos, so substr keeps the whole name and no address line is
            // written.
            const size_t at = point->op.find('@');
            run.config += "\n[[fault]]\nop = \"" + point->op.substr(0, at) + "\"\n";
            if (at != std::string::npos) run.config += "address = " + point->op.substr(at + 1) + "\n";
            run.config += "at = " + n + "\n";
            break;
        }
        case Family::Stream:
            // With N = 3, read_error becomes "read_error_at = 3" but cancel_error becomes
            // "cancel_error_from = 3".
            run.config += "\n[module.stream]\n" +
                          (point->op == "cancel_error" ? std::string("cancel_error_from") : point->op + "_at") +
                          " = " + n + "\n";
            break;
        case Family::Shim:
            run.env.push_back({"E2E_FAIL", point->op + ":" + n});
            break;
        }
    }
    Outcome o;
    o.result = box.run(run);
    for (const std::string& line : e2e::SplitLines(e2e::ReadFile(callLog))) {
        // The log is read as name=count lines; a line without '=' is passed over.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) o.calls[line.substr(0, eq)] = atol(line.c_str() + eq + 1);
    }
    if (program.pty) o.terminal = e2e::ReadFile(terminal);
    return o;
}

// The kinds of call of a family that the clean run made, in the order first made.
std::vector<std::string> Kinds(Family family, const Outcome& clean) {
    std::vector<std::string> kinds;
    std::set<std::string> seen;
    // The set rejects repeats while the vector keeps the order; the empty kind, meaning "not
    // failed here", is dropped.
    auto add = [&](const std::string& k) {
        if (!k.empty() && seen.insert(k).second) kinds.push_back(k);
    };
    if (family == Family::Module) {
        for (const auto& line : clean.result.trace) add(ModuleKind(line));
    } else if (family == Family::Stream) {
        // A single ReadFile line is enough to bring in both read kinds; the break then moves on to
        // the next kind.
        for (const char* kind : kStreamKinds)
            for (const auto& line : clean.result.trace)
                if (IsStreamCall(kind, line)) {
                    add(kind);
                    break;
                }
    } else {
        // The map is sorted, so the shim's kinds come in name order.
        for (const auto& [name, n] : clean.calls) add(name);
    }
    return kinds;
}

// Position is judged in the failing run's own trace, not the clean run's. A STOP_DAC row with
// "!START_DAC" fits when the failing STOP_DAC precedes the first START_DAC, or when START_DAC was
// not called.
bool Matches(const Row& row, const Point& p, const Outcome& o) {
    if (row.op != p.op && row.op != p.op.substr(0, p.op.find('@'))) return false;
    if (p.n < row.nFrom || p.n > row.nTo) return false;
    if (row.after.empty()) return true;
    const bool before = row.after[0] == '!';
    const std::string marker = before ? row.after.substr(1) : row.after;
    const size_t failing = FailingLine(p, o.result.trace);
    const size_t first = e2e::FindLine(o.result.trace, marker);
    // If either line is missing this is false: a plain marker then rejects the row and a '!'
    // marker accepts it.
    const bool isAfter = failing != std::string::npos && first != std::string::npos && first < failing;
    return before ? !isAfter : isAfter;
}

std::string Tail(const std::string& text, size_t lines) {
    std::vector<std::string> all = e2e::SplitLines(text);
    std::string out;
    // The comparison keeps the unsigned subtraction from wrapping: with a limit of 6, ten lines
    // start at index 4 and four lines at 0.
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++) out += "    " + all[i] + "\n";
    return out;
}

// What went wrong in a run; empty when nothing did.
std::string Problems(const Program& program, const std::vector<Row>& table, const Point* p, const Outcome& o) {
    const e2e::Result& r = o.result;
    std::ostringstream problems;
    if (r.timedOut) problems << "  hung: killed after " << program.timeoutMs << " ms\n";
    if (r.termSignal != 0) problems << "  ended by signal " << r.termSignal << "\n";
    // The run's expected end: the row for its failure point, or the clean run's.
    const Row* row = nullptr;
    // The clean run is looked up as a point named "clean" with N = 1, so a table needs a row of
    // that name.
    Point clean{Family::Shim, "clean", 1};
    for (const Row& candidate : table)
        if (Matches(candidate, p != nullptr ? *p : clean, o)) {
            row = &candidate;
            break;
        }
    if (row == nullptr) {
        problems << "  the table has no row for this call\n";
    } else {
        if (r.exitCode != row->status)
            problems << "  exit status " << r.exitCode << ", expected " << row->status << "\n";
        // The message may be on either stream. One that spans two lines also checks that they are
        // adjacent.
        if ((r.out + r.err).find(row->message) == std::string::npos)
            problems << "  the message \"" << row->message << "\" is missing\n";
    }
    // Released once, last, when an interface was made.
    // (The base interface, "Qusbbase", lives as long as the process and is never released.)
    bool made = false;
    // Only a successful creation of an interface whose name starts with m counts. After a failed
    // one, a ReleaseInstance line is itself a problem.
    for (const auto& line : r.trace) made = made || (line.rfind("CreateQInstance(\"m", 0) == 0 && e2e::EndsWith(line, "= ok"));
    if (made) {
        if (::testing::AssertionResult released = e2e::ReleasedOnceLast(r.trace); !released)
            problems << "  interface: " << released.message() << "\n";
    } else if (e2e::CountLines(r.trace, "ReleaseInstance(") != 0) {
        problems << "  released an interface that was never made\n";
    }
    // A key that the report lacks is passed over.
    for (const char* key : {"pending_requests", "adc_running", "dac_running"}) {
        auto it = r.report.find(key);
        if (it != r.report.end() && it->second != "0") problems << "  final state: " << key << "=" << it->second << "\n";
    }
    if (program.pty && o.terminal != "same\n")
        problems << "  terminal: " << (o.terminal.empty() ? std::string("no report") : o.terminal) << "\n";
    // The caller takes an empty string as success, so the tails are added only when something was
    // noted.
    if (problems.str().empty()) return "";
    std::ostringstream s;
    s << program.name << ", " << (p != nullptr ? Describe(*p) : std::string("clean run")) << ":\n"
      << problems.str() << "  standard output ends:\n"
      << Tail(r.out, 6) << "  standard error ends:\n"
      << Tail(r.err, 6) << "  trace ends:\n"
      << Tail(e2e::Join(r.trace, "\n"), 6);
    return s.str();
}

}  // namespace

void RunFailurePoints(const Program& program, const std::vector<Row>& table, Family family) {
    const Outcome clean = Execute(program, nullptr);
    const std::string cleanProblems = Problems(program, table, nullptr, clean);
    // FAIL returns from the function, so no fault is injected when the clean run, the source of
    // the kinds, is already wrong.
    if (!cleanProblems.empty()) FAIL() << cleanProblems;
    const std::vector<std::string> kinds = Kinds(family, clean);
    if (kinds.empty()) GTEST_SKIP() << program.name << " makes no call of this family";
    if (getenv("FP_VERBOSE") != nullptr) {
        std::string list;
        for (const auto& k : kinds) list += " " + k;
        fprintf(stderr, "%s: kinds:%s\n", program.name.c_str(), list.c_str());
    }
    int runs = 0;
    for (const std::string& kind : kinds) {
        for (int n = 1;; n++) {
            if (n > program.maxN) break;  // a per-block call (see failpoints.h)
            const Point point{family, kind, n};
            const char* only = getenv("FP_ONLY");  // "<kind>:<N>" runs that point alone, and shows it
            // The loop goes on because the wanted N may still lie ahead; an N above maxN is not
            // reached.
            if (only != nullptr && only != kind + ":" + std::to_string(n)) continue;
            const Outcome o = Execute(program, &point);
            if (only != nullptr)
                fprintf(stderr, "calls made %ld\n--- out\n%s--- err\n%s--- trace\n%s\n", CallsMade(point, o),
                        o.result.out.c_str(), o.result.err.c_str(), e2e::Join(o.result.trace, "\n").c_str());
            runs++;
            // The fault did not fire (no N-th call): the kind is done, unless the run went
            // wrong all the same.
            const bool fired = CallsMade(point, o) >= n;
            // For a call made twice, N = 1 and N = 2 fire; the run for N = 3 sees two calls and
            // ends the kind here. Its exit status and message are not checked, but a hang or a
            // signal still goes to Problems.
            if (!fired && !o.result.timedOut && o.result.termSignal == 0) break;
            if (getenv("FP_VERBOSE") != nullptr)
                fprintf(stderr, "%s %s: status %d, out \"%s\" err \"%s\"\n", program.name.c_str(),
                        Describe(point).c_str(), o.result.exitCode, Tail(o.result.out, 1).c_str(),
                        Tail(o.result.err, 2).c_str());
            const std::string problems = Problems(program, table, &point, o);
            // ADD_FAILURE does not return, so the remaining points still run.
            if (!problems.empty()) ADD_FAILURE() << problems;
            if (!fired) break;
        }
    }
    ::testing::Test::RecordProperty("runs", runs);
}

// GoogleTest appends this to the test name, so each result must be unique and made of letters,
// digits or underscores.
std::string FamilyName(const ::testing::TestParamInfo<Family>& info) {
    return info.param == Family::Module ? "module" : info.param == Family::Stream ? "stream" : "shim";
}

// GoogleTest finds this overload through the namespace of Family when it prints a parameter. The
// index 0 is a filler, as FamilyName reads only param.
void PrintTo(Family family, std::ostream* os) { *os << FamilyName({family, 0}); }

// Writes a 44-byte header, then four bytes per frame. For 40000 frames at rate 50000 the data size
// is 160000, the RIFF size 160036 and the byte rate 200000. The sizes are unsigned 32-bit values,
// so a frame count near 2^30 would wrap them.
std::string StereoWav(unsigned rate, unsigned frames) {
    std::string w = "RIFF";
    e2e::PutLe32(w, 36 + frames * 4);
    w += "WAVEfmt ";
    e2e::PutLe32(w, 16);
    e2e::PutLe16(w, 1);
    e2e::PutLe16(w, 2);
    e2e::PutLe32(w, rate);
    e2e::PutLe32(w, rate * 4);
    e2e::PutLe16(w, 4);
    e2e::PutLe16(w, 16);
    w += "data";
    e2e::PutLe32(w, frames * 4);
    for (unsigned i = 0; i < frames; i++) {
        // Each channel is a ramp of its own slope cut to 16 bits; the first wraps at i = 1772,
        // where 65564 becomes 28.
        e2e::PutLe16(w, (i * 37) & 0xFFFF);
        e2e::PutLe16(w, (i * 91) & 0xFFFF);
    }
    return w;
}

}  // namespace fp
