/*
 * Runs HTTP requests through libcurl, one easy handle per client, and guards OpenSSL's and
 * libcurl's process-wide data with mutexes. A client is built with its address, given headers, a
 * body or a target, then run by Perform, after which the getters hold the result. During the
 * transfer libcurl calls static functions that get the client as their user pointer and pass data
 * on to the chosen target or upload source. No C++ exception may cross libcurl's C code, so those
 * functions catch it, keep its text in str_failure and stop the transfer; Perform then throws that
 * text.
 */
#include "http.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <openssl/crypto.h>

#include "json_object.h"
#include "tools.h"

// ---- Crypto_Lock ---------------------------------------------------------

pthread_mutex_t *Crypto_Lock::lockarray = nullptr;
bool Crypto_Lock::bCryptoLocksInit = false;
// Initialised statically, so it can be locked by constructors of static objects such as
// HttpClient::crypto_locker, which run before main.
pthread_mutex_t Crypto_Lock::init_mutex = PTHREAD_MUTEX_INITIALIZER;

// OpenSSL calls this with the index of one of its locks. Only the two low bits of mode count: mode
// 5 has bit 1 set and locks, mode 6 has bit 2 set and unlocks, so readers and writers alike take
// the plain mutex.
void Crypto_Lock::lock_callback(int mode, int n, const char * /*file*/, int /*line*/) {
    if (mode & 1) {
        pthread_mutex_lock(&lockarray[n]);
    } else if (mode & 2) {
        pthread_mutex_unlock(&lockarray[n]);
    }
}

unsigned long Crypto_Lock::thread_id() { return static_cast<unsigned long>(pthread_self()); }

// Installs the lock table once per process. The flag is tested under init_mutex, so a second
// object finds it set and leaves the existing array alone, which other threads may already be
// using.
Crypto_Lock::Crypto_Lock() {
    pthread_mutex_lock(&init_mutex);
    if (bCryptoLocksInit) {
        pthread_mutex_unlock(&init_mutex);
        return;
    }
    int count = CRYPTO_num_locks();
    lockarray = static_cast<pthread_mutex_t *>(OPENSSL_malloc(count * sizeof(pthread_mutex_t)));
    if (lockarray != nullptr) {
        memset(static_cast<void *>(lockarray), 0, count * sizeof(pthread_mutex_t));
        // The mutexes must be ready before the callbacks are installed below, since OpenSSL may
        // use them from then on.
        for (int i = 0; i < count; ++i) pthread_mutex_init(&lockarray[i], nullptr);
    }
    CRYPTO_set_id_callback(thread_id);
    CRYPTO_set_locking_callback(lock_callback);
    bCryptoLocksInit = true;
    pthread_mutex_unlock(&init_mutex);
}

Crypto_Lock::~Crypto_Lock() {
    pthread_mutex_lock(&init_mutex);
    if (!bCryptoLocksInit) {
        pthread_mutex_unlock(&init_mutex);
        return;
    }
    if (lockarray != nullptr) {
        // The callback goes first, so that OpenSSL stops asking for locks before the array behind
        // them is destroyed and freed.
        CRYPTO_set_locking_callback(nullptr);
        int count = CRYPTO_num_locks();
        for (int i = 0; i < count; ++i) pthread_mutex_destroy(&lockarray[i]);
        OPENSSL_free(lockarray);
        lockarray = nullptr;
    }
    bCryptoLocksInit = false;
    pthread_mutex_unlock(&init_mutex);
}

// ---- HttpClient ----------------------------------------------------------

Crypto_Lock HttpClient::crypto_locker;

// Both limits are atomic because clients may be built on several threads. The constructor copies
// them into its handle, so a change affects only clients made afterwards.
std::atomic<long> HttpClient::lLowSpeedTime{HttpClient::kDefaultLowSpeedTime};
std::atomic<long> HttpClient::lConnectTimeout{HttpClient::kDefaultConnectTimeout};

namespace {

// The web scheme an address names ("https" or "http"), or nullptr.
const char *WebScheme(const std::string &url) {
    if (strncasecmp(url.c_str(), "https://", 8) == 0) return "https";
    if (strncasecmp(url.c_str(), "http://", 7) == 0) return "http";
    return nullptr;
}

// Lets libcurl use only the address's own web protocol, for the request and
// any redirect; an address of any other scheme gets "https" and so fails.
void RestrictProtocols(CURL *h, const std::string &url) {
    const char *scheme = WebScheme(url);
    if (scheme == nullptr) scheme = "https";
#if LIBCURL_VERSION_NUM >= 0x075500
    // 0x075500 is libcurl 7.85.0, where the string options came in; older headers take the bit
    // mask below.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme);
    // A redirect may not change scheme: an http address sent on to https fails, and so does the
    // reverse.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme);
#else
    long mask = strcmp(scheme, "http") == 0 ? CURLPROTO_HTTP : CURLPROTO_HTTPS;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, mask);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, mask);
#endif
}

// Connections, DNS answers and TLS sessions kept between the requests of
// the process, whichever thread makes them: one share handle, made on first
// use and never released, so that no easy handle outlives it.
class ConnectionShare {
public:
    static CURLSH *Get() {
        // The language makes this initialisation safe when several threads arrive at once. The
        // result is nullptr if libcurl could not make the handle, and clients then run without
        // sharing.
        static ConnectionShare *share = new ConnectionShare();
        return share->handle;
    }

private:
    ConnectionShare() : handle(curl_share_init()) {
        if (handle == nullptr) return;
        // The lock functions and their user pointer are set before any data is shared, because
        // libcurl may not touch shared data without them.
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, Lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, Unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Picks one mutex per kind of data, so a DNS lookup does not wait for the connection cache. An
    // index outside the array falls back to 0; Lock and Unlock both come through here and so agree
    // on the mutex.
    static std::mutex &MutexOf(void *self, curl_lock_data data) {
        auto *share = static_cast<ConnectionShare *>(self);
        return share->mutexes[data >= 0 && data < CURL_LOCK_DATA_LAST ? data : 0];
    }
    // The access mode is ignored: shared readers also lock exclusively.
    static void Lock(CURL *, curl_lock_data data, curl_lock_access, void *self) { MutexOf(self, data).lock(); }
    static void Unlock(CURL *, curl_lock_data data, void *self) { MutexOf(self, data).unlock(); }

    CURLSH *handle;
    std::mutex mutexes[CURL_LOCK_DATA_LAST];
};

const std::string &BodyTooLargeText() {
    static const std::string text =
        "Reply body larger than " + std::to_string(HttpClient::kMaxBodyBytes) + " bytes.";
    return text;
}

}  // namespace

// Appends a piece to a string, up to kMaxBodyBytes in total. The sum is tested before the append,
// so a refused piece leaves the body as it was; with a limit of 100, 90 held bytes and a piece of
// 10 pass, a piece of 11 does not. libcurl passes a size of 1, so nmemb is the byte count it
// expects back, and 0 ends the transfer.
size_t HttpClient::WritetoString(char *data, size_t size, size_t nmemb, void *target) {
    auto *body = static_cast<std::string *>(target);
    uint64_t total = static_cast<uint64_t>(size) * nmemb;
    if (static_cast<uint64_t>(body->size()) + total > static_cast<uint64_t>(kMaxBodyBytes)) return 0;
    try {
        body->append(data, static_cast<size_t>(total));
    } catch (...) {
        return 0;
    }
    return nmemb;
}

// Forwards each piece to the current callback and target, read from the client every time, so
// SetWriteData needs no call into libcurl.
size_t HttpClient::WriteThrough(char *data, size_t size, size_t nmemb, void *client) {
    auto *self = static_cast<HttpClient *>(client);
    try {
        size_t n = self->pWriteCallback(data, size, nmemb, self->pWriteDate);
        // WritetoString can only answer 0, so the reason is worked out again here. Its body is
        // unchanged after a refusal, and the same sum tells whether the limit or memory was the
        // cause. Other callbacks that return short leave str_failure empty, and Perform uses
        // libcurl's text.
        if (n != nmemb && self->str_failure.empty() && self->pWriteCallback == WritetoString) {
            auto *body = static_cast<std::string *>(self->pWriteDate);
            bool over = static_cast<uint64_t>(body->size()) + static_cast<uint64_t>(size) * nmemb >
                        static_cast<uint64_t>(kMaxBodyBytes);
            self->FailTransfer(over ? BodyTooLargeText().c_str() : "Out of memory for the reply body.");
        }
        return n;
    } catch (const std::exception &e) {
        self->FailTransfer(e.what());
    } catch (...) {
        self->FailTransfer("The reply body could not be stored.");
    }
    return 0;
}

size_t HttpClient::ReadThrough(char *buffer, size_t size, size_t nitems, void *client) {
    auto *self = static_cast<HttpClient *>(client);
    try {
        return File_Media::Upload_Callback(buffer, size, nitems, self->pUploadMedia);
    } catch (const std::exception &e) {
        self->FailTransfer(e.what());
    } catch (...) {
        self->FailTransfer("The request body could not be read.");
    }
    // Returning 0 would mean the end of the body; this value makes libcurl abort instead.
    return CURL_READFUNC_ABORT;
}

int HttpClient::SeekThrough(void *client, curl_off_t offset, int origin) {
    auto *self = static_cast<HttpClient *>(client);
    // Only back to the window's start: a request sent again whole on a
    // fresh connection after a kept one turned out closed.
    if (self->pUploadMedia == nullptr || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
        // Reading moves the position and may use up the length, so both are put back to what
        // Perform noted before the transfer.
        self->pUploadMedia->Set_Pos(self->i64UploadStart);
        self->pUploadMedia->Set_Leng(self->i64UploadLeng);
    } catch (...) {
        return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
}

size_t HttpClient::HeaderCallBack(char *data, size_t size, size_t nmemb, void *client) {
    auto *self = static_cast<HttpClient *>(client);
    try {
        self->StoreHeaders(data, size * nmemb);
        return nmemb;
    } catch (const std::exception &e) {
        self->FailTransfer(e.what());
    } catch (...) {
        self->FailTransfer("A reply header could not be stored.");
    }
    return 0;
}

// Splits header text into lines and stores each name with its value. For "Range: bytes=0-41" and
// its line end, the line end is found at 17, the colon at 5 and the value starts at 7, giving
// "bytes=0-41". Only the first colon splits, so an address as value stays whole. Status lines
// without a colon and blank lines are skipped, and a repeated name keeps its last value.
void HttpClient::StoreHeaders(const char *data, size_t total) {
    if (total == 1) return;
    std::string piece(data, total);
    size_t start = 0;
    while (start < piece.size()) {
        size_t end = piece.find("\r\n", start);
        std::string line = piece.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = (end == std::string::npos) ? piece.size() : end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t vstart = colon + 1;
        while (vstart < line.size() && line[vstart] == ' ') ++vstart;
        resHeaders[line.substr(0, colon)] = line.substr(vstart);
    }
}

// Keeps the first reason only, as later failures tend to follow from it. It is called inside catch
// blocks under libcurl, hence noexcept.
void HttpClient::FailTransfer(const char *why) noexcept {
    if (!str_failure.empty()) return;
    try {
        str_failure = (why != nullptr && *why != '\0') ? why : "Transfer ended by its callback.";
    } catch (...) {
        // Perform falls back on libcurl's text.
    }
}

// Hands libcurl the address of this object as callback data, which is why moving a client must
// rebind it. A failed curl_easy_init does not throw here: the setters then skip the handle and
// Perform reports the failure.
HttpClient::HttpClient(std::string url)
    : upCurl(curl_easy_init()),
      str_reponse(),
      pWriteDate(&str_reponse),
      pWriteCallback(WritetoString),
      iHttpCode(0) {
    if (CURL *h = upCurl.get()) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteThrough);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCallBack);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        // Keeps libcurl from using signals for timeouts, which do not suit a process with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        if (CURLSH *share = ConnectionShare::Get()) curl_easy_setopt(h, CURLOPT_SHARE, share);
        RestrictProtocols(h, url);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, lConnectTimeout.load());
        // With the next option this ends a stalled transfer: one that stays below kLowSpeedBytes
        // per second for lLowSpeedTime seconds.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lLowSpeedTime.load());
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    }
    str_url = url;
}

// Copies results and request headers but not the curl handle, its options or the upload source, so
// a copy serves for reading a reply, not for sending again. A target that was the other client's
// own string becomes this one's.
HttpClient::HttpClient(const HttpClient &other)
    : str_reponse(other.str_reponse),
      pWriteDate(other.pWriteDate == &other.str_reponse ? &str_reponse : other.pWriteDate),
      pWriteCallback(other.pWriteCallback),
      iHttpCode(other.iHttpCode),
      str_url(other.str_url),
      resHeaders(other.resHeaders),
      reqHeaders(other.reqHeaders) {}

HttpClient::HttpClient(HttpClient &&other) noexcept
    : upCurl(std::move(other.upCurl)),
      upHeaderList(std::move(other.upHeaderList)),
      str_reponse(std::move(other.str_reponse)),
      pWriteDate(other.pWriteDate),
      pWriteCallback(other.pWriteCallback),
      iHttpCode(other.iHttpCode),
      str_url(std::move(other.str_url)),
      resHeaders(std::move(other.resHeaders)),
      reqHeaders(std::move(other.reqHeaders)),
      pUploadMedia(other.pUploadMedia),
      i64UploadStart(other.i64UploadStart),
      i64UploadLeng(other.i64UploadLeng),
      str_failure(std::move(other.str_failure)) {
    RebindTargets(other);
}

HttpClient::HttpClient() : pWriteDate(&str_reponse), pWriteCallback(WritetoString), iHttpCode(0) {}

HttpClient::~HttpClient() = default;

HttpClient &HttpClient::operator=(HttpClient &&other) noexcept {
    if (this == &other) return *this;
    // The old handle is released before the header list, which it may still point to.
    upCurl = std::move(other.upCurl);
    upHeaderList = std::move(other.upHeaderList);
    str_reponse = std::move(other.str_reponse);
    pWriteDate = other.pWriteDate;
    pWriteCallback = other.pWriteCallback;
    iHttpCode = other.iHttpCode;
    str_url = std::move(other.str_url);
    resHeaders = std::move(other.resHeaders);
    reqHeaders = std::move(other.reqHeaders);
    pUploadMedia = other.pUploadMedia;
    i64UploadStart = other.i64UploadStart;
    i64UploadLeng = other.i64UploadLeng;
    str_failure = std::move(other.str_failure);
    RebindTargets(other);
    return *this;
}

// A moved client must never write into the object it came from.
void HttpClient::RebindTargets(const HttpClient &from) {
    if (pWriteDate == &from.str_reponse) pWriteDate = &str_reponse;
    if (CURL *h = upCurl.get()) {
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        if (pUploadMedia != nullptr) {
            curl_easy_setopt(h, CURLOPT_READDATA, this);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
        }
    }
}

CURL *HttpClient::Handle() { return upCurl.get(); }

// The client keeps just the pointer, so the target must live until Perform returns. The callback
// must return nmemb for a piece it accepts.
void HttpClient::SetWriteData(WriteCallback callback, void *target) {
    pWriteCallback = callback;
    pWriteDate = target;
}

// Sends the request and blocks until it ends. It throws when the transfer fails, but without
// CURLOPT_FAILONERROR a 404 reply is a completed transfer, so callers must check GetHttpCode
// themselves.
void HttpClient::Perform() {
    CURL *h = Handle();
    if (h == nullptr) ThrowRuntime(curl_easy_strerror(CURLE_FAILED_INIT));
    char errbuf[CURL_ERROR_SIZE + 1];
    // An empty buffer afterwards shows that libcurl wrote no detailed text.
    memset(errbuf, 0, sizeof errbuf);
    if (!reqHeaders.empty()) {
        curl_slist *list = nullptr;
        for (const auto &kv : reqHeaders) {
            // With an empty value the line ends after the colon and a space, which makes libcurl
            // leave that header out, even one it would add itself.
            std::string line = kv.first + ": " + kv.second;
            curl_slist *grown = curl_slist_append(list, line.c_str());
            // A failed append leaves the earlier list intact and still ours to free.
            if (grown == nullptr) {
                curl_slist_free_all(list);
                ThrowRuntime(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            }
            list = grown;
        }
        // libcurl does not copy the list, so the client owns it for as long as the handle may use
        // it. The list of an earlier Perform is freed here, just before the handle gets the new
        // one.
        upHeaderList.reset(list);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, upHeaderList.get());
    }
    if (pUploadMedia != nullptr) {
        // Notes the upload window for SeekThrough, in case libcurl has to send the body again.
        i64UploadStart = pUploadMedia->Get_Pos();
        i64UploadLeng = pUploadMedia->Get_Leng();
    }
    str_failure.clear();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode res = curl_easy_perform(h);
    // errbuf lives on this stack frame, so the handle must forget it before the function returns
    // or throws.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
    if (res != CURLE_OK) {
        if (errbuf[0] != '\0') Log_Print("%s\n", errbuf);
        Log_Print("%s\n", curl_easy_strerror(res));
        // A reason kept by a callback says more than libcurl's general text for an aborted
        // transfer.
        if (!str_failure.empty()) ThrowRuntime(str_failure);
        ThrowRuntime(curl_easy_strerror(res));
    }
    long code = 0;
    CURLcode info = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (info != CURLE_OK) ThrowRuntime(curl_easy_strerror(info));
    iHttpCode = static_cast<int>(code);
}

std::string &HttpClient::GetStringResponse() { return str_reponse; }

// Returns nullptr when parsing throws a standard exception, for instance if the body is not JSON,
// so callers must test the result.
json_object *HttpClient::GetJsonResponse() {
    try {
        return Json::ParseString(str_reponse).GetJsonC();
    } catch (const std::exception &) {
        return nullptr;
    }
}

std::string HttpClient::GetUrl() { return str_url; }

int HttpClient::GetHttpCode() { return iHttpCode; }

// Takes effect at the next Perform. A second call with the same key replaces the value.
void HttpClient::AddHeader(std::string key, std::string value) { reqHeaders[key] = value; }

// Changes only the method word; whether a body is sent still depends on SetPostData or SetUpload.
void HttpClient::SetHttpMethod(std::string method) {
    if (CURL *h = Handle()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
}

void HttpClient::SetPostData(std::string &body) {
    if (CURL *h = Handle()) {
        // The size must come before the copy: without it libcurl would measure the body with
        // strlen and cut it at the first zero byte. As the data is copied, body may change or go
        // away afterwards.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
}

// Sends media's current window as the request body. Only a pointer is kept, so media must outlive
// the transfer, and its length must not change between this call and Perform, since the announced
// size is fixed here.
void HttpClient::SetUpload(File_Media &media) {
    if (CURL *h = Handle()) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(media.Get_Leng()));
        curl_easy_setopt(h, CURLOPT_READDATA, this);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadThrough);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekThrough);
    }
    pUploadMedia = &media;
}

// Sends the reply body to media, which must outlive the transfer. The kMaxBodyBytes limit belongs
// to WritetoString and does not apply here; SetMaxDownload can set one.
void HttpClient::SetMediaDownload(File_Media &media) {
    if (CURL *h = Handle()) {
        // A larger receive buffer than libcurl's 16 KiB default: fewer
        // callback calls and writes on large downloads.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 102400L);
    }
    pWriteCallback = File_Media::Download_Callback;
    pWriteDate = &media;
}

void HttpClient::SetMaxDownload(int64_t bytes) {
    if (CURL *h = Handle()) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
}

// Limits the whole transfer, connecting included, unlike the stall limit set in the constructor; 0
// means no limit.
void HttpClient::SetTimeOut(long seconds) {
    if (CURL *h = Handle()) curl_easy_setopt(h, CURLOPT_TIMEOUT, seconds);
}

// Percent-encodes all but letters, digits and "-._~": "a b/c" becomes "a%20b%2Fc". As slashes are
// encoded too, pass single parts of an address, not a whole one.
std::string HttpClient::Encode(std::string text) {
    if (text.empty()) return std::string();
    CURL *h = curl_easy_init();
    if (h == nullptr) ThrowRuntime(curl_easy_strerror(CURLE_FAILED_INIT));
    char *escaped = curl_easy_escape(h, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) {
        curl_easy_cleanup(h);
        ThrowRuntime(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    std::string out(escaped);
    // The text belongs to libcurl and must go back through curl_free, after it has been copied.
    curl_free(escaped);
    curl_easy_cleanup(h);
    return out;
}
