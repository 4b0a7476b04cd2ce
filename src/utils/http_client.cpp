/*
 * Implements the HttpClient interface over libcurl easy handles, plus URL checks built on
 * libcurl's URL parser. Perform validates the URL through ParseScheme, borrows a handle from a
 * small mutex-guarded idle pool, sets its options and an Exchange that OnBody and OnHeader fill
 * during the transfer, then returns the handle to the pool and turns the outcome into an
 * HttpResponse or an error. GlobalInit runs libcurl's global setup once per process and is called
 * both by the client constructor and by ParseScheme, so the URL checks work before any client
 * exists. ReasonPhrase backs HttpStatusText and decides when the server's own phrase is appended.
 */
#include "utils/http_client.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace corvane {
namespace {

// Phrase for a known status code, empty for any other; Perform uses the empty result to fall back
// on the phrase the server sent.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

void GlobalInit() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until setup has finished; later calls do
  // nothing.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// On failure scheme is empty and ok holds the error, so callers test ok first.
struct Scheme {
  std::string scheme;
  Status ok;
};

// Parses `url` with libcurl's own parser so the check and the request agree.
Scheme ParseScheme(std::string_view url) {
  GlobalInit();
  const std::string text(url);
  auto fail = [&](std::string_view why) {
    return Scheme{{}, Fail(fmt::format("parse \"{}\": {}", text, why))};
  };
  // Empty text is refused with its own message before libcurl is asked.
  if (text.empty()) return fail("empty url");
  CURLU* u = curl_url();
  if (u == nullptr) return fail("out of memory");
  Scheme out;
  // The URL handle must be freed on this early return; the parser's own message becomes the
  // reason.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail(curl_url_strerror(rc));
  }
  char* part = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr) {
    out.scheme = part;
    curl_free(part);
  }
  part = nullptr;
  bool has_host =
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr && part[0] != '\0';
  curl_free(part);
  curl_url_cleanup(u);
  if (out.scheme != "http" && out.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme \"{}\"", out.scheme));
  }
  if (!has_host) return fail("no host in request URL");
  return out;
}

std::optional<std::string> EnvPath(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty are treated alike, so an empty variable leaves the default trust store in use.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Per-request state shared by both callbacks through their user pointer; it lives on Perform's
// stack for one transfer.
struct Exchange {
  std::string body;
  std::string reason;  // phrase of the last status line seen, for codes outside our table
  size_t max_body = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // The limit is inclusive: with max_body 10, 8 bytes held and a 4-byte chunk, 12 > 10 stops the
  // transfer, while a body of exactly 10 bytes is kept.
  if (ex->body.size() + n > ex->max_body) {
    ex->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  ex->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // Each status line resets the phrase, so with several status lines in one transfer only the last
  // counts.
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 499 Client Closed Request\r\n": keep what follows the code.
    ex->reason.clear();
    auto sp1 = line.find(' ');
    // A status line such as "HTTP/2 200\r\n" has no second space, so the phrase stays empty.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      auto phrase = line.substr(sp2 + 1);
      while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) {
        phrase.remove_suffix(1);
      }
      ex->reason = std::string(phrase);
    }
  }
  // Returning less than the full length would make libcurl abort the transfer.
  return size * count;
}

class CurlHttpClient final : public HttpClient {
 public:
  // Trust locations are read from the environment once here; later changes to the variables do not
  // affect this client.
  explicit CurlHttpClient(CurlHttpOptions options)
      : options_(options), ca_file_(EnvPath("SSL_CERT_FILE")), ca_dir_(EnvPath("SSL_CERT_DIR")) {
    GlobalInit();
  }

  // Only pooled handles are cleaned up; a handle sits in the pool only while no request uses it.
  ~CurlHttpClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> Post(std::string_view url, const HttpHeaders& headers,
                            std::string_view body) override {
    return Perform("Post", url, headers, &body);
  }

  Result<HttpResponse> Get(std::string_view url, const HttpHeaders& headers) override {
    return Perform("Get", url, headers, nullptr);
  }

 private:
  // Idle handles keep their connections open, so the next request to the same host reuses one.
  static constexpr size_t kMaxIdle = 4;

  // The lock covers only the pool; a new handle is created outside it and may be null.
  CURL* Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Reset drops all options, including pointers to the finished request's Exchange, header list
  // and error buffer, before another thread can take the handle; past four pooled handles the
  // extra one is destroyed.
  void Release(CURL* h) {
    curl_easy_reset(h);  // keeps the connection cache
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  Result<HttpResponse> Perform(std::string_view method, std::string_view url,
                               const HttpHeaders& headers, const std::string_view* body) {
    const std::string target(url);
    // The URL is checked before a handle is taken, so malformed or non-http URLs fail with the
    // parse error and no network activity.
    if (Scheme s = ParseScheme(url); !s.ok) return std::unexpected(s.ok.error());

    CURL* h = Acquire();
    if (h == nullptr) return Fail(fmt::format("{} \"{}\": cannot create request", method, target));

    curl_slist* list = nullptr;
    for (const auto& hd : headers) {
      // Each header is sent as "name: value"; curl_slist_append copies the string, so the
      // temporary formatted text may go away.
      list = curl_slist_append(list, fmt::format("{}: {}", hd.name, hd.value).c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    list = curl_slist_append(list, "Expect:");

    Exchange ex;
    ex.max_body = options_.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without NOSIGNAL libcurl may use signals for resolver timeouts, which does not suit
    // concurrent requests from several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so a 3xx comes back as an ordinary response.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_->c_str());
    if (ca_dir_) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir_->c_str());
    // Zero leaves the time-out unset; since Release reset the handle, no limit from an earlier
    // request remains.
    if (options_.timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // POSTFIELDS does not copy the body; it stays valid because curl_easy_perform returns only
      // after the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    // The code is read before Release can hand the handle to another request.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    Release(h);
    curl_slist_free_all(list);

    if (rc != CURLE_OK) {
      std::string why;
      // too_large is checked first because a refused chunk surfaces as a generic write error.
      if (ex.too_large) {
        why = "response body too large";
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        why = "request timed out";
      } else {
        why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      }
      return Fail(fmt::format("{} \"{}\": {}", method, target, why));
    }

    HttpResponse resp;
    resp.status_code = static_cast<int>(code);
    resp.status = HttpStatusText(resp.status_code);
    // An unknown code gets the server's phrase: 499 with "Client Closed Request" becomes "499
    // Client Closed Request", while over HTTP/2 it stays "499".
    if (ReasonPhrase(resp.status_code).empty() && !ex.reason.empty()) {
      resp.status += " " + ex.reason;
    }
    resp.body = std::move(ex.body);
    return resp;
  }

  // A copy fixed for the client's life; mu_ guards only idle_.
  const CurlHttpOptions options_;
  const std::optional<std::string> ca_file_;
  const std::optional<std::string> ca_dir_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlHttpClient(CurlHttpOptions options) {
  return std::make_shared<CurlHttpClient>(options);
}

std::string HttpStatusText(int code) {
  auto phrase = ReasonPhrase(code);
  // 404 gives "404 Not Found"; 299, absent from the table, gives "299".
  if (phrase.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, phrase);
}

Status CheckRequestUrl(std::string_view url) {
  return ParseScheme(url).ok;
}

Status RequireHttpsForSecret(std::string_view url) {
  Scheme s = ParseScheme(url);
  if (!s.ok) return s.ok;
  if (s.scheme != "https") {
    return Fail(fmt::format(
        "refusing to send credentials over a non-https URL (scheme \"{}\"); use https://",
        s.scheme));
  }
  return {};
}

}  // namespace corvane
