#include "http.h"

#include <cstring>
#include <openssl/crypto.h>

#include "json_object.h"
#include "tools.h"

// ---- Crypto_Lock ---------------------------------------------------------

pthread_mutex_t *Crypto_Lock::lockarray = nullptr;
bool Crypto_Lock::bCryptoLocksInit = false;
pthread_mutex_t Crypto_Lock::init_mutex = PTHREAD_MUTEX_INITIALIZER;

void Crypto_Lock::lock_callback(int mode, int n, const char * /*file*/, int /*line*/) {
    if (mode & 1) {
        pthread_mutex_lock(&lockarray[n]);
    } else if (mode & 2) {
        pthread_mutex_unlock(&lockarray[n]);
    }
}

unsigned long Crypto_Lock::thread_id() { return static_cast<unsigned long>(pthread_self()); }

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

size_t HttpClient::WritetoString(char *data, size_t size, size_t nmemb, void *target) {
    static_cast<std::string *>(target)->append(data, size * nmemb);
    return nmemb;
}

size_t HttpClient::HeaderCallBack(char *data, size_t size, size_t nmemb, void *client) {
    size_t total = size * nmemb;
    if (total == 1) return nmemb;
    auto *self = static_cast<HttpClient *>(client);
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
        self->resHeaders[line.substr(0, colon)] = line.substr(vstart);
    }
    return nmemb;
}

HttpClient::HttpClient(std::string url)
    : upCurl(curl_easy_init()),
      str_reponse(),
      pWriteDate(&str_reponse),
      pWriteCallback(WritetoString),
      iHttpCode(0) {
    if (CURL *h = upCurl.get()) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WritetoString);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, pWriteDate);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCallBack);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    }
    str_url = url;
}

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
      reqHeaders(std::move(other.reqHeaders)) {
    RebindTargets(other);
}

HttpClient::HttpClient() : pWriteDate(&str_reponse), pWriteCallback(WritetoString), iHttpCode(0) {}

HttpClient::~HttpClient() = default;

HttpClient &HttpClient::operator=(HttpClient &&other) noexcept {
    if (this == &other) return *this;
    upCurl = std::move(other.upCurl);
    upHeaderList = std::move(other.upHeaderList);
    str_reponse = std::move(other.str_reponse);
    pWriteDate = other.pWriteDate;
    pWriteCallback = other.pWriteCallback;
    iHttpCode = other.iHttpCode;
    str_url = std::move(other.str_url);
    resHeaders = std::move(other.resHeaders);
    reqHeaders = std::move(other.reqHeaders);
    RebindTargets(other);
    return *this;
}

// A moved client must never write into the object it came from.
void HttpClient::RebindTargets(const HttpClient &from) {
    if (pWriteDate == &from.str_reponse) pWriteDate = &str_reponse;
    if (CURL *h = upCurl.get()) {
        if (pWriteDate == &str_reponse) curl_easy_setopt(h, CURLOPT_WRITEDATA, pWriteDate);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    }
}

CURL *HttpClient::Handle() { return upCurl.get(); }

void HttpClient::SetWriteData(WriteCallback callback, void *target) {
    pWriteCallback = callback;
    pWriteDate = target;
    if (CURL *h = Handle()) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, callback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, target);
    }
}

void HttpClient::Perform() {
    CURL *h = Handle();
    if (h == nullptr) ThrowRuntime(curl_easy_strerror(CURLE_FAILED_INIT));
    char errbuf[CURL_ERROR_SIZE + 1];
    memset(errbuf, 0, sizeof errbuf);
    if (!reqHeaders.empty()) {
        curl_slist *list = nullptr;
        for (const auto &kv : reqHeaders) {
            std::string line = kv.first + ": " + kv.second;
            curl_slist *grown = curl_slist_append(list, line.c_str());
            if (grown == nullptr) {
                curl_slist_free_all(list);
                ThrowRuntime(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            }
            list = grown;
        }
        upHeaderList.reset(list);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, upHeaderList.get());
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode res = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
    if (res != CURLE_OK) {
        if (errbuf[0] != '\0') Log_Print("%s\n", errbuf);
        Log_Print("%s\n", curl_easy_strerror(res));
        ThrowRuntime(curl_easy_strerror(res));
    }
    long code = 0;
    CURLcode info = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (info != CURLE_OK) ThrowRuntime(curl_easy_strerror(info));
    iHttpCode = static_cast<int>(code);
}

std::string &HttpClient::GetStringResponse() { return str_reponse; }

json_object *HttpClient::GetJsonResponse() {
    try {
        return Json::ParseString(str_reponse).GetJsonC();
    } catch (const std::exception &) {
        return nullptr;
    }
}

std::string HttpClient::GetUrl() { return str_url; }

int HttpClient::GetHttpCode() { return iHttpCode; }

void HttpClient::AddHeader(std::string key, std::string value) { reqHeaders[key] = value; }

void HttpClient::SetHttpMethod(std::string method) {
    if (CURL *h = Handle()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
}

void HttpClient::SetPostData(std::string &body) {
    if (CURL *h = Handle()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
}

void HttpClient::SetUpload(File_Media &media) {
    if (CURL *h = Handle()) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(media.Get_Leng()));
        curl_easy_setopt(h, CURLOPT_READDATA, &media);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, File_Media::Upload_Callback);
    }
}

void HttpClient::SetMediaDownload(File_Media &media) {
    if (CURL *h = Handle()) {
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &media);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, File_Media::Download_Callback);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // A larger receive buffer than libcurl's 16 KiB default: fewer
        // callback calls and writes on large downloads.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 102400L);
    }
    pWriteCallback = File_Media::Download_Callback;
    pWriteDate = &media;
}

void HttpClient::SetTimeOut(long seconds) {
    if (CURL *h = Handle()) curl_easy_setopt(h, CURLOPT_TIMEOUT, seconds);
}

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
    curl_free(escaped);
    curl_easy_cleanup(h);
    return out;
}
