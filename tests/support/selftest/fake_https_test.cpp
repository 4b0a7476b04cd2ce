// The fake HTTPS peer, driven by libcurl with verification on (as the daemon's client is).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/fake_https.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// status stays 0 when no HTTP response arrived, for instance after a verification failure.
struct CurlResult {
  CURLcode code;
  long status = 0;
  std::string body;
};

// Keeps one easy handle across calls so libcurl can reuse its connection between Do calls. Every
// request trusts only the given CA file.
class Curl {
 public:
  explicit Curl(std::string ca) : ca_(std::move(ca)), h_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h_); }

  // All options are set again on each call, so a GET after a POST switches back through
  // CURLOPT_HTTPGET.
  CurlResult Do(const std::string& url, const std::string* post_body = nullptr,
                long timeout_ms = 5000) {
    CurlResult r{};
    // The first test checks this fixed bearer header on the server side.
    curl_slist* hdrs = curl_slist_append(nullptr, "Authorization: Bearer tok-1");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Without NOSIGNAL, libcurl may use signals for time-outs, which does not work on threads such
    // as the jthread below.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    if (post_body) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, post_body->c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    // The lambda captures nothing, so unary + turns it into the plain function pointer the C
    // option expects. Returning s * n tells curl each chunk was taken whole.
    curl_easy_setopt(
        h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
          static_cast<std::string*>(ud)->append(p, s * n);
          return s * n;
        });
    r.code = curl_easy_perform(h_);
    // Read even after a failed transfer, in which case the code reported is 0.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hdrs);
    return r;
  }
  // Counts new connections made by the last transfer, so 0 means the previous connection was
  // reused.
  long Connects() {
    long n = 0;
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &n);
    return n;
  }

 private:
  std::string ca_;
  CURL* h_;
};

TEST(FakeHttpsFixture, ScriptThenHandlerThenNotFoundOverOneConnection) {
  TestPki pki;
  FakeHttpsServer srv(pki);
  srv.Enqueue({.status = 201, .body = R"({"first":1})"});
  Curl c(pki.CaCert());

  std::string big(5000, 'x');  // large enough for curl to send "Expect: 100-continue"
  auto r1 = c.Do(srv.Url("/api/hubs?x=1"), &big);
  ASSERT_EQ(r1.code, CURLE_OK) << curl_easy_strerror(r1.code);
  EXPECT_EQ(r1.status, 201);
  EXPECT_EQ(r1.body, R"({"first":1})");

  srv.SetHandler([](const HttpRequest& r) { return HttpResponse{.status = 200, .body = r.path}; });
  auto r2 = c.Do(srv.Url("/graphql"));
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "/graphql");
  EXPECT_EQ(c.Connects(), 0) << "the second request reuses the connection";

  srv.SetHandler(nullptr);
  // With neither a script nor a handler left, the server answers 404.
  EXPECT_EQ(c.Do(srv.Url("/nothing")).status, 404);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/hubs?x=1");
  EXPECT_EQ(reqs[0].path, "/api/hubs");
  EXPECT_EQ(reqs[0].body, big);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].method, "GET");
}

TEST(FakeHttpsFixture, UntrustedByOtherRootsAndStopCutsDelays) {
  TestPki pki;
  FakeHttpsServer srv(pki);
  Curl rogue(pki.RogueCaCert());
  // The server's certificate chains only to the test CA, so a client trusting the rogue CA fails
  // verification.
  EXPECT_EQ(rogue.Do(srv.Url("/")).code, CURLE_PEER_FAILED_VERIFICATION);

  // Without Stop, this response would be held back for ten seconds, so finishing in under five
  // shows that Stop cut the delay.
  srv.Enqueue({.status = 200, .delay = 10s});
  std::jthread client([&] {
    Curl c(pki.CaCert());
    c.Do(srv.Url("/slow"));
  });
  // Waiting for the request makes Stop interrupt a request in progress, not a connection still
  // being made.
  ASSERT_TRUE(srv.WaitForRequests(1));
  auto t0 = std::chrono::steady_clock::now();
  srv.Stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace corvane::testing
