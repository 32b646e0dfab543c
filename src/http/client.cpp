#include "http/client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>

namespace http {
namespace {

// libcurl's calls, taken from the library when the first transfer starts
// rather than linked into the program: libcurl brings some twenty libraries
// (LDAP, SASL, SSH, RTMP, Kerberos, GnuTLS, ...) that the window would
// otherwise map and relocate before its first frame, long before anything
// is sent. The soname is the one this file was compiled against.
struct Curl {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
    CURLMcode (*multi_wakeup)(CURLM*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
    void (*free)(void*);
};

// The loaded library with curl_global_init done, or why it could not be
// loaded. Loaded once, on whichever thread transfers first; never unloaded,
// as handles pooled in Connections may outlive any one transfer.
const core::Result<Curl>& loaded() {
    static const core::Result<Curl> curl = []() -> core::Result<Curl> {
        void* library = ::dlopen(SORREL_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            return core::fail(std::string("the HTTP library does not load: ") +
                              (why ? why : SORREL_CURL_SONAME));
        }
        Curl c{};
        bool complete = true;
        const auto take = [&](auto& function, const char* name) {
            void* symbol = ::dlsym(library, name);
            if (!symbol) complete = false;
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
        };
        take(c.global_init, "curl_global_init");
        take(c.easy_init, "curl_easy_init");
        take(c.easy_cleanup, "curl_easy_cleanup");
        take(c.easy_setopt, "curl_easy_setopt");
        take(c.easy_getinfo, "curl_easy_getinfo");
        take(c.easy_strerror, "curl_easy_strerror");
        take(c.multi_init, "curl_multi_init");
        take(c.multi_cleanup, "curl_multi_cleanup");
        take(c.multi_add_handle, "curl_multi_add_handle");
        take(c.multi_remove_handle, "curl_multi_remove_handle");
        take(c.multi_perform, "curl_multi_perform");
        take(c.multi_poll, "curl_multi_poll");
        take(c.multi_wakeup, "curl_multi_wakeup");
        take(c.multi_info_read, "curl_multi_info_read");
        take(c.slist_append, "curl_slist_append");
        take(c.slist_free_all, "curl_slist_free_all");
        take(c.url, "curl_url");
        take(c.url_cleanup, "curl_url_cleanup");
        take(c.url_set, "curl_url_set");
        take(c.url_get, "curl_url_get");
        take(c.free, "curl_free");
        if (!complete)
            return core::fail("the HTTP library " SORREL_CURL_SONAME
                              " lacks a call this program makes");
        if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return core::fail("the HTTP library does not start");
        return c;
    }();
    return curl;
}

// The library's calls. Only reached once `loaded()` succeeded: every path
// into curl starts at a transfer, which checks it first.
const Curl& lib() {
    return *loaded();
}

struct EasyDeleter {
    void operator()(CURL* c) const { lib().easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { lib().multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool equal_fold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct Transfer {
    const Request* request;
    const Options* options;
    CURL* easy;
    Response response;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool started = false;
    // The sink said stop: the rest of the body is passed over, and the
    // transfer ends as soon as curl has handled the bytes it already holds.
    bool stopped = false;
    std::optional<Failure> failure;  // set when a callback stopped the transfer
    // When a byte last moved either way, and the counts it was seen at: the
    // stall limit runs from there, not over an averaged speed window that
    // keeps a burst's speed for seconds after the peer fell silent.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    curl_off_t down_seen = 0, up_seen = 0;
};

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    if (down != t->down_seen || up != t->up_seen) {
        t->down_seen = down, t->up_seen = up;
        t->last_data = std::chrono::steady_clock::now();
    }
    return 0;
}

std::size_t on_header(char* data, std::size_t, std::size_t length, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_data = std::chrono::steady_clock::now();
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each answer (an interim 100, a redirect) starts with its status line;
    // only the last one's headers are kept.
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        return length;
    }
    if (line.empty()) {
        // The end of one answer's headers: an interim 1xx, or a redirect that
        // is followed, is not the answer itself.
        long status = 0;
        lib().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        bool followed = t->options->follow_redirects && status >= 300 && status < 400 &&
                        t->response.header("location");
        if (status >= 200 && !followed && t->options->on_head) {
            t->response.status = status;
            curl_off_t size = -1;
            if (lib().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) ==
                    CURLE_OK &&
                size >= 0)
                t->response.declared_length = static_cast<std::uint64_t>(size);
            if (!t->options->on_head(t->response)) {
                t->failure = Failure{Failure::Kind::aborted, "the answer's head was refused"};
                return 0;  // curl ends the transfer with a write error
            }
        }
        return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return length;
}

std::size_t on_write(char* data, std::size_t, std::size_t length, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const Options& o = *t->options;
    if (!t->started) {
        t->started = true;
        curl_off_t size = -1;
        if (lib().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK &&
            size >= 0)
            t->response.declared_length = static_cast<std::uint64_t>(size);
        if (!o.on_body) {
            std::uint64_t reserve = o.reserve;
            if (reserve == 0 && t->response.declared_length &&
                *t->response.declared_length <= o.max_body)
                reserve = *t->response.declared_length;
            t->response.body.reserve(std::min(reserve, o.max_body));
        }
    }
    if (t->stopped) {
        // Passed over, and still within the cap.
        if (t->received + length > o.max_body) return CURL_WRITEFUNC_ERROR;
        t->received += length;
        return length;
    }
    if (t->received + length > o.max_body) {
        t->failure =
            Failure{Failure::Kind::too_large, "the answer is larger than the " +
                                                  std::to_string(o.max_body) + " bytes allowed"};
        return CURL_WRITEFUNC_ERROR;
    }
    t->received += length;
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (o.on_body) {
        if (!o.on_body({bytes, length})) {
            // Not a write error: that would close the connection even when
            // this was the body's last piece. The transfer loop ends it.
            t->failure = Failure{Failure::Kind::aborted, "the answer's receiver stopped"};
            t->stopped = true;
            return length;
        }
    } else {
        t->response.body.insert(t->response.body.end(), bytes, bytes + length);
    }
    if (o.on_piece) o.on_piece(length, t->response.declared_length);
    return length;
}

std::size_t on_read(char* into, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const Request& r = *t->request;
    std::size_t room = size * count;
    std::uint64_t left = r.body_size - t->sent;
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    if (room == 0) return 0;
    auto wrote = r.body_source({reinterpret_cast<std::uint8_t*>(into), room});
    if (!wrote || *wrote > room || *wrote == 0) {
        t->failure = Failure{Failure::Kind::aborted,
                             wrote ? "the request body ended before its declared size"
                                   : "the request body's source stopped"};
        return CURL_READFUNC_ABORT;
    }
    t->sent += *wrote;
    return *wrote;
}

Failure failure_of(CURLcode rc, const char* detail) {
    std::string text = detail && *detail ? detail : lib().easy_strerror(rc);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return {Failure::Kind::timed_out, text};
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {Failure::Kind::refused, text};
        default:
            return {Failure::Kind::network, text};
    }
}

// A URL's parts as curl itself reads them (empty when it does not parse).
std::string url_part(const std::string& url, CURLUPart part, unsigned int flags = 0) {
    CURLU* u = lib().url();
    if (!u) return {};
    std::string text;
    char* got = nullptr;
    if (lib().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        lib().url_get(u, part, &got, flags) == CURLUE_OK && got)
        text = got;
    lib().free(got);
    lib().url_cleanup(u);
    return text;
}

// Whether a URL names a loopback host.
bool loopback_host(const std::string& url) {
    const std::string h = url_part(url, CURLUPART_HOST);
    return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

// Scheme, host and port: where a pooled connection may be reused.
std::string origin_of(const std::string& url) {
    return url_part(url, CURLUPART_SCHEME) + "://" + url_part(url, CURLUPART_HOST) + ":" +
           url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace

std::string_view reason_phrase(long status) {
    static constexpr std::pair<long, std::string_view> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return phrase;
    return "";
}

struct ConnectionsAccess {
    static CURLM* take(Connections& c, const std::string& origin) {
        return static_cast<CURLM*>(c.take(origin));
    }
    static void give_back(Connections& c, CURLM* multi, std::string origin) {
        c.give_back(multi, std::move(origin));
    }
};

namespace {

// Idle connections kept at most per pool; the oldest goes first.
constexpr std::size_t kMostIdle = 32;

void close_all(const std::vector<void*>& engines) {
    for (void* m : engines) lib().multi_cleanup(static_cast<CURLM*>(m));
}

}  // namespace

// Each pooled connection stays in the transfer engine (curl multi handle)
// that opened it, and an engine serves one transfer at a time. curl's own
// shared connection cache is not safe across threads that transfer at once.
Connections::Connections(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

Connections::~Connections() {
    // The timer first: it closes engines of the list freed below.
    if (timer_.joinable()) {
        timer_.request_stop();
        timer_.join();
    }
    for (const Idle& i : idle_) lib().multi_cleanup(static_cast<CURLM*>(i.multi));
}

void Connections::expire(std::vector<void*>& closing) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(idle_, [&](const Idle& i) {
        const bool old = now - i.since >= idle_limit_;
        if (old) closing.push_back(i.multi);
        return old;
    });
    while (idle_.size() > kMostIdle) {
        closing.push_back(idle_.front().multi);
        idle_.erase(idle_.begin());
    }
}

const void* Connections::first_engine() const {
    return idle_.empty() ? nullptr : idle_.front().multi;
}

void Connections::close_expired(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (idle_.empty()) {
            // Nothing to close: no time limit, so nothing wakes the program.
            first_idle_.wait(lock, stop, [&] { return !idle_.empty(); });
            continue;
        }
        // The list is in the order the engines came back, so its first
        // one's limit comes first. Taken meanwhile, it leaves a next one.
        const auto due = idle_.front().since + idle_limit_;
        const bool changed = first_idle_.wait_until(lock, stop, due, [&] {
            return idle_.empty() || idle_.front().since + idle_limit_ != due;
        });
        if (changed || stop.stop_requested()) continue;
        std::vector<void*> closing;
        expire(closing);
        lock.unlock();
        // Closing may say goodbye to a TLS peer: never under the lock.
        close_all(closing);
        lock.lock();
    }
}

void* Connections::take(const std::string& origin) {
    std::vector<void*> closing;
    void* found = nullptr;
    bool retime;
    {
        std::lock_guard lock(mutex_);
        const void* first = first_engine();
        expire(closing);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
            if (it->origin == origin) {
                found = it->multi;
                idle_.erase(std::next(it).base());
                break;
            }
        retime = first_engine() != first;
    }
    if (retime) first_idle_.notify_one();
    // Closing may say goodbye to a TLS peer: never under the lock.
    close_all(closing);
    return found;
}

void Connections::give_back(void* multi, std::string origin) {
    std::vector<void*> closing;
    bool retime;
    {
        std::lock_guard lock(mutex_);
        const void* first = first_engine();
        idle_.push_back({multi, std::move(origin), std::chrono::steady_clock::now()});
        expire(closing);
        retime = first_engine() != first;
        if (!timer_.joinable()) {
            try {
                timer_ =
                    std::jthread([this](std::stop_token stop) { close_expired(std::move(stop)); });
            } catch (const std::system_error&) {
                // No thread to spare: expired engines still go whenever the
                // pool is next used, and the next engine back tries again.
            }
        }
    }
    if (retime) first_idle_.notify_one();
    close_all(closing);
}

const std::string* Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equal_fold(h.name, name)) return &h.value;
    return nullptr;
}

bool test_options_allowed() {
#ifdef SORREL_TEST_SEAMS
    return true;
#else
    return false;
#endif
}

Result<Response> perform(const Request& request, const Options& options, std::stop_token stop) {
    if (!test_options_allowed() &&
        (options.allow_http || options.ca_file || !options.connect_to.empty()))
        return fail(Failure::Kind::refused, "test-only transfer options in a release build");
    if (request.method != "GET" && request.method != "POST" && request.method != "PUT" &&
        request.method != "DELETE")
        return fail(Failure::Kind::refused, "unsupported method " + request.method);
    if (request.body_source && request.body_size == 0 && request.method == "GET")
        return fail(Failure::Kind::refused, "a GET request has no body");
    if (stop.stop_requested()) return fail(Failure::Kind::cancelled, "cancelled");

    if (const auto& curl = loaded(); !curl) return std::unexpected(curl.error());
    std::unique_ptr<CURL, EasyDeleter> easy(lib().easy_init());
    const std::string origin = options.connections ? origin_of(request.url) : std::string();
    CURLM* pooled =
        options.connections ? ConnectionsAccess::take(*options.connections, origin) : nullptr;
    std::unique_ptr<CURLM, MultiDeleter> multi(pooled ? pooled : lib().multi_init());
    if (!easy || !multi) return fail(Failure::Kind::network, "could not start an HTTP transfer");
    CURL* c = easy.get();
    Transfer t{&request, &options, c, {}, 0, 0, false, false, std::nullopt};
    char error[CURL_ERROR_SIZE] = {};

    const bool plain =
        options.allow_http || (options.allow_loopback_http && loopback_host(request.url));
    const char* protocols = plain ? "http,https" : "https";
    lib().easy_setopt(c, CURLOPT_URL, request.url.c_str());
    lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    // A loopback exception never extends to where a redirect leads.
    lib().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.allow_http ? "http,https" : "https");
    lib().easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    lib().easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    lib().easy_setopt(c, CURLOPT_VERBOSE, 0L);
    lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    lib().easy_setopt(
        c, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout.count())));
    if (options.total_timeout.count() > 0)
        lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    lib().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    lib().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (options.keep_alive.count() > 0) {
        lib().easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        lib().easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keep_alive.count()));
        lib().easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keep_alive.count()));
    }
    lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    lib().easy_setopt(c, CURLOPT_HEADERDATA, &t);
    lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    lib().easy_setopt(c, CURLOPT_WRITEDATA, &t);

    // A PUT whose body is in memory is sent the way a POST is, under the PUT
    // name: curl then writes it straight from the buffer, without the read
    // callback's copies in upload-buffer pieces.
    // A GET with a body in memory goes out the same way.
    const bool put_in_memory =
        (request.method == "PUT" || (request.method == "GET" && !request.body.empty())) &&
        !request.body_source;
    if (request.method == "POST" || put_in_memory) {
        lib().easy_setopt(c, CURLOPT_POST, 1L);
        if (put_in_memory) lib().easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "PUT") {
        lib().easy_setopt(c, CURLOPT_UPLOAD, 1L);
    } else if (request.method == "DELETE") {
        lib().easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    if (request.body_source) {
        lib().easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        lib().easy_setopt(c, CURLOPT_READDATA, &t);
        auto size = static_cast<curl_off_t>(request.body_size);
        lib().easy_setopt(
            c, request.method == "PUT" ? CURLOPT_INFILESIZE_LARGE : CURLOPT_POSTFIELDSIZE_LARGE,
            size);
    } else if (request.method == "POST" || put_in_memory) {
        // Never a null body: curl would then read one from standard input.
        static const char kEmpty[] = "";
        lib().easy_setopt(
            c, CURLOPT_POSTFIELDS,
            request.body.empty() ? kEmpty : reinterpret_cast<const char*>(request.body.data()));
        lib().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body.size()));
    }

    List headers;
    // curl names a POST-style body a form; an in-memory PUT sends no type
    // unless the caller gives one.
    std::vector<Header> sent = request.headers;
    if (put_in_memory && std::none_of(sent.begin(), sent.end(), [](const Header& h) {
            return ::strcasecmp(h.name.c_str(), "content-type") == 0;
        }))
        sent.push_back({"Content-Type", ""});
    for (const auto& h : sent) {
        // "Name:" removes a header curl adds itself; "Name;" sends it empty.
        std::string line = h.value.empty() ? h.name + ":" : h.name + ": " + h.value;
        curl_slist* next = lib().slist_append(headers.get(), line.c_str());
        if (!next) return fail(Failure::Kind::network, "out of memory");
        headers.release();
        headers.reset(next);
    }
    if (headers) lib().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    List connect_to;
    for (const auto& route : options.connect_to) {
        curl_slist* next = lib().slist_append(connect_to.get(), route.c_str());
        if (!next) return fail(Failure::Kind::network, "out of memory");
        connect_to.release();
        connect_to.reset(next);
    }
    if (connect_to) lib().easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    if (options.ca_file) lib().easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.connections) {
        // curl's own limit, for a second connection the engine may hold.
        const auto limit =
            std::chrono::ceil<std::chrono::seconds>(options.connections->idle_limit());
        lib().easy_setopt(c, CURLOPT_MAXAGE_CONN,
                          static_cast<long>(std::max<std::int64_t>(1, limit.count())));
    }

    CURLM* m = multi.get();
    lib().multi_add_handle(m, c);
    CURLcode rc = CURLE_OK;
    bool cancelled = false;
    bool finished = false;  // curl saw the transfer through to its end
    {
        // A stop request wakes the wait below at once.
        std::stop_callback wake(stop, [m] { lib().multi_wakeup(m); });
        int running = 1;
        while (true) {
            CURLMcode mc = lib().multi_perform(m, &running);
            if (mc != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* msg = lib().multi_info_read(m, &left))
                    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
                finished = true;
                break;
            }
            if (stop.stop_requested()) {
                cancelled = true;
                break;
            }
            // A stopped receiver waits for nothing more. Had the body's end
            // been among the bytes curl held, the transfer would be complete
            // and its connection kept for the next request; an unfinished
            // one is closed when the handle is removed below.
            if (t.stopped) break;
            // The stall limit: checked here, where the wait can be cut to
            // end exactly at it, however seldom curl reports progress.
            int wait_ms = 1000;
            if (options.stall_timeout.count() > 0) {
                const auto quiet = std::chrono::steady_clock::now() - t.last_data;
                if (quiet >= options.stall_timeout) {
                    // Worded as curl words its own low-speed failure, which
                    // callers have always shown.
                    t.failure =
                        Failure{Failure::Kind::timed_out,
                                "Operation too slow. Less than 1 bytes/sec transferred "
                                "the last " +
                                    std::to_string(options.stall_timeout.count()) + " seconds"};
                    break;
                }
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(options.stall_timeout - quiet);
                wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count()));
            }
            lib().multi_poll(m, nullptr, 0, wait_ms, nullptr);
        }
    }
    lib().multi_remove_handle(m, c);

    if (cancelled) return fail(Failure::Kind::cancelled, "cancelled");
    lib().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    // Only a transfer that ended normally leaves its connection fit for the
    // next one, also when its receiver stopped at the body's last piece; the
    // others' engines close theirs as they go.
    if (options.connections && finished && rc == CURLE_OK) {
        easy.reset();
        ConnectionsAccess::give_back(*options.connections, multi.release(), origin);
    }
    if (t.failure) return std::unexpected(*t.failure);
    if (rc != CURLE_OK) return std::unexpected(failure_of(rc, error));
    return std::move(t.response);
}

}  // namespace http
