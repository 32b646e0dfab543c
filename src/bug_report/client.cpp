/*
 * Records a crash when it happens and delivers it at a later start; message events are sent while
 * the program runs. Reporter::start() prepares the spool folder, arms the handlers and creates the
 * Sender, whose thread first turns earlier records into events and then works through its queue. A
 * handler writes just a length-prefixed text record; building JSON, filtering and HTTP are left to
 * the next run. g_spool has to be filled before g_armed is set, and message() sends nothing until
 * start() has stored sender_.
 */
#include "bug_report/client.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <glib.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "bug_report/filter.hpp"
#include "bug_report/report.hpp"
#include "config/paths.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/gobject.hpp"
#include "core/log.hpp"
#include "http/client.hpp"

namespace bug_report {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "bug_report";
constexpr const char* kSpoolFolder = "crash-reports";
// SIGABRT is in the list so that a direct abort() is recorded too. An abort that follows
// on_terminate() adds no second record, because g_written is already set.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// ---------------------------------------------------------------------------
// The crash spool. Everything the handlers touch is prepared by init() in
// static storage, so writing a record needs no allocation and no locks.

struct Spool {
    char prefix[4096] = {};     // "<spool folder>/<random>-"
    char fields[1 << 16] = {};  // fields fixed at start-up: release, images
    std::size_t fields_len = 0;
    // Indexed by signal number, hence NSIG entries; on_signal() puts the matching one back.
    struct sigaction previous[NSIG] = {};
    std::terminate_handler previous_terminate = nullptr;
};
Spool g_spool;
// Set as the last step of arm_crash_handlers(). Until then write_record() returns at once, so a
// half-filled g_spool is not used.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_written{false};

// Continues after a short write with the bytes that are left and retries when a signal interrupts
// it. Any other failure ends the attempt silently, since a crash handler has nobody to report to.
void put_raw(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Decimal digits of `value` into `buf` (at least 21 bytes); answers the length.
std::size_t format_u64(std::uint64_t value, char* buf) {
    char tmp[24];
    std::size_t n = 0;
    // The digits come out lowest first and are reversed below: 305 is gathered as "503". A
    // do-while makes 0 yield one digit instead of an empty string.
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    for (std::size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
    return n;
}

// One field: "<key> <length>\n<bytes>\n".
void put_field(int fd, const char* key, const char* data, std::size_t len) {
    // The length in front lets a value hold spaces and line breaks without escaping. Signal 11
    // becomes "signal 2\n11\n".
    char num[24];
    put_raw(fd, key, std::strlen(key));
    put_raw(fd, " ", 1);
    put_raw(fd, num, format_u64(len, num));
    put_raw(fd, "\n", 1);
    put_raw(fd, data, len);
    put_raw(fd, "\n", 1);
}

void put_number(int fd, const char* key, std::uint64_t value) {
    char num[24];
    put_field(fd, key, num, format_u64(value, num));
}

// Writes the one record of this process. Async-signal-safe.
void write_record(const char* kind, int signal_number, const char* type, std::size_t type_len,
                  const char* value, std::size_t value_len) {
    // The exchange lets one caller through per process, whichever thread or handler comes first;
    // later calls return without touching the file.
    if (!g_armed.load() || g_written.exchange(true)) return;
    // The 48 spare bytes hold the process id, at most 20 digits, and the 11 bytes of ".crash.tmp"
    // with its terminator.
    char path[sizeof g_spool.prefix + 48];
    std::size_t n = std::strlen(g_spool.prefix);
    std::memcpy(path, g_spool.prefix, n);
    n += format_u64(static_cast<std::uint64_t>(::getpid()), path + n);
    std::memcpy(path + n, ".crash.tmp", 11);
    // O_EXCL refuses a name that already exists, so an earlier record is not overwritten. Mode
    // 0600 keeps the record readable by its owner alone.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    put_field(fd, "kind", kind, std::strlen(kind));
    // Zero, a null type and a null value mean "not applicable": a signal record carries no type or
    // value, a terminate record no signal.
    if (signal_number) put_number(fd, "signal", static_cast<std::uint64_t>(signal_number));
    if (type) put_field(fd, "type", type, type_len);
    if (value) put_field(fd, "value", value, value_len);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    put_number(fd, "time", static_cast<std::uint64_t>(now.tv_sec));
    void* frames[64];
    int count = ::backtrace(frames, 64);
    // A frame takes 17 characters, one leading mark and 16 hex digits, so 64 frames fill 1088 of
    // these 1216 bytes.
    char text[64 * 19];
    std::size_t len = 0;
    for (int i = 0; i < count; ++i) {
        auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
        text[len++] = i ? ' ' : 'x';
        for (int shift = 60; shift >= 0; shift -= 4)
            text[len++] = "0123456789abcdef"[(addr >> shift) & 0xF];
    }
    put_field(fd, "frames", text, len);
    // Already framed by append_field(), so it is written as it stands. It comes last, after the
    // fields that describe this particular crash.
    put_raw(fd, g_spool.fields, g_spool.fields_len);
    ::fsync(fd);
    ::close(fd);
    // The finished record gets its ".crash" name only here. A process that dies midway leaves a
    // ".crash.tmp", which send_spooled() passes over. ".crash" has 6 characters, so the terminator
    // at n + 6 cuts the path right behind it.
    char done[sizeof path];
    std::memcpy(done, path, n + 11);
    done[n + 6] = '\0';  // drop ".tmp"
    ::rename(path, done);
}

// The signal is blocked while its handler runs, so the raise() at the end stays pending and is
// delivered to the restored handler once this one returns.
void on_signal(int signal_number, siginfo_t*, void*) {
    write_record("signal", signal_number, nullptr, 0, nullptr, 0);
    // Hand the signal to whoever had it before us (by default: end the process).
    ::sigaction(signal_number, &g_spool.previous[signal_number], nullptr);
    ::raise(signal_number);
}

// Answers the name unchanged when it cannot be demangled. __cxa_demangle() allocates its result
// with malloc, which is why std::free is the deleter.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? out.get() : name;
}

[[noreturn]] void on_terminate() {
    std::string type = "std::terminate";
    std::string value = "terminate called without an active exception";
    // Rethrowing is the way to look inside an exception_ptr. Without a current exception, as after
    // a direct call of std::terminate(), the default texts above stay.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            type = demangle(typeid(e).name());
            value = e.what();
        } catch (...) {
            // Nothing typed is caught here, so the runtime is asked for the type; it may have none
            // to give, and then "std::terminate" stays.
            if (const std::type_info* t = abi::__cxa_current_exception_type())
                type = demangle(t->name());
            value = "an exception that is not a std::exception";
        }
    }
    write_record("terminate", 0, type.data(), type.size(), value.data(), value.size());
    // The record is on disk before the earlier handler runs, as that one normally ends the
    // process. The abort() behind it covers a handler that returns.
    if (g_spool.previous_terminate) g_spool.previous_terminate();
    std::abort();
}

// The loaded images as the service needs them to read addresses: path,
// load address, size and GNU build id.
core::Json loaded_images() {
    core::Json images = core::Json::array();
    std::error_code ec;
    // The loader reports the main program with an empty name; this path takes its place.
    std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    std::pair<core::Json*, const std::string*> walk{&images, &self};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& ctx = *static_cast<std::pair<core::Json*, const std::string*>*>(data);
            std::string name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : *ctx.second;
            std::uintptr_t low = UINTPTR_MAX, high = 0;
            std::string build_id;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    // The image spans from its lowest loaded address to its highest. Segments at 0
                    // with size 0x1000 and at 0x2000 with size 0x500 give low 0, high 0x2500 and
                    // an image_size of 0x2500.
                    low = std::min<std::uintptr_t>(low, ph.p_vaddr);
                    high = std::max<std::uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
                } else if (ph.p_type == PT_NOTE && build_id.empty()) {
                    auto* p = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + ph.p_vaddr);
                    auto* end = p + ph.p_memsz;
                    // Notes lie back to back: a header, the name, then the description, the latter
                    // two padded to 4 bytes. A name of 5 bytes therefore moves the description by
                    // 8. The first build id found is kept.
                    while (p + sizeof(ElfW(Nhdr)) <= end) {
                        auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                        const std::uint8_t* desc =
                            p + sizeof(ElfW(Nhdr)) + ((note->n_namesz + 3) & ~3u);
                        if (note->n_type == NT_GNU_BUILD_ID && desc + note->n_descsz <= end) {
                            build_id = core::hex_encode({desc, note->n_descsz});
                            break;
                        }
                        p = desc + ((note->n_descsz + 3) & ~3u);
                    }
                }
            }
            // An image without a name or a loaded segment is left out; returning 0 lets the walk
            // go on to the next.
            if (name.empty() || low >= high) return 0;
            char addr[32];
            std::snprintf(addr, sizeof addr, "0x%zx",
                          static_cast<std::size_t>(info->dlpi_addr + low));
            core::Json image = {{"type", "elf"},
                                {"code_file", name},
                                {"image_addr", addr},
                                {"image_size", high - low}};
            if (!build_id.empty()) image["code_id"] = build_id;
            ctx.first->push_back(std::move(image));
            return 0;
        },
        &walk);
    return images;
}

// The same framing as put_field(), but into a string: this runs at start-up, where allocation is
// allowed.
void append_field(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
}

void arm_crash_handlers(const fs::path& spool_dir, const std::string& release) {
    // The random part keeps runs apart even when the system hands out the same process id again.
    std::string prefix = (spool_dir / core::random_hex(8)).string() + "-";
    std::string fields;
    append_field(fields, "release", release);
    append_field(fields, "images", core::dump_json(loaded_images()));
    // The prefix needs room for its terminator, hence >=. The fields are used with their length
    // and may fill the buffer exactly. If either does not fit, no handler is installed.
    if (prefix.size() >= sizeof g_spool.prefix || fields.size() > sizeof g_spool.fields) {
        core::log::warn(kTarget, "crash handlers not installed: the spool path is too long");
        return;
    }
    std::memcpy(g_spool.prefix, prefix.c_str(), prefix.size() + 1);
    std::memcpy(g_spool.fields, fields.data(), fields.size());
    g_spool.fields_len = fields.size();

    // backtrace() loads its unwinder on first use; do that now, not in a handler.
    void* warm[4];
    ::backtrace(warm, 4);
    // A stack overflow leaves no stack to run the handler on: give the main
    // thread an alternate one.
    static std::uint8_t alt_stack[1 << 16];
    // write_record() alone places about 10 KB of buffers on the stack, mainly two paths of 4144
    // bytes, so the alternate stack has to be well above the system minimum.
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_signal;
    // SA_ONSTACK makes the handler use the alternate stack set above; without it that stack would
    // stay idle.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) ::sigaction(s, &action, &g_spool.previous[s]);
    g_spool.previous_terminate = std::set_terminate(on_terminate);
    // Comes after everything write_record() reads is in place. A signal arriving before this line
    // goes on to its previous handler unrecorded.
    g_armed.store(true);
}

// ---------------------------------------------------------------------------
// Events.

std::string host_name() {
    return g_get_host_name();
}

// The part shared by crash and message events. The system data describes the machine now, so for a
// spooled crash it is that of the run that sends it; release and timestamp are passed in by the
// caller.
core::Json base_event(std::string_view level, std::string_view release, double timestamp) {
    core::Json os = core::Json::object();
    const OsInfo& info = os_info();
    if (info.name) os["name"] = *info.name;
    if (info.version) os["version"] = *info.version;
    utsname u{};
    if (::uname(&u) == 0) os["kernel_version"] = u.release;
    core::Json event = {{"event_id", core::random_hex(16)},
                        {"timestamp", timestamp},
                        {"platform", "native"},
                        {"level", level},
                        {"release", release},
                        {"environment", kEnvironment},
                        {"server_name", host_name()},
                        {"contexts", {{"os", os}}}};
    return event;
}

double now_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads a spool record; nullopt when it is not one.
std::optional<core::Json> event_from_record(std::string_view record) {
    std::map<std::string, std::string, std::less<>> fields;
    // Takes one field per round. For "signal 2\n11\n" the space is at 6 and the line end at 8, the
    // value is the 2 bytes from 9, and 12 bytes are removed. A field that is cut off or malformed
    // ends the loop, and the complete ones before it still count.
    while (!record.empty()) {
        std::size_t space = record.find(' ');
        std::size_t line = record.find('\n');
        if (space == std::string_view::npos || line == std::string_view::npos || space > line)
            break;
        std::string key(record.substr(0, space));
        std::size_t len = 0;
        auto digits = record.substr(space + 1, line - space - 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
        if (ec != std::errc() || end != digits.data() + digits.size()) break;
        if (line + 1 + len + 1 > record.size()) break;
        fields[key] = std::string(record.substr(line + 1, len));
        record.remove_prefix(line + 1 + len + 1);
    }
    auto kind = fields.find("kind");
    // Only "kind" is required. Other missing fields read as empty, and a missing time as 0.
    if (kind == fields.end()) return std::nullopt;

    double time = 0;
    if (auto t = fields.find("time"); t != fields.end())
        time = std::strtod(t->second.c_str(), nullptr);
    core::Json event = base_event("fatal", fields["release"], time);
    core::Json exception = core::Json::object();
    if (kind->second == "signal") {
        int number = std::atoi(fields["signal"].c_str());
        const char* abbrev = sigabbrev_np(number);
        const char* description = sigdescr_np(number);
        // 11 becomes "SIGSEGV". A number the C library has no name for is spelled out, as in
        // "signal 99".
        exception["type"] =
            abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(number);
        exception["value"] = description ? description : "fatal signal";
        exception["mechanism"] = {{"type", "signalhandler"},
                                  {"handled", false},
                                  {"meta", {{"signal", {{"number", number}}}}}};
    } else {
        exception["type"] = fields["type"];
        exception["value"] = fields["value"];
        exception["mechanism"] = {{"type", "terminate"}, {"handled", false}};
    }
    // Frames innermost first as recorded; the service wants them outermost first.
    core::Json frames = core::Json::array();
    std::string_view list = fields["frames"];
    while (!list.empty()) {
        std::size_t sp = list.find(' ');
        std::string_view hex = list.substr(1, sp == std::string_view::npos ? sp : sp - 1);
        // Leading zeros are dropped: "0000000000401136" becomes "0x401136". An address of nothing
        // but zeros keeps a single "0".
        std::size_t first = hex.find_first_not_of('0');
        // Inserting at the front reverses the order: recorded a, b, c ends as c, b, a.
        frames.insert(
            frames.begin(),
            core::Json{
                {"instruction_addr",
                 "0x" + std::string(first == std::string_view::npos ? "0" : hex.substr(first))}});
        if (sp == std::string_view::npos) break;
        list.remove_prefix(sp + 1);
    }
    if (!frames.empty()) exception["stacktrace"] = {{"frames", frames}};
    event["exception"] = {{"values", core::Json::array({exception})}};
    // The images were stored as JSON text at the start of the crashed run, so the addresses match
    // that run's memory layout. Text that does not parse to an array is left out, and the event
    // goes without it.
    if (auto images = core::parse_json(fields["images"]); images && images->is_array())
        event["debug_meta"] = {{"images", *images}};
    return event;
}

// ---------------------------------------------------------------------------
// The sender: one thread, one event at a time.

enum class Sent { taken, refused, failed };

}  // namespace

// Owns the sending thread and its queue. mutex_ guards queue_ and busy_ and is released during a
// request, so enqueue() does not wait for the network. Destruction asks the thread to stop and
// joins it.
class Sender {
  public:
    Sender(std::optional<Endpoint> endpoint, fs::path spool_dir, std::string client)
        : endpoint_(std::move(endpoint)),
          spool_dir_(std::move(spool_dir)),
          client_(std::move(client)),
          thread_([this](std::stop_token stop) { run(stop); }) {}

    void enqueue(core::Json event) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(event));
        }
        wake_.notify_all();
    }

    // Waits until the queue is empty and no event is in flight; at start that includes the spool.
    // Answers false when the timeout passes first. Idle does not mean delivered, as a failed
    // message event is dropped as well.
    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
    }

  private:
    void run(std::stop_token stop) {
        send_spooled(stop);
        std::unique_lock lock(mutex_);
        while (true) {
            // Set under the lock before waiting, so flush() sees an empty queue together with a
            // finished request.
            busy_ = false;
            idle_.notify_all();
            // After a stop request this wait answers whether the queue still holds something. The
            // thread therefore ends on an empty queue, and events left in it are still handed to
            // send() with the stop token.
            if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            core::Json event = std::move(queue_.front());
            queue_.pop_front();
            // Set before the lock is released; otherwise flush() could find the queue empty while
            // its last event is still being sent.
            busy_ = true;
            lock.unlock();
            if (send(event, stop) != Sent::taken && !stop.stop_requested())
                core::log::warn(kTarget, "a message event could not be sent");
            lock.lock();
        }
    }

    // Crashes of earlier runs. A record is removed once the service took or
    // refused it, or the filter dropped it; one that could not be delivered
    // stays for the next start.
    void send_spooled(std::stop_token stop) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(spool_dir_, ec)) {
            if (stop.stop_requested()) return;
            // A ".crash.tmp" file has the extension ".tmp" and is skipped here.
            if (entry.path().extension() != ".crash") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            auto event = event_from_record(text.str());
            std::optional<core::Json> filtered;
            // The setting is read anew for each record, so a change made meanwhile applies to the
            // next. A file that is not a record yields no event and is removed below.
            if (event) filtered = filter_event(std::move(*event), AUTOMATIC.load());
            if (filtered && send(*filtered, stop) == Sent::failed) continue;
            fs::remove(entry.path(), ec);
        }
    }

    Sent send(const core::Json& event, std::stop_token stop) {
        // Without an endpoint each event counts as refused, so spool records are removed instead
        // of piling up.
        if (!endpoint_) return Sent::refused;
        std::string body = core::dump_json(event);
        http::Request request{
            "POST",
            endpoint_->store_url,
            {{"Content-Type", "application/json"},
             {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=" + client_ +
                                   ", sentry_key=" + endpoint_->public_key}},
            core::as_bytes(body)};
        http::Options options;
        // The service's answer is not read; a small cap keeps it from mattering.
        options.max_body = 64 << 10;
        // Test builds send to a plain-http peer on loopback.
        options.allow_http = http::test_options_allowed();
        auto answer = http::perform(request, options, stop);
        if (!answer) return Sent::failed;
        long status = answer->status;
        if (status >= 200 && status < 300) return Sent::taken;
        // A 4xx answer is final for this event: 404 gives refused, and a spool record is removed.
        // Anything else outside 2xx, such as 503, gives failed, and the record waits for the next
        // start.
        return status >= 400 && status < 500 ? Sent::refused : Sent::failed;
    }

    const std::optional<Endpoint> endpoint_;
    const fs::path spool_dir_;
    const std::string client_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::deque<core::Json> queue_;
    bool busy_ = true;  // until the spool has been gone through
    // Declared last: it starts once everything it uses is made, and is
    // stopped and joined first.
    std::jthread thread_;
};

namespace {

#ifdef SORREL_TEST_SEAMS
// Test builds crash on request right after start-up (Settings::crash_on_start).
void crash_if_asked(std::string_view mode) {
    if (mode.starts_with("terminate:")) {
        // "terminate:" is 10 characters long; what follows becomes the exception's text. The
        // exception is thrown in a thread of its own because leaving a thread function uncaught
        // leads to std::terminate(), whereas here a caller might catch it.
        std::string text(mode.substr(10));
        std::thread([text] { throw std::runtime_error(text); }).join();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "segv") {
        ::raise(SIGSEGV);
    }
}
#endif

}  // namespace

std::optional<Endpoint> parse_dsn(std::string_view dsn) {
    std::size_t scheme_end = dsn.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view scheme = dsn.substr(0, scheme_end);
    if (scheme != "https" && scheme != "http") return std::nullopt;
    std::string_view rest = dsn.substr(scheme_end + 3);
    std::size_t at = rest.find('@');
    std::size_t slash = rest.find('/');
    // The '@' has to come before the first '/'; a later one belongs to the path, and then the
    // address has no key.
    if (at == std::string_view::npos || slash == std::string_view::npos || at > slash)
        return std::nullopt;
    std::string_view key = rest.substr(0, at);
    key = key.substr(0, key.find(':'));  // a legacy secret after ':' is not sent
    std::string_view host = rest.substr(at + 1, slash - at - 1);
    std::string_view path = rest.substr(slash);  // "/[prefix/]project"
    // The last path segment is the project, anything before it a prefix: "/pre/42" gives
    // "/pre/api/42/store/", "/42" gives "/api/42/store/". A trailing slash leaves the project
    // empty and the address is refused.
    std::size_t last = path.rfind('/');
    std::string_view project = path.substr(last + 1);
    if (key.empty() || host.empty() || project.empty()) return std::nullopt;
    return Endpoint{std::string(scheme) + "://" + std::string(host) +
                        std::string(path.substr(0, last)) + "/api/" + std::string(project) +
                        "/store/",
                    std::string(key)};
}

const OsInfo& os_info() {
    // Looked up once, on first use. Initialisation of a local static is guarded by the language,
    // so the sender thread and callers of message() may arrive together.
    static const OsInfo info = [] {
        auto value = [](const char* key) -> std::optional<std::string> {
            core::glib::Freed<char> text(g_get_os_info(key));
            if (!text) return std::nullopt;
            return std::string(text.get());
        };
        return OsInfo{value(G_OS_INFO_KEY_NAME), value(G_OS_INFO_KEY_VERSION_ID)};
    }();
    return info;
}

Reporter::Reporter() = default;

// Defined here, where Sender is a complete type, since destroying owned_ needs its destructor.
// That destructor joins the sending thread.
Reporter::~Reporter() = default;

// Later calls do nothing, whatever settings they bring. If the spool or the address is unusable,
// the Sender is still created.
void Reporter::start(const Settings& settings) {
    std::call_once(started_, [&] {
        fs::path marker = settings.data_dir / kMarkerName;
        // Only the marker's existence counts; metadata that cannot be read
        // for any reason leaves reports on.
        struct stat st {};
        AUTOMATIC.store(::stat(marker.c_str(), &st) != 0);

        // The handlers cannot create folders: the spool must exist before a
        // crash. The data folder itself is private, like everything in it.
        fs::path spool = settings.data_dir / kSpoolFolder;
        core::Status ready = config::ensure_private_dir(settings.data_dir);
        if (ready) ready = config::ensure_private_dir(spool);
        // The handlers are the process's, armed by the first reporter only.
        static std::once_flag armed;
        if (ready)
            std::call_once(armed, [&] { arm_crash_handlers(spool, settings.release); });
        else
            core::log::warn(kTarget, "crash spool unavailable: " + ready.error().message);

        auto endpoint = parse_dsn(settings.dsn);
        if (!endpoint)
            core::log::warn(kTarget, "the crash-report address is not usable; nothing is sent");
        // Written before sender_ is stored, because message() reads it as soon as it finds a
        // sender.
        release_ = settings.release;
        owned_ = std::make_unique<Sender>(std::move(endpoint), spool, "sorrel/" + settings.release);
        sender_.store(owned_.get());
#ifdef SORREL_TEST_SEAMS
        crash_if_asked(settings.crash_on_start);
#endif
    });
}

// Returns without waiting for delivery: the event is built and filtered on the calling thread,
// then queued. Before start() the text is dropped.
void Reporter::message(core::log::Level level, std::string_view text) {
    Sender* sender = sender_.load();
    if (!sender) return;
    const char* name = level == core::log::Level::error  ? "error"
                       : level == core::log::Level::warn ? "warning"
                       : level == core::log::Level::info ? "info"
                                                         : "debug";
    core::Json event = base_event(name, release_, now_seconds());
    event["message"] = std::string(text);
    if (auto filtered = filter_event(std::move(event), AUTOMATIC.load()))
        sender->enqueue(std::move(*filtered));
}

bool Reporter::flush(std::chrono::milliseconds timeout) {
    Sender* sender = sender_.load();
    // Without a sender nothing can be pending, so the answer is true.
    return !sender || sender->flush(timeout);
}

}  // namespace bug_report
