/*
 * Binds the worker to ONNX Runtime through a table of C function pointers and turns its status
 * objects into results. Runtime::load opens the library, takes the table and creates the
 * environment; Session::create builds a model on top of it, and Session::run feeds one tensor and
 * copies one out. Every call goes through OrtTable, which frees an error status once its message
 * is copied. Each session shares ownership of the runtime, so the environment outlives the
 * sessions made from it.
 */
#include "ocr/worker/ort.hpp"

#include <dlfcn.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace ocr::worker {

namespace {

// The entry point's two-function table, and the runtime's C types, which are
// opaque to callers.
struct ApiBase {
    // Null means the library does not offer the requested interface version; load() then gives up.
    const void* (*get_api)(std::uint32_t version);
    const char* (*get_version_string)();
};
using Status = void;

// The C interface version the worker asks for: every slot below is in its
// frozen first block, and 1.19 is the oldest runtime the worker accepts.
constexpr std::uint32_t kApiVersion = 19;

// Slots of the function table (0-based) and their C prototypes.
enum Slot : int {
    // Only the numbers bind to the library; the names serve the reader. A slot and the argument
    // types at its call site must be changed together.
    GetErrorMessage = 2,
    CreateEnv = 3,
    CreateSessionFromArray = 8,
    Run = 9,
    CreateSessionOptions = 10,
    DisableCpuMemArena = 19,
    SetSessionGraphOptimizationLevel = 23,
    SetIntraOpNumThreads = 24,
    SessionGetInputName = 36,
    SessionGetOutputName = 37,
    CreateTensorWithDataAsOrtValue = 49,
    GetTensorMutableData = 51,
    GetTensorElementType = 60,
    GetDimensionsCount = 61,
    GetDimensions = 62,
    GetTensorTypeAndShape = 65,
    CreateCpuMemoryInfo = 69,
    AllocatorFree = 76,
    GetAllocatorWithDefaultOptions = 78,
    ReleaseEnv = 92,
    ReleaseStatus = 93,
    ReleaseMemoryInfo = 94,
    ReleaseSession = 95,
    ReleaseValue = 96,
    ReleaseTensorTypeAndShapeInfo = 99,
    ReleaseSessionOptions = 100,
};

// Enumerators of the C interface, passed as plain int. The float element type serves twice: it
// describes the input tensor and is checked on the output.
constexpr int kLoggingWarning = 2;
constexpr int kOptimizeAll = 99;
constexpr int kElementFloat = 1;
constexpr int kDeviceAllocator = 0;
constexpr int kMemTypeDefault = 0;

}  // namespace

// Borrows the library's table and adds types to it. The pointer stays valid because the library is
// never unmapped.
struct OrtTable {
    const void* const* slots;

    // The cast is unchecked: Fn must match the slot's C prototype exactly, or the call passes its
    // arguments wrongly.
    template <class Fn>
    Fn at(Slot slot) const {
        return reinterpret_cast<Fn>(const_cast<void*>(slots[slot]));
    }

    // A non-null status is an error: its message, the status freed.
    std::string take_error(Status* status) const {
        // The text belongs to the status, so it is copied into the string before the status is
        // released.
        std::string message = at<const char* (*)(const Status*)>(GetErrorMessage)(status);
        at<void (*)(Status*)>(ReleaseStatus)(status);
        return message;
    }

    // Calls the slot; an error status becomes an error with its message.
    template <class... Args>
    core::Status call(Slot slot, Args... args) const {
        // The function type is built from the arguments as deduced, without conversion to a
        // prototype. That is why callers cast to const void* and write std::size_t{1}: a bare 1
        // would declare an int parameter.
        Status* status = at<Status* (*)(Args...)>(slot)(args...);
        if (status) return core::fail(take_error(status));
        return {};
    }

    template <class T>
    void release(Slot slot, T* object) const {
        // Release functions return no status, so they do not go through call(). Skipping null lets
        // cleanup run after a creation that failed halfway.
        if (object) at<void (*)(T*)>(slot)(object);
    }
};

unsigned minor_version(const char* version) {
    if (!version) return 0;
    const char* first = std::strchr(version, '.');
    if (!first) return 0;
    // The number ends at the second dot or at the end of the string, so both "1.19" and "1.19.2"
    // give 19.
    const char* end = first + 1 + std::strcspn(first + 1, ".");
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(first + 1, end, value);
    // The whole piece must be digits: "1.19rc.0" stops at the r and gives 0, which load() treats
    // as too old.
    if (ec != std::errc() || ptr != end) return 0;
    return value;
}

core::Result<std::shared_ptr<Runtime>> Runtime::load(const std::filesystem::path& library) {
    // Filled step by step; at an early return the destructor runs on whatever has been set so far.
    std::shared_ptr<Runtime> runtime(new Runtime());
    // RTLD_LOCAL: its symbols stay out of the program's namespace; the
    // absolute path means no search path or environment is consulted.
    runtime->handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!runtime->handle_) {
        // Read straight after the failure, since dlerror reports the latest error and then clears
        // it.
        const char* why = ::dlerror();
        return core::fail(std::string("cannot load ONNX Runtime: ") + (why ? why : "?"));
    }
    auto entry = reinterpret_cast<const ApiBase* (*)()>(::dlsym(runtime->handle_, "OrtGetApiBase"));
    if (!entry) return core::fail("no OrtGetApiBase in the library");
    const ApiBase* base = entry();
    if (!base || !base->get_version_string || !base->get_api)
        return core::fail("the library gave no entry table");
    const char* version = base->get_version_string();
    runtime->version_ = version ? version : "";
    // Checked before the table is requested. A null version string counts as 0 and is refused here
    // too.
    if (minor_version(version) < kApiVersion)
        return core::fail("ONNX Runtime " + runtime->version_ + " is older than 1.19");
    auto slots = static_cast<const void* const*>(base->get_api(kApiVersion));
    if (!slots) return core::fail("the library refused its C interface 19");
    runtime->table_ = new OrtTable{slots};
    void* env = nullptr;
    auto made = runtime->table_->call(CreateEnv, kLoggingWarning, "sorrel-ocr", &env);
    if (!made) return core::fail("cannot create the environment: " + made.error().message);
    runtime->env_ = env;
    return runtime;
}

Runtime::~Runtime() {
    // The environment is released through the table, so the table is deleted last. Both may be
    // null when load() stopped early.
    if (table_) table_->release(ReleaseEnv, env_);
    delete table_;
    // The library stays mapped: its pool threads may still be winding down.
}

core::Result<Session> Session::create(std::shared_ptr<Runtime> runtime,
                                      std::span<const std::uint8_t> model) {
    const OrtTable& api = runtime->table();
    Session session;
    // Set before anything is created: reset() needs the runtime to free the options and the
    // session if a later step fails.
    session.runtime_ = runtime;
    void* options = nullptr;
    if (auto made = api.call(CreateSessionOptions, &options); !made)
        return std::unexpected(made.error());
    // Handed over at once, so that every return below frees the options.
    session.options_ = options;
    if (auto set = api.call(SetIntraOpNumThreads, options, 4); !set)
        return std::unexpected(set.error());
    if (auto set = api.call(SetSessionGraphOptimizationLevel, options, kOptimizeAll); !set)
        return std::unexpected(set.error());
    if (auto set = api.call(DisableCpuMemArena, options); !set) return std::unexpected(set.error());
    void* created = nullptr;
    if (auto made = api.call(CreateSessionFromArray, static_cast<const void*>(runtime->env()),
                             static_cast<const void*>(model.data()), model.size(),
                             static_cast<const void*>(options), &created);
        !made)
        return std::unexpected(made.error());
    session.session_ = created;

    void* allocator = nullptr;
    if (auto got = api.call(GetAllocatorWithDefaultOptions, &allocator); !got)
        return std::unexpected(got.error());
    for (auto [slot, out] : {std::pair{SessionGetInputName, &session.input_name_},
                             std::pair{SessionGetOutputName, &session.output_name_}}) {
        // The runtime allocates the name. It is copied into the session and given back to the same
        // allocator, whose status is ignored because the copy is already made.
        char* name = nullptr;
        if (auto got =
                api.call(slot, static_cast<const void*>(created), std::size_t{0}, allocator, &name);
            !got)
            return std::unexpected(got.error());
        *out = name;
        (void)api.call(AllocatorFree, allocator, static_cast<void*>(name));
    }
    return session;
}

Session::Session(Session&& other) noexcept
    : runtime_(std::move(other.runtime_)),
      session_(std::exchange(other.session_, nullptr)),
      options_(std::exchange(other.options_, nullptr)),
      input_name_(std::move(other.input_name_)),
      output_name_(std::move(other.output_name_)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The old session is freed while its own runtime is still held; the next assignment may
        // drop the last reference to that runtime.
        reset();
        runtime_ = std::move(other.runtime_);
        session_ = std::exchange(other.session_, nullptr);
        options_ = std::exchange(other.options_, nullptr);
        input_name_ = std::move(other.input_name_);
        output_name_ = std::move(other.output_name_);
    }
    return *this;
}

Session::~Session() {
    reset();
}

void Session::reset() {
    // A moved-from session has no runtime and owns nothing, so there is nothing to free.
    if (!runtime_) return;
    runtime_->table().release(ReleaseSession, session_);
    runtime_->table().release(ReleaseSessionOptions, options_);
    session_ = options_ = nullptr;
}

namespace {

// Frees a runtime object of one kind when it leaves scope.
template <Slot ReleaseSlot>
struct Owned {
    // `object` is filled by passing its address to a creating call. Several of these in one scope
    // are released in reverse order, so the tensor goes before the memory description it was made
    // with.
    const OrtTable& api;
    void* object = nullptr;
    ~Owned() { api.release(ReleaseSlot, object); }
};

}  // namespace

core::Result<Tensor> Session::run(std::span<float> input,
                                  std::span<const std::int64_t> shape) const {
    const OrtTable& api = runtime_->table();
    Owned<ReleaseMemoryInfo> memory{api};
    if (auto made =
            api.call(CreateCpuMemoryInfo, kDeviceAllocator, kMemTypeDefault, &memory.object);
        !made)
        return std::unexpected(made.error());
    // This value only wraps the caller's floats, so `input` must stay alive and unchanged in size
    // until the run is over. The length is given in bytes, the shape in elements.
    Owned<ReleaseValue> value{api};
    if (auto made =
            api.call(CreateTensorWithDataAsOrtValue, static_cast<const void*>(memory.object),
                     static_cast<void*>(input.data()), input.size_bytes(), shape.data(),
                     shape.size(), kElementFloat, &value.object);
        !made)
        return std::unexpected(made.error());

    const char* input_names[] = {input_name_.c_str()};
    const char* output_names[] = {output_name_.c_str()};
    const void* inputs[] = {value.object};
    // Left null on purpose: the runtime then allocates the output itself, and this owner releases
    // it.
    Owned<ReleaseValue> output{api};
    if (auto ran =
            api.call(Run, session_, static_cast<const void*>(nullptr),
                     static_cast<const char* const*>(input_names),
                     static_cast<const void* const*>(inputs), std::size_t{1},
                     static_cast<const char* const*>(output_names), std::size_t{1}, &output.object);
        !ran)
        return std::unexpected(ran.error());

    Owned<ReleaseTensorTypeAndShapeInfo> info{api};
    if (auto got =
            api.call(GetTensorTypeAndShape, static_cast<const void*>(output.object), &info.object);
        !got)
        return std::unexpected(got.error());
    int type = 0;
    if (auto got = api.call(GetTensorElementType, static_cast<const void*>(info.object), &type);
        !got)
        return std::unexpected(got.error());
    if (type != kElementFloat) return core::fail("the output is not float");
    std::size_t rank = 0;
    if (auto got = api.call(GetDimensionsCount, static_cast<const void*>(info.object), &rank); !got)
        return std::unexpected(got.error());
    Tensor tensor;
    tensor.shape.resize(rank);
    if (auto got = api.call(GetDimensions, static_cast<const void*>(info.object),
                            tensor.shape.data(), rank);
        !got)
        return std::unexpected(got.error());
    std::size_t count = 1;
    for (std::int64_t d : tensor.shape) {
        // Checked before the cast, which would turn -1 into an enormous count. A shape of 1 × 40 ×
        // 97 gives 3880 floats, a zero dimension gives none, and rank 0 counts as one value.
        if (d < 0) return core::fail("the output has an open dimension");
        count *= static_cast<std::size_t>(d);
    }
    void* data = nullptr;
    if (auto got = api.call(GetTensorMutableData, output.object, &data); !got)
        return std::unexpected(got.error());
    const float* floats = static_cast<const float*>(data);
    // Copied out because the data belongs to `output`, which is released on return.
    tensor.values.assign(floats, floats + count);
    return tensor;
}

}  // namespace ocr::worker
