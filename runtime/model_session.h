// The one way every TARQ model talks to ONNX Runtime.
//
// All functions run on the calling thread and either succeed or throw
// Ort::Exception carrying the runtime's own message and error code. Nothing
// here logs; the runtime's logger reports at warning level under the
// environment's log identifier.
//
// Ownership: every runtime handle is held by an Ort:: wrapper object and is
// released when that object goes out of scope, so every exit path (exceptions
// included) releases what it made. A tensor made over a caller's buffer never
// owns the buffer: the buffer must outlive the tensor.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarq {

// The ONNX Runtime shared library in `capi_dir`, the folder of the onnxruntime
// wheel that holds it: the one file named libonnxruntime.so.1.<minor>.<patch>.
// Throws std::runtime_error naming the folder when it has none or several.
std::string runtime_library_in(const std::string& capi_dir);

// Loads ONNX Runtime's C API and installs the function table of the API version
// the headers name (ORT_API_VERSION) for the wrapper classes. Call before any
// other runtime call; later calls do nothing. The engine links no runtime
// library of its own: when the process already has an OrtGetApiBase in its
// global scope (a runtime, or a measuring stand-in for one, loaded with
// RTLD_GLOBAL before us) that one serves; otherwise `library_path` is opened
// privately and stays loaded for the life of the process. Throws
// std::runtime_error naming the library when it cannot be opened or cannot
// serve that API version.
void init_runtime_api(const std::string& library_path);

// Throws Ort::Exception built from a non-null status (message and code) and
// releases the status; does nothing for a null status.
void check_status(OrtStatus* status);

// A runtime environment (warning-level logging under `log_id`). The environment
// must outlive every session opened in it. The runtime keeps one environment
// per process and hands it to every caller: the first call makes it, through
// shared_environment(), with the process-wide thread pool.
Ort::Env open_environment(const char* log_id);

// The process's environment with its inference thread pool: affinity_core_count()
// threads (fewer when not that many can start, see inference_thread_count),
// one inter-op thread, no spinning when idle. Made on the first call and kept
// to the end of the process. Sessions share the pool, so the process runs one
// set of inference threads however many models and engines it opens, and no
// later model load starts a thread (a thread that fails to start inside the
// runtime's pool hangs its constructor). The line models' batches run on
// threads of each call's own instead (see BatchedModel), which a call does
// without when they cannot start.
const Ort::Env& shared_environment();

// How many threads a session's inference may use. ONNX Runtime's own default
// is a pool per session of one thread per core of the machine, whatever the
// process's CPU affinity, whose workers spin while they wait; several engines
// in one machine then fight over every core, and each pool's threads cost
// address space. 0 threads means the process-wide pool of shared_environment();
// N > 0 gives the session a pool of its own of N threads.
struct RuntimeSettings {
    int intra_op_threads = 0;
    // ONNX Runtime's CPU arena (memory of a run kept for the next) and memory
    // pattern (a run's allocations planned from the previous run of the same
    // shapes). Line batches and tiles come in ever new shapes, so a pattern
    // is planned, kept and rarely used again for each: without it a 300 dpi
    // page on one thread peaks at 352 MiB instead of 460, no slower. Without
    // the arena too it peaks at 402 MiB. The arena is one for the whole
    // process, shared by every session that keeps one (registered on
    // shared_environment()): the 30-line page of bench/run.py peaks at
    // 287 MiB instead of 307 with an arena per session.
    bool cpu_arena = true;
    bool memory_pattern = false;
};

// Number of cores in this process's CPU affinity mask (at least 1).
int affinity_core_count();

// How many threads, counting the caller, can run at once right now, up to
// `wanted` (at least 1): starts wanted - 1 idle threads, stops at the first that
// cannot start (address space or thread limit), and joins them all.
int startable_threads(int wanted);

// Inference threads for a session: `settings.intra_op_threads` (0:
// affinity_core_count()) when that many can start, else half of what can, at
// least 1. ONNX Runtime's thread pool hangs in its constructor when one of its
// threads fails to start (it joins workers that never learn to stop), so the
// count it is given is one this process has just shown it can start.
int inference_thread_count(const RuntimeSettings& settings);

// Opens `model_path` (handed to the runtime unchanged) on the CPU provider with
// default graph optimisation: on the process-wide pool when
// `settings.intra_op_threads` is 0, else on a pool of its own of
// inference_thread_count(settings) threads and one inter-op thread, whose
// threads spin during a run and stop spinning when it returns. With
// `settings.cpu_arena`, the session takes its memory from the process's
// shared arena, or with `own_arena` from an arena of its own.
Ort::Session open_session(const Ort::Env& environment, const std::string& model_path,
                          const RuntimeSettings& settings = RuntimeSettings(), bool own_arena = false);

std::size_t input_count(const Ort::Session& session);

// Name of input `index`, copied into an owned string.
std::string read_input_name(const Ort::Session& session, std::size_t index);

// Declared dimension sizes of input `index`; a negative size marks a free
// dimension.
std::vector<int64_t> input_shape(const Ort::Session& session, std::size_t index);

// Declared dimension sizes of every input, by the input's name.
std::map<std::string, std::vector<int64_t>> input_shapes(const Ort::Session& session);

// Names of the model's outputs, in the model's order.
std::vector<std::string> output_names(const Ort::Session& session);

// The value the model's metadata records under `key`; empty when it records none.
std::string model_metadata(const Ort::Session& session, const char* key);

// A CPU memory description; one serves every tensor of a call or batch.
Ort::MemoryInfo cpu_memory_info();

// A tensor laid over `data` without copying. `byte_count` must equal the
// product of `shape` times the element size, or the runtime refuses it.
Ort::Value make_tensor(const Ort::MemoryInfo& memory_info, void* data, std::size_t byte_count,
                       const std::vector<int64_t>& shape, ONNXTensorElementDataType element_type);

// Runs the session without run options. Names and inputs pair up by position;
// the outputs come back in the order of `output_names`. When the run fails,
// outputs already made for it are released before the exception leaves.
std::vector<Ort::Value> run_session(Ort::Session& session, const std::vector<const char*>& input_names,
                                    const std::vector<Ort::Value>& inputs,
                                    const std::vector<const char*>& output_names);

// The runtime objects one model class owns: an environment and the sessions
// opened in it, one per model file in the order given. Destruction (and a
// constructor that fails part-way) releases the sessions, then the
// environment: the members' order.
class ModelSession {
public:
    // The files from index `own_arena_from` on open with an arena of their own
    // (see open_session).
    ModelSession(const char* log_id, const std::vector<std::string>& model_paths,
                 const RuntimeSettings& settings = RuntimeSettings(), std::size_t own_arena_from = kNoOwnArena);

    static constexpr std::size_t kNoOwnArena = static_cast<std::size_t>(-1);
    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    Ort::Session& session(std::size_t index = 0) { return sessions_.at(index); }

private:
    Ort::Env environment_;
    std::vector<Ort::Session> sessions_;
};

// A model read in line batches: its sessions open on the calling thread
// alone, and batches run side by side, one thread each (see run_parallel).
// A call of too few batches to share out (2 x batches <= threads) runs them
// one after the other on sessions opened again, on first use, with the
// settings as given: a lone line on four threads then takes its four.
class BatchedModel {
public:
    BatchedModel(const char* log_id, std::vector<std::string> model_paths, const RuntimeSettings& settings,
                 std::size_t own_arena_from = ModelSession::kNoOwnArena);
    BatchedModel(const BatchedModel&) = delete;
    BatchedModel& operator=(const BatchedModel&) = delete;

    // The sessions that open first, for reading what the model declares.
    ModelSession& first() { return on_caller_; }
    // Inference threads of the settings: at most this many batches run at once.
    int threads() const { return threads_; }
    // The sessions for a call of `batches` batches, and in `side_by_side`
    // how many threads run its batches at once.
    ModelSession& for_batches(std::size_t batches, int& side_by_side);

private:
    const char* log_id_;
    std::vector<std::string> model_paths_;
    RuntimeSettings settings_;
    std::size_t own_arena_from_;
    int threads_;  // inference_thread_count(settings_)
    ModelSession on_caller_;
    std::unique_ptr<ModelSession> pooled_;
};

// Runs a model with one float input and one output: `data` goes in without a
// copy as a tensor of `shape` under `input_name` (its size must match the
// shape), and the output named `output_name` comes back. The input tensor and
// its memory description are released before returning.
Ort::Value run_float_input(Ort::Session& session, const std::string& input_name, std::vector<float>& data,
                           const std::vector<int64_t>& shape, const char* output_name);

// A shape as "[d0, d1, ...]", for error messages.
std::string shape_text(const std::vector<int64_t>& shape);

// Dimension sizes of a tensor value.
std::vector<int64_t> tensor_shape(const Ort::Value& value);

// The float elements of an output tensor, read in place and valid until the
// value is released. Throws std::runtime_error, naming `what`, when the value
// is not a 32-bit float tensor, so no other element type is ever read as float.
const float* tensor_data(const Ort::Value& value, const char* what);

// Number of elements a tensor value holds.
std::size_t tensor_element_count(const Ort::Value& value);

}  // namespace tarq
