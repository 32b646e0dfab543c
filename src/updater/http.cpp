/*
 * Fetches one address into memory with a blocking libcurl transfer. get() configures a new handle
 * and runs it; meanwhile libcurl calls on_write with body data and on_progress to ask whether to
 * go on. Both reach the Transfer on get()'s stack through their user pointer. A callback can
 * answer libcurl only with a number, so on_write leaves its reason in the Transfer, and get()
 * turns that or the curl code into the error text.
 */
#include "updater/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace updater::http {
namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The three pointers are borrowed from get(), so a Transfer must not outlive that call.
struct Transfer {
    const Options* options;
    const OnChunk* on_chunk;
    std::stop_token stop;
    CURL* curl;
    core::Bytes body;
    std::optional<std::uint64_t> total;
    bool total_read = false;
    std::string failure;  // set when the write callback refuses the body
};

std::size_t on_write(char* data, std::size_t, std::size_t length, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The headers have arrived by the first body chunk, so the size is asked for once, here.
    // libcurl reports -1 for an unknown size, which leaves total empty.
    if (!t->total_read) {
        t->total_read = true;
        curl_off_t size = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK &&
            size >= 0)
            t->total = static_cast<std::uint64_t>(size);
        if (t->total && *t->total > t->options->max_bytes) {
            t->failure =
                "is larger than the " + std::to_string(t->options->max_bytes) + " bytes allowed";
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // The announced size may be absent, so the bytes really received are counted too. With a limit
    // of 1000, 900 held and 200 arriving make 1100, refused before anything is appended.
    if (t->body.size() + length > t->options->max_bytes) {
        t->failure =
            "is larger than the " + std::to_string(t->options->max_bytes) + " bytes allowed";
        return CURL_WRITEFUNC_ERROR;
    }
    t->body.insert(t->body.end(), data, data + length);
    // An empty std::function is allowed here; calling one would throw.
    if (*t->on_chunk) (*t->on_chunk)(length, t->total);
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

void global_init() {
    // Transfers may start on several threads, and call_once makes the later ones wait until
    // libcurl is set up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

core::Result<core::Bytes> get(const std::string& url, std::string_view what, const Options& options,
                              const OnChunk& on_chunk, std::stop_token stop) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return core::fail("could not start an HTTP transfer");
    Transfer t{&options, &on_chunk, stop, curl.get(), {}, std::nullopt, false, {}};
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // libcurl calls the progress function only when this is switched off, and cancellation depends
    // on it.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Only a successful answer's body is handed on; an error page is not a package.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());

    CURLcode rc = curl_easy_perform(c);
    std::string name(what);
    if (rc == CURLE_OK) return std::move(t.body);
    // Checked before the curl code, which would only say that writing failed.
    if (!t.failure.empty()) return core::fail(name + " " + t.failure);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return core::fail("cancelled");
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return core::fail("the update server answered HTTP " + std::to_string(status) + " for " +
                          name);
    }
    std::string detail = error[0] ? error : curl_easy_strerror(rc);
    return core::fail("could not download " + name + ": " + detail);
}

}  // namespace updater::http
