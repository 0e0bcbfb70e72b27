// http: one HTTP(S) request over one libcurl easy handle.
//
// A caller builds an HttpClient on the request address, adds headers, sets a
// method, a body, a time limit or a file transfer, calls Perform once and then
// reads GetHttpCode and GetStringResponse. The client judges no status: any
// reply is a successful Perform; only a failed transfer throws, as a runtime
// error whose message is exactly libcurl's text for the result code.
// Redirects are never followed and nothing is retried. The client knows
// nothing of OAuth or Graph; callers add the bearer token themselves.
//
// Limits every request carries: only the web protocol its address names
// ("https" or "http"; any other address fails with libcurl's unsupported
// protocol text), a connect time-out, and a low-speed limit (an end below
// kLowSpeedBytes per second for lLowSpeedTime seconds, whether sending,
// waiting or receiving). A body read into memory stops at kMaxBodyBytes
// and the request fails (libcurl itself caps the response headers). No
// exception leaves a libcurl callback: a callback that fails ends the
// transfer and Perform throws its text afterwards.
//
// A client is performed once, on one thread, before it is moved; after a move
// it is only read. Many clients may run at once on different threads.
//
// Connections stay open between requests: every client of the process draws
// on one shared cache of connections, DNS answers and TLS sessions, so a
// request to an origin reached before needs no new connection or handshake.
// A kept connection that the server closed meanwhile is replaced at once,
// the request (an upload window from its start) sent again on the new one.
//
// Crypto_Lock installs, once per process, the locking callbacks that older
// OpenSSL releases need for TLS on many threads (newer releases lock on their
// own and ignore them); its one instance is HttpClient::crypto_locker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>

#include <curl/curl.h>
#include <json-c/json.h>

class File_Media;

class Crypto_Lock {
public:
    Crypto_Lock();
    ~Crypto_Lock();
    static void lock_callback(int mode, int n, const char *file, int line);
    static unsigned long thread_id();

private:
    static pthread_mutex_t *lockarray;
    static bool bCryptoLocksInit;
    static pthread_mutex_t init_mutex;
};

class HttpClient {
public:
    typedef size_t (*WriteCallback)(char *data, size_t size, size_t nmemb, void *target);

    // Appends size*nmemb bytes to the std::string at target; refuses (returns
    // 0) bytes past kMaxBodyBytes or that cannot be stored. Never throws.
    static size_t WritetoString(char *data, size_t size, size_t nmemb, void *target);
    // Stores one response header line in the client's resHeaders.
    static size_t HeaderCallBack(char *data, size_t size, size_t nmemb, void *client);

    explicit HttpClient(std::string url);
    // A copy can be read, never performed (it holds no handle).
    HttpClient(const HttpClient &other);
    HttpClient(HttpClient &&other) noexcept;
    // An empty client, only the target of a later move assignment.
    HttpClient();
    ~HttpClient();
    HttpClient &operator=(HttpClient &&other) noexcept;
    HttpClient &operator=(const HttpClient &) = delete;

    void SetWriteData(WriteCallback callback, void *target);
    // Runs the request; throws a runtime error with libcurl's text on failure.
    void Perform();
    std::string &GetStringResponse();
    // The body parsed as one whole JSON document (caller frees with
    // json_object_put), or nullptr.
    json_object *GetJsonResponse();
    std::string GetUrl();
    int GetHttpCode();
    // A second value for the same (case-sensitive) name replaces the first.
    void AddHeader(std::string key, std::string value);
    void SetHttpMethod(std::string method);
    void SetPostData(std::string &body);
    // Sends the medium's current window as the body (a PUT unless a method is set).
    void SetUpload(File_Media &media);
    // Writes the body into the medium's file.
    void SetMediaDownload(File_Media &media);
    // Refuses at once a reply whose announced length passes bytes.
    void SetMaxDownload(int64_t bytes);
    // Percent-encodes every byte but ASCII letters, digits and "-._~".
    static std::string Encode(std::string text);
    // Limit for the whole request, in seconds.
    void SetTimeOut(long seconds);
    // Ends the running transfer from inside one of its callbacks: Perform
    // throws a runtime error with this text. Never throws itself.
    void FailTransfer(const char *why) noexcept;

    // Largest reply body held in memory; no real JSON or error reply comes near it.
    static constexpr int64_t kMaxBodyBytes = 32LL * 1024 * 1024;
    // A transfer slower than this many bytes per second for lLowSpeedTime seconds ends.
    static constexpr long kLowSpeedBytes = 1;
    // Default of lLowSpeedTime: long enough for a transfer held back by the
    // bandwidth limiter while others of its direction take their turn.
    static constexpr long kDefaultLowSpeedTime = 120;
    // Default of lConnectTimeout, in seconds.
    static constexpr long kDefaultConnectTimeout = 30;
    // Class-wide settings read when a client is built (tests shorten them).
    static std::atomic<long> lLowSpeedTime;
    static std::atomic<long> lConnectTimeout;

    // The response headers by name; the last line of a name wins.
    const std::map<std::string, std::string> &GetResponseHeaders() const { return resHeaders; }

    static Crypto_Lock crypto_locker;

private:
    struct CurlDeleter {
        void operator()(CURL *h) const { curl_easy_cleanup(h); }
    };
    struct SlistDeleter {
        void operator()(curl_slist *l) const { curl_slist_free_all(l); }
    };

    // Points the handle's body and header targets at this object.
    void RebindTargets(const HttpClient &from);
    CURL *Handle();
    // Runs the installed body callback; any exception ends the transfer.
    static size_t WriteThrough(char *data, size_t size, size_t nmemb, void *client);
    // Feeds the upload medium; any exception ends the transfer.
    static size_t ReadThrough(char *buffer, size_t size, size_t nitems, void *client);
    // Rewinds the upload medium to the window's start (offset 0 only).
    static int SeekThrough(void *client, curl_off_t offset, int origin);
    // Stores the header lines of one callback call in resHeaders.
    void StoreHeaders(const char *data, size_t total);

    std::unique_ptr<CURL, CurlDeleter> upCurl;
    std::unique_ptr<curl_slist, SlistDeleter> upHeaderList;
    std::string str_reponse;
    void *pWriteDate;
    WriteCallback pWriteCallback;
    int iHttpCode;
    std::string str_url;
    std::map<std::string, std::string> resHeaders;
    std::map<std::string, std::string> reqHeaders;
    File_Media *pUploadMedia = nullptr;
    int64_t i64UploadStart = 0;  // the medium's window when Perform began
    int64_t i64UploadLeng = 0;
    std::string str_failure;  // set by a callback that ended the transfer
};
