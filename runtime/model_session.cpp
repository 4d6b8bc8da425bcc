#include "runtime/model_session.h"

#include <dlfcn.h>
#include <sched.h>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tarq {

namespace {

const OrtApi& api() { return Ort::GetApi(); }

// Owns a tensor type-and-shape description for the span of one query.
struct TypeAndShape {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    ~TypeAndShape() { api().ReleaseTensorTypeAndShapeInfo(info); }
};

TypeAndShape type_and_shape(const Ort::Value& value) {
    TypeAndShape result;
    check_status(api().GetTensorTypeAndShape(value, &result.info));
    return result;
}

std::vector<int64_t> dimensions(const OrtTensorTypeAndShapeInfo* info) {
    size_t count = 0;
    check_status(api().GetDimensionsCount(info, &count));
    std::vector<int64_t> dims(count);
    check_status(api().GetDimensions(info, dims.data(), count));
    return dims;
}

}  // namespace

std::string runtime_library_in(const std::string& capi_dir) {
    static const std::string prefix = "libonnxruntime.so.1.";
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(capi_dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(it->path().string());
    }
    if (found.size() != 1) {
        throw std::runtime_error("expected one " + prefix + "* in " + capi_dir + " (the onnxruntime wheel's library), found " +
                                 std::to_string(found.size()) + (error ? " (" + error.message() + ")" : std::string()));
    }
    return found.front();
}

void init_runtime_api(const std::string& library_path) {
    using GetApiBase = const OrtApiBase* (*)();
    static std::mutex guard;
    static bool ready = false;
    const std::lock_guard<std::mutex> lock(guard);
    if (ready) return;

    auto get_base = reinterpret_cast<GetApiBase>(dlsym(RTLD_DEFAULT, "OrtGetApiBase"));
    if (get_base == nullptr) {
        // Never closed: sessions, the environment and the table live until exit.
        void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            throw std::runtime_error("cannot load ONNX Runtime from " + library_path + ": " +
                                     (why != nullptr ? why : "unknown error"));
        }
        get_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
        if (get_base == nullptr) throw std::runtime_error(library_path + " has no OrtGetApiBase: not an ONNX Runtime library");
    }
    const OrtApiBase* base = get_base();
    const OrtApi* table = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (table == nullptr) {
        throw std::runtime_error("ONNX Runtime " + std::string(base != nullptr ? base->GetVersionString() : "?") + " (" +
                                 library_path + ") cannot serve API version " + std::to_string(ORT_API_VERSION) +
                                 "; install release 1." + std::to_string(ORT_API_VERSION) + " or later");
    }
    Ort::InitApi(table);
    ready = true;
}

void check_status(OrtStatus* status) {
    if (status == nullptr) return;
    // The status is released however the message copy or the throw goes.
    std::unique_ptr<OrtStatus, void (*)(OrtStatus*)> owned(status, [](OrtStatus* s) { api().ReleaseStatus(s); });
    std::string message = api().GetErrorMessage(status);
    const OrtErrorCode code = api().GetErrorCode(status);
    throw Ort::Exception(std::move(message), code);
}

namespace {

// Flush-to-zero and denormals-are-zero on the calling thread while it lives,
// the thread's own modes back afterwards. The shipped English recogniser holds
// some 790,000 denormal weights: the processor takes a slow assist on each
// product with one, and a 48 x 1200 line took 0.46 s instead of 0.16 s on
// one core. A denormal contributes less than 1e-38 to any sum, so flushing
// changes no reading.
class DenormalsAsZero {
public:
#if defined(__SSE2__)
    DenormalsAsZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
    ~DenormalsAsZero() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_;
#endif
};

// One CPU arena for every session that keeps an arena, registered on the
// environment. Each session would otherwise keep an arena of its own, sized to
// its largest run: the detector's map, the recogniser's widest batch and the
// decoder's steps would each hold their peak although they never run at the
// same time. The arena grows by what a run asks for, not to the next power
// of two.
void register_shared_arena(Ort::Env& environment) {
    OrtMemoryInfo* raw_info = nullptr;
    check_status(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_info));
    const Ort::MemoryInfo info(raw_info);
    const char* keys[] = {"arena_extend_strategy"};
    const size_t values[] = {1};  // kSameAsRequested
    OrtArenaCfg* raw_config = nullptr;
    check_status(api().CreateArenaCfgV2(keys, values, 1, &raw_config));
    const std::unique_ptr<OrtArenaCfg, void (*)(OrtArenaCfg*)> config(
        raw_config, [](OrtArenaCfg* c) { api().ReleaseArenaCfg(c); });
    check_status(api().CreateAndRegisterAllocator(environment, info, config.get()));
}

}  // namespace

Ort::Env open_environment(const char* log_id) {
    shared_environment();  // first, so that the runtime's one environment has the shared pool
    OrtEnv* raw = nullptr;
    check_status(api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, log_id, &raw));
    Ort::Env environment(raw);
    check_status(api().SetLanguageProjection(environment, ORT_PROJECTION_CPLUSPLUS));
    return environment;
}

const Ort::Env& shared_environment() {
    // A function-local static: made once, by the first caller, even when
    // several threads ask at once; a failure is thrown to that caller and the
    // next one tries again. Never released: at exit the runtime library, which
    // we opened after this library loaded, is finalised before our statics,
    // so releasing the environment then would call into a finalised runtime.
    static const Ort::Env* environment = [] {
        OrtThreadingOptions* raw_options = nullptr;
        check_status(api().CreateThreadingOptions(&raw_options));
        std::unique_ptr<OrtThreadingOptions, void (*)(OrtThreadingOptions*)> options(
            raw_options, [](OrtThreadingOptions* o) { api().ReleaseThreadingOptions(o); });
        check_status(api().SetGlobalIntraOpNumThreads(options.get(), inference_thread_count(RuntimeSettings())));
        check_status(api().SetGlobalInterOpNumThreads(options.get(), 1));
        check_status(api().SetGlobalSpinControl(options.get(), 0));
        check_status(api().SetGlobalDenormalAsZero(options.get()));
        OrtEnv* raw = nullptr;
        check_status(api().CreateEnvWithGlobalThreadPools(ORT_LOGGING_LEVEL_WARNING, "tarq", options.get(), &raw));
        Ort::Env* made = new Ort::Env(raw);
        register_shared_arena(*made);
        return made;
    }();
    return *environment;
}

int affinity_core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

int startable_threads(int wanted) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<std::thread> started;
    started.reserve(static_cast<size_t>(std::max(wanted - 1, 0)));
    try {
        for (int i = 1; i < wanted; ++i) {
            started.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return release; });
            });
        }
    } catch (const std::system_error&) {
        // No more threads could start: the count so far is the answer.
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    for (std::thread& thread : started) thread.join();
    return static_cast<int>(started.size()) + 1;
}

int inference_thread_count(const RuntimeSettings& settings) {
    const int wanted = settings.intra_op_threads > 0 ? settings.intra_op_threads : affinity_core_count();
    const int startable = startable_threads(wanted);
    // Half of what just started leaves room for the stacks and heaps the
    // threads and the rest of the process take next.
    return startable >= wanted ? wanted : std::max(startable / 2, 1);
}

Ort::Session open_session(const Ort::Env& environment, const std::string& model_path,
                          const RuntimeSettings& settings, bool own_arena) {
    // The options object is released whether or not the session opens.
    Ort::SessionOptions options;
    if (settings.intra_op_threads > 0) {
        options.SetIntraOpNumThreads(inference_thread_count(settings));
        options.SetInterOpNumThreads(1);
        // Between the operators of a run the pool's threads spin instead of
        // sleeping: woken through the kernel for every operator, four threads
        // ran the detector 1.2 times as fast as one, and 1.75 times spinning.
        // They stop the moment the run returns.
        options.AddConfigEntry("session.intra_op.allow_spinning", "1");
        options.AddConfigEntry("session.force_spinning_stop", "1");
        options.AddConfigEntry("session.set_denormal_as_zero", "1");
    } else {
        options.DisablePerSessionThreads();
    }
    if (settings.cpu_arena) {
        if (!own_arena) options.AddConfigEntry("session.use_env_allocators", "1");
    } else {
        options.DisableCpuMemArena();
    }
    if (!settings.memory_pattern) options.DisableMemPattern();
    return Ort::Session(environment, model_path.c_str(), options);
}

ModelSession::ModelSession(const char* log_id, const std::vector<std::string>& model_paths,
                           const RuntimeSettings& settings, std::size_t own_arena_from)
    : environment_(open_environment(log_id)) {
    sessions_.reserve(model_paths.size());
    for (std::size_t i = 0; i < model_paths.size(); ++i) {
        sessions_.push_back(open_session(environment_, model_paths[i], settings, i >= own_arena_from));
    }
}

namespace {

// `settings` for sessions whose runs each take only the calling thread.
RuntimeSettings run_on_caller(RuntimeSettings settings) {
    settings.intra_op_threads = 1;
    return settings;
}

}  // namespace

BatchedModel::BatchedModel(const char* log_id, std::vector<std::string> model_paths, const RuntimeSettings& settings,
                           std::size_t own_arena_from)
    : log_id_(log_id),
      model_paths_(std::move(model_paths)),
      settings_(settings),
      own_arena_from_(own_arena_from),
      threads_(inference_thread_count(settings)),
      on_caller_(log_id, model_paths_, run_on_caller(settings), own_arena_from) {}

ModelSession& BatchedModel::for_batches(std::size_t batches, int& side_by_side) {
    if (threads_ > 1 && 2 * batches <= static_cast<std::size_t>(threads_)) {
        if (!pooled_) pooled_ = std::make_unique<ModelSession>(log_id_, model_paths_, settings_, own_arena_from_);
        side_by_side = 1;
        return *pooled_;
    }
    side_by_side = threads_;
    return on_caller_;
}

std::size_t input_count(const Ort::Session& session) {
    size_t count = 0;
    check_status(api().SessionGetInputCount(session, &count));
    return count;
}

std::string read_input_name(const Ort::Session& session, std::size_t index) {
    Ort::AllocatorWithDefaultOptions allocator;
    return session.GetInputNameAllocated(index, allocator).get();
}

std::vector<int64_t> input_shape(const Ort::Session& session, std::size_t index) {
    Ort::TypeInfo type_info = session.GetInputTypeInfo(index);
    const OrtTensorTypeAndShapeInfo* info = nullptr;
    check_status(api().CastTypeInfoToTensorInfo(type_info, &info));
    if (info == nullptr) return {};  // not a tensor input: no declared dimensions
    return dimensions(info);
}

std::map<std::string, std::vector<int64_t>> input_shapes(const Ort::Session& session) {
    std::map<std::string, std::vector<int64_t>> shapes;
    for (size_t i = 0; i < input_count(session); ++i) shapes[read_input_name(session, i)] = input_shape(session, i);
    return shapes;
}

std::vector<std::string> output_names(const Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> result;
    for (size_t i = 0; i < session.GetOutputCount(); ++i) result.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    return result;
}

std::string model_metadata(const Ort::Session& session, const char* key) {
    Ort::AllocatorWithDefaultOptions allocator;
    const Ort::ModelMetadata metadata = session.GetModelMetadata();
    const Ort::AllocatedStringPtr value = metadata.LookupCustomMetadataMapAllocated(key, allocator);
    return value ? std::string(value.get()) : std::string();
}

Ort::MemoryInfo cpu_memory_info() {
    OrtMemoryInfo* raw = nullptr;
    check_status(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw));
    return Ort::MemoryInfo(raw);
}

Ort::Value make_tensor(const Ort::MemoryInfo& memory_info, void* data, std::size_t byte_count,
                       const std::vector<int64_t>& shape, ONNXTensorElementDataType element_type) {
    OrtValue* raw = nullptr;
    check_status(api().CreateTensorWithDataAsOrtValue(memory_info, data, byte_count, shape.data(), shape.size(),
                                                      element_type, &raw));
    return Ort::Value(raw);
}

std::vector<Ort::Value> run_session(Ort::Session& session, const std::vector<const char*>& input_names,
                                    const std::vector<Ort::Value>& inputs,
                                    const std::vector<const char*>& output_names) {
    if (input_names.size() != inputs.size()) {
        throw std::invalid_argument("run_session: " + std::to_string(input_names.size()) + " input names for " +
                                    std::to_string(inputs.size()) + " inputs");
    }
    std::vector<const OrtValue*> raw_inputs;
    raw_inputs.reserve(inputs.size());
    for (const Ort::Value& v : inputs) raw_inputs.push_back(v);

    // Ort::Value is a single owning pointer, so the runtime can write the
    // outputs straight into this vector; whatever it made is released with the
    // vector if the run fails.
    std::vector<Ort::Value> outputs;
    outputs.reserve(output_names.size());
    for (size_t i = 0; i < output_names.size(); ++i) outputs.emplace_back(nullptr);
    static_assert(sizeof(Ort::Value) == sizeof(OrtValue*), "Ort::Value must be a bare pointer");
    const DenormalsAsZero calling_thread;  // the runtime's pool threads have theirs set when they start
    check_status(api().Run(session, nullptr, input_names.data(), raw_inputs.data(), raw_inputs.size(),
                           output_names.data(), output_names.size(),
                           reinterpret_cast<OrtValue**>(outputs.data())));
    return outputs;
}

Ort::Value run_float_input(Ort::Session& session, const std::string& input_name, std::vector<float>& data,
                           const std::vector<int64_t>& shape, const char* output_name) {
    const Ort::MemoryInfo memory_info = cpu_memory_info();
    std::vector<Ort::Value> inputs;
    inputs.push_back(make_tensor(memory_info, data.data(), data.size() * sizeof(float), shape,
                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
    std::vector<Ort::Value> outputs = run_session(session, {input_name.c_str()}, inputs, {output_name});
    return std::move(outputs.front());
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string text;
    for (int64_t d : shape) text += (text.empty() ? "" : ", ") + std::to_string(d);
    return "[" + text + "]";
}

std::vector<int64_t> tensor_shape(const Ort::Value& value) { return dimensions(type_and_shape(value).info); }

const float* tensor_data(const Ort::Value& value, const char* what) {
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    check_status(api().GetTensorElementType(type_and_shape(value).info, &type));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw std::runtime_error(std::string(what) + ": expected a float32 tensor, got element type " +
                                 std::to_string(static_cast<int>(type)));
    }
    void* data = nullptr;
    check_status(api().GetTensorMutableData(const_cast<OrtValue*>(static_cast<const OrtValue*>(value)), &data));
    return static_cast<const float*>(data);
}

std::size_t tensor_element_count(const Ort::Value& value) {
    size_t count = 0;
    check_status(api().GetTensorShapeElementCount(type_and_shape(value).info, &count));
    return count;
}

}  // namespace tarq
