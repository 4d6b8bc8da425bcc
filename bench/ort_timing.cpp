// Measuring shim for the benchmark: stands in for ONNX Runtime's
// OrtGetApiBase() and hands out a copy of the runtime's function table whose
// Run and CreateSession entries record how long they took. The engine fetches
// its table through OrtGetApiBase() once, when the module loads, so loading
// this library with RTLD_GLOBAL before the module makes every inference and
// every model load of the engine pass through the clock below, with no change
// to the engine itself.
//
// The benchmark reads the records through the extern "C" functions at the end
// (ctypes). The engine runs line batches on several threads at once, with
// the interpreter lock released, so the records are kept under a lock.
#include <onnxruntime_c_api.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

struct Event {
    const OrtSession* session;
    int64_t start_ns;
    int64_t end_ns;
    int64_t rss_before;  // resident bytes when the run started and ended
    int64_t rss_after;
};

std::mutex records_mutex;  // guards the records below
std::vector<Event> run_events;
int64_t load_ns = 0;
int64_t load_rss_bytes = 0;
int load_count = 0;

const OrtApi* real_api = nullptr;
OrtApi timed_api;
OrtApiBase timed_base;

// Resident set size from /proc/self/statm (second field, in pages).
int64_t resident_bytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : 0;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

OrtStatus* ORT_API_CALL timed_run(OrtSession* session, const OrtRunOptions* run_options,
                                  const char* const* input_names, const OrtValue* const* inputs, size_t input_len,
                                  const char* const* output_names, size_t output_names_len, OrtValue** outputs) NO_EXCEPTION {
    const int64_t rss_before = resident_bytes();
    const int64_t start = now_ns();
    OrtStatus* status =
        real_api->Run(session, run_options, input_names, inputs, input_len, output_names, output_names_len, outputs);
    const int64_t end = now_ns();
    const int64_t rss_after = resident_bytes();
    const std::lock_guard<std::mutex> lock(records_mutex);
    run_events.push_back({session, start, end, rss_before, rss_after});
    return status;
}

OrtStatus* ORT_API_CALL timed_create_session(const OrtEnv* env, const ORTCHAR_T* model_path,
                                             const OrtSessionOptions* options, OrtSession** out) NO_EXCEPTION {
    const int64_t rss_before = resident_bytes();
    const int64_t start = now_ns();
    OrtStatus* status = real_api->CreateSession(env, model_path, options, out);
    const int64_t took = now_ns() - start;
    const int64_t grew = resident_bytes() - rss_before;
    const std::lock_guard<std::mutex> lock(records_mutex);
    load_ns += took;
    load_rss_bytes += grew;
    ++load_count;
    return status;
}

const OrtApi* ORT_API_CALL timed_get_api(uint32_t version) NO_EXCEPTION {
    if (real_api == nullptr) return nullptr;
    // Only the version the engine was built for is wrapped; the table copied is
    // the one the headers describe.
    if (version != ORT_API_VERSION) return nullptr;
    return &timed_api;
}

const OrtApiBase* real_base() {
    void* runtime = dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
    if (runtime == nullptr) runtime = dlopen("libonnxruntime.so", RTLD_NOW | RTLD_LOCAL);
    if (runtime == nullptr) return nullptr;
    using GetBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetBase>(dlsym(runtime, "OrtGetApiBase"));
    return get_base == nullptr ? nullptr : get_base();
}

}  // namespace

extern "C" {

ORT_EXPORT const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
    static const OrtApiBase* base = [] {
        const OrtApiBase* real = real_base();
        if (real == nullptr) std::abort();
        real_api = real->GetApi(ORT_API_VERSION);
        if (real_api != nullptr) {
            timed_api = *real_api;
            timed_api.Run = &timed_run;
            timed_api.CreateSession = &timed_create_session;
        }
        timed_base.GetApi = &timed_get_api;
        timed_base.GetVersionString = real->GetVersionString;
        return &timed_base;
    }();
    return base;
}

// Clears the records.
void tarq_timing_reset() {
    const std::lock_guard<std::mutex> lock(records_mutex);
    run_events.clear();
    load_ns = 0;
    load_rss_bytes = 0;
    load_count = 0;
}
size_t tarq_timing_run_count() {
    const std::lock_guard<std::mutex> lock(records_mutex);
    return run_events.size();
}
// Event i: the session (as an opaque number), start and end in nanoseconds of
// the steady clock, resident bytes before and after the run.
void tarq_timing_run_event(size_t i, uint64_t* session, int64_t* start_ns, int64_t* end_ns, int64_t* rss_before,
                           int64_t* rss_after) {
    const std::lock_guard<std::mutex> lock(records_mutex);
    *session = reinterpret_cast<uintptr_t>(run_events[i].session);
    *start_ns = run_events[i].start_ns;
    *end_ns = run_events[i].end_ns;
    *rss_before = run_events[i].rss_before;
    *rss_after = run_events[i].rss_after;
}
int64_t tarq_timing_load_ns() {
    const std::lock_guard<std::mutex> lock(records_mutex);
    return load_ns;
}
// Growth of the resident set across the model loads.
int64_t tarq_timing_load_rss_bytes() {
    const std::lock_guard<std::mutex> lock(records_mutex);
    return load_rss_bytes;
}
int tarq_timing_load_count() {
    const std::lock_guard<std::mutex> lock(records_mutex);
    return load_count;
}
int64_t tarq_timing_now_ns() { return now_ns(); }
int tarq_timing_active() { return real_api != nullptr ? 1 : 0; }

}  // extern "C"
