#pragma once
// The one HTTP(S) client seam of the daemon: registration, hub report and the site graph client
// talk to their cloud endpoints through `HttpClient`; tests pass the real client pointed at a
// loopback HTTPS fake.
// Thread-safety: every `HttpClient` method may be called from any thread at once.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace corvane {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpResponse {
  int status_code = 0;
  // Code and reason phrase, "401 Unauthorized"; from our table, since HTTP/2 carries no phrase.
  std::string status;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // A transport failure (refused, TLS, time-out, malformed URL) is an error; any HTTP status,
  // 4xx and 5xx included, is a response.
  virtual Result<HttpResponse> Post(std::string_view url, const HttpHeaders& headers,
                                    std::string_view body) = 0;
  virtual Result<HttpResponse> Get(std::string_view url, const HttpHeaders& headers) = 0;
};

struct CurlHttpOptions {
  // Overall limit of one request (connect, send, wait, read); zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Larger answers fail with "response body too large" instead of filling the hub's memory.
  size_t max_body_bytes = 16 * 1024 * 1024;
};

// libcurl client: TLS peer and host verification always on, trust from the system store or from
// SSL_CERT_FILE / SSL_CERT_DIR when set (read at construction), redirects not followed,
// connections kept and reused between requests.
std::shared_ptr<HttpClient> NewCurlHttpClient(CurlHttpOptions options = {});
inline std::shared_ptr<HttpClient> NewCurlHttpClient(std::chrono::milliseconds timeout) {
  return NewCurlHttpClient(CurlHttpOptions{.timeout = timeout});
}

// "200 OK", "401 Unauthorized"; a code missing from the table prints as the bare number.
std::string HttpStatusText(int code);

// The request-building step: an absolute http:// or https:// URL with a host. Errors read
// `parse "<url>": <why>`.
Status CheckRequestUrl(std::string_view url);

// For requests that carry a secret (bearer token, signature): refuses anything but https://.
// The error names the scheme only, never the secret.
Status RequireHttpsForSecret(std::string_view url);

}  // namespace corvane
